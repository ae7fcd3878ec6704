// The tray's Stop in small, run by the check's test under AddressSanitizer: a
// request variant built from an aggregate inside the co_await's expression
// (g++ 12 frees the agent's id twice), and the fixed form with the request named.
#include <coroutine>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <variant>
static std::deque<std::coroutine_handle<>> queue;
struct Yield { bool await_ready() { return false; } void await_suspend(std::coroutine_handle<> h) { queue.push_back(h); } void await_resume() {} };
struct Task {
  struct promise_type {
    std::coroutine_handle<> cont;
    Task get_return_object() { return Task{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct Fin { bool await_ready() noexcept { return false; } std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept { auto c = h.promise().cont; return c ? c : std::noop_coroutine(); } void await_resume() noexcept {} };
    Fin final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { throw; }
  };
  std::coroutine_handle<promise_type> h;
  explicit Task(std::coroutine_handle<promise_type> x) : h(x) {}
  Task(Task&& o) noexcept : h(std::exchange(o.h, nullptr)) {}
  ~Task() { if (h) h.destroy(); }
  bool await_ready() { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> a) { h.promise().cont = a; return h; }
  void await_resume() {}
};
struct AgentID { std::string raw; };
struct RequestStop { AgentID agent; };
using Request = std::variant<std::monostate, RequestStop>;
Task request(Request r) { co_await Yield{}; (void)r; }
Task stopUnfixed(AgentID agent) {
  co_await request(RequestStop{std::move(agent)});  // expect: aggregate
}
Task stopFixed(AgentID agent) { Request stop = RequestStop{std::move(agent)}; co_await request(std::move(stop)); }
int main(int argc, char**) {
  AgentID id{"agent-0123456789abcdef0123456789abcdef"};
  Task t = argc > 1 ? stopUnfixed(id) : stopFixed(id);
  t.h.resume();
  while (!queue.empty()) { auto h = queue.front(); queue.pop_front(); h.resume(); }
}
