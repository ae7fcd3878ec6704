#pragma once
// The app's test main fails a test on any warning of the QML engine. A test
// whose subject is such a warning (a view told to load what it must not)
// holds an ExpectedQmlWarnings while it provokes them.

namespace orvane::testing {

class ExpectedQmlWarnings {
 public:
  ExpectedQmlWarnings();
  ~ExpectedQmlWarnings();
  ExpectedQmlWarnings(const ExpectedQmlWarnings&) = delete;
  ExpectedQmlWarnings& operator=(const ExpectedQmlWarnings&) = delete;
};

}  // namespace orvane::testing
