#include "Orvane/task.h"

#include <QtGlobal>

#include <vector>

namespace orvane {

void detail::finishDetached(std::coroutine_handle<> self, TaskScope* scope, std::exception_ptr error) noexcept {
  scope->live_.erase(self.address());
  self.destroy();
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    qFatal("a main-thread task failed: %s", e.what());
  } catch (...) {
    qFatal("a main-thread task failed");
  }
}

TaskScope::~TaskScope() {
  // Destroying a frame destroys the child tasks it awaits; only the
  // detached roots are ours.
  std::vector<void*> roots(live_.begin(), live_.end());
  live_.clear();
  for (void* address : roots) std::coroutine_handle<>::from_address(address).destroy();
}

}  // namespace orvane
