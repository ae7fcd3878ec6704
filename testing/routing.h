#pragma once
// What routing tests and benchmarks start from: detected agent tools and
// plan snapshots, written the way the daemon fills them.
#include <optional>
#include <string>

#include "KelvoCore/plans.h"
#include "KelvoCore/reports.h"

namespace kelvo::testing {

// Found on the path and signed in, paid as it reports.
inline HarnessStatus signedInTool(Harness harness, std::optional<Billing> billing) {
  HarnessStatus s;
  s.harness = harness;
  s.path = "/usr/bin/" + std::string(rowOf(harness).name);
  s.signIn = HarnessStatus::SignIn::signedIn;
  s.billing = std::move(billing);
  return s;
}

// A plan with one usage window, observed at `now`.
inline PlanUsage planUsage(const PlanID& plan, double utilization, std::optional<double> resetsAt, double now,
                           std::string window = "five_hour") {
  return PlanUsage{plan, {UsageWindow{std::move(window), utilization, resetsAt}}, Overage::rejected, false, now};
}

}  // namespace kelvo::testing
