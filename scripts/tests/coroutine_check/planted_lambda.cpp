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
namespace asio {
template <class F>
void co_spawn(F body) {
  start(body());
}
}  // namespace asio

void handed(std::string key) {
  asio::co_spawn([key]() -> Task<> { co_await store(key, "v"); });
  auto later = [key]() -> Task<> { co_await store(key, "v"); };  // expect: lambda
  start(later());
}

void throughAVariable(std::string key) {
  auto body = [key]() -> Task<> { co_await store(key, "v"); };
  asio::co_spawn(body);
  auto called = [key]() -> Task<> { co_await store(key, "v"); };  // expect: lambda
  asio::co_spawn(called);
  start(called());
}

void throughACapture(std::string key) {
  auto body = [key]() -> Task<> { co_await store(key, "v"); };
  auto spawnIt = [&] { asio::co_spawn(body); };
  spawnIt();
}

// Exempt by the full name of what it is handed to: the test's IoThread::call
// calls the closure by hand and destroys it; Serial::call hands it on.
namespace kelvo {
namespace async {
struct Serial {
  template <class F>
  void call(F body) const {
    asio::co_spawn(std::move(body));
  }
};
}  // namespace async
namespace testing {
struct IoThread {
  template <class F>
  void call(F f) {
    start(f());
  }
};
}  // namespace testing

void handedByName(async::Serial& serial, testing::IoThread& io, std::string key) {
  serial.call([key]() -> Task<> { co_await store(key, "v"); });
  io.call([key]() -> Task<> { co_await store(key, "v"); });  // expect: lambda
}

// Each instantiation is judged by the function it calls.
template <class Owner>
void handTo(Owner& owner, std::string key) {
  owner.call([key]() -> Task<> { co_await store(key, "v"); });  // expect: lambda
}
template void handTo(async::Serial&, std::string);
template void handTo(testing::IoThread&, std::string);
}  // namespace kelvo
