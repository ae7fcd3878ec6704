// Each line marked "expect" holds a form the check must flag.
#include "task.h"

Task<> stop(Model& model, AgentID agent) {
  co_await model.request(RequestStop{std::move(agent)});  // expect: aggregate
}

Task<> hello(Model& model) {
  const bool ok = co_await model.request(RequestHello{"app", 1});  // expect: aggregate
  (void)ok;
}

Task<> byReference(Model& model, std::string name) {
  co_await model.requestRef(Request(RequestHello{name, 2}));  // expect: aggregate temporary
  co_await model.text(std::string("a") + name);               // expect: temporary
  co_await model.text(joined(name, "!"));                     // expect: temporary
  const int n = length(std::string(name)) + static_cast<int>(co_await model.request(Request{}));  // expect: temporary
  (void)n;
}

Task<> closure(Model& model, std::string name) {
  auto call = [](auto f) { return f(); };
  co_await call([name] { return store(name, "v"); });  // expect: closure
  (void)model;
}

Task<> choice(Model& model, bool first, std::string a, std::string b) {
  co_await model.text(first ? std::string(a) : std::string(b));  // expect: conditional
}

Task<> named(Model& model, AgentID agent) {
  RequestStop stop{co_await model.text("id")};  // expect: aggregate
  (void)stop;
  (void)agent;
}
