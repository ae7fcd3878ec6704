#pragma once
// The strip as assistive technology sees it: one button, named by its
// marks ("No agents" when there are none), whose press opens the inbox
// with no agent picked, as a click between the marks does. Qt gives a
// plain widget no role and no action, so the strip's view gets an
// interface of its own.
namespace orvane {

// Makes every HUDView's accessible interface the strip's button; once per
// process, any number of calls.
void installHudAccessibility();

}  // namespace orvane
