#pragma once
// Not a template: the same in every unit, so one unit that includes it
// shows it.
#include "task.h"

inline Task<bool> forward(std::string key) {
  co_return co_await store(key, "v");  // expect: return
}
