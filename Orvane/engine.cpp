/*
 * Runs the io_context on its own thread, and stops it before joining so destruction does not wait
 * for pending work.
 */
#include "Orvane/engine.h"

#include "Orvane/engine_call.h"

namespace orvane {

Engine::Engine() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([impl = impl_.get()] { impl->context.run(); });
}

Engine::~Engine() {
  impl_->work.reset();
  impl_->context.stop();
  impl_->thread.join();
}

}  // namespace orvane
