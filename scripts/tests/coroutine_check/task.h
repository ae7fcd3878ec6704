#pragma once
// The least the planted files need: a lazy task, a request that is a
// variant of aggregates (as the protocol's), and an awaitable that is
// passed through an await_transform by reference (as a deferred operation).
#include <coroutine>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>

template <class T = void>
struct Task {
  struct promise_type {
    std::optional<T> value;
    Task get_return_object() { return Task{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    template <class U>
    void return_value(U&& u) {
      value.emplace(std::forward<U>(u));
    }
    void unhandled_exception() { std::terminate(); }
  };
  explicit Task(std::coroutine_handle<promise_type> h) : handle(h) {}
  Task(Task&& other) noexcept : handle(std::exchange(other.handle, nullptr)) {}
  ~Task() {
    if (handle) handle.destroy();
  }
  bool await_ready() { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<>) { return handle; }
  T await_resume() { return std::move(*handle.promise().value); }
  std::coroutine_handle<promise_type> handle;
};

template <>
struct Task<void> {
  struct promise_type {
    Task get_return_object() { return Task{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
  explicit Task(std::coroutine_handle<promise_type> h) : handle(h) {}
  Task(Task&& other) noexcept : handle(std::exchange(other.handle, nullptr)) {}
  ~Task() {
    if (handle) handle.destroy();
  }
  bool await_ready() { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<>) { return handle; }
  void await_resume() {}
  std::coroutine_handle<promise_type> handle;
};

struct AgentID {
  std::string raw;
};
struct RequestStop {
  AgentID agent;
};
struct RequestHello {
  std::string client;
  int version = 0;
};
struct Point {
  int x = 0, y = 0;
};
using Request = std::variant<std::monostate, RequestStop, RequestHello>;

struct Model {
  Task<bool> request(Request request);
  Task<bool> requestRef(const Request& request);
  Task<std::string> text(std::string text);
  Task<> move(Point to);
};

Task<bool> store(std::string key, std::string value);
std::string joined(const std::string& a, const std::string& b);
int length(const std::string& text);
void keep(std::string text);
