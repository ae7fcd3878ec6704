#include "task.h"

Task<bool> forward(std::string key) {
  co_return co_await store(key, "v");  // expect: return
}

Task<bool> negated(std::string key) {
  co_return !co_await store(key, "v");  // expect: return
}
