#pragma once
// Runs the main thread's event loop until `done()` holds: for work that
// crosses threads (the engine, a daemon). Time in the model itself moves
// only with a ManualClock; this bound only turns a hang into a failure.
#include <QTest>

#include <functional>

namespace orvane {

inline bool waitUntil(const std::function<bool()>& done, int limitMs = 30000) {
  return QTest::qWaitFor(done, limitMs);
}

}  // namespace orvane
