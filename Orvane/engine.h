#pragma once
// The engine's Asio world inside the app: one io_context on a thread of its
// own, where the daemon clients and the supervisor live. The main thread
// reaches it only through engine_call.h, whose results come back to the
// main thread; nothing else crosses. Create it after the QApplication and
// destroy it before: its completions are posted to the application object.
// Light on purpose: Asio stays in engine_call.h, included by .cpp files only.
#include <memory>

namespace orvane {

class Engine {
 public:
  Engine();
  ~Engine();  // stops the thread; work still running there is dropped
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane
