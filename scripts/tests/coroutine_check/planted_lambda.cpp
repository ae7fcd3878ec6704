#include "task.h"

void start(Task<> task);

void captures(Model& model, std::string key) {
  auto byValue = [key]() -> Task<> { co_await store(key, "v"); };  // expect: lambda
  start(byValue());
  auto byReference = [&model]() -> Task<> { co_await model.request(Request{}); };  // expect: lambda
  start(byReference());
  auto moved = [k = std::move(key)]() -> Task<bool> { co_return !k.empty(); };  // expect: lambda
  (void)moved;
}

struct Holder {
  Model* model;
  void go() {
    auto self = [this]() -> Task<> { co_await model->request(Request{}); };  // expect: lambda
    start(self());
  }
};

// Handed as it is to a spawner, which keeps the closure until the coroutine
// ends: allowed. Called by hand and awaited later: flagged.
template <class F>
void co_spawn(F body) {
  start(body());
}

void handed(std::string key) {
  co_spawn([key]() -> Task<> { co_await store(key, "v"); });
  auto later = [key]() -> Task<> { co_await store(key, "v"); };  // expect: lambda
  start(later());
}

void throughAVariable(std::string key) {
  auto body = [key]() -> Task<> { co_await store(key, "v"); };
  co_spawn(body);
  auto called = [key]() -> Task<> { co_await store(key, "v"); };  // expect: lambda
  co_spawn(called);
  start(called());
}

void throughACapture(std::string key) {
  auto body = [key]() -> Task<> { co_await store(key, "v"); };
  auto spawnIt = [&] { co_spawn(body); };
  spawnIt();
}
