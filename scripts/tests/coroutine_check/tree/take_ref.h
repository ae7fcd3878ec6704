#pragma once
// A coroutine template: each unit that instantiates it makes its own body,
// which only that unit's parse shows.
#include "task.h"

Task<> takeRef(const std::string& text);

template <class T>
Task<> exclaim(T v) {
  co_await takeRef(T(v) + "!");  // expect: temporary
}
