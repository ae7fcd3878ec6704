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
