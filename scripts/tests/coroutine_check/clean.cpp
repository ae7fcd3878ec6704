// The forms the check allows: named values, by-value arguments built by a
// constructor or returned by a function, the awaited object and the value
// of the await, awaits into a named value before a test.
#include "task.h"

Task<> stop(Model& model, AgentID agent) {
  Request request = RequestStop{std::move(agent)};
  const bool done = co_await model.request(std::move(request));
  if (!done) co_return;
  Request hello = RequestHello{"app", 1};
  co_await model.request(hello);
}

Task<> arguments(Model& model, std::string name) {
  co_await model.text(std::string(name));
  co_await model.text(name + "!");
  co_await model.text("literal");
  co_await model.move(Point{1, 2});
  keep(co_await model.text(name));
  const int n = length(co_await model.text(name));
  const size_t size = (co_await model.text(name)).size();
  (void)n;
  (void)size;
}

Task<bool> result(std::string key) {
  const bool stored = co_await store(key, "v");
  co_return stored;
}

Task<> loops(Model& model) {
  for (;;) {
    const bool more = co_await model.request(Request{});
    if (!more) break;
  }
  if (bool ok = true; ok) co_await model.text("x");
}

// A coroutine lambda without captures, and a plain lambda that captures.
void start(Task<> task);
Task<> plain(Model& model) {
  auto free = [](Model& m) -> Task<> { co_await m.request(Request{}); };
  auto count = [&model] { return &model; };
  start(free(*count()));
  co_return;
}
