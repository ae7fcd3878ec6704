#include "Orvane/welcome/visibility_reader.h"

namespace orvane {

VisibilityReader::VisibilityReader(QObject* parent) : QObject(parent) {}

bool VisibilityReader::canBeSeen(const QWindow& window) {
  const auto state = window.visibility();
  return window.isVisible() && state != QWindow::Hidden && state != QWindow::Minimized;
}

void VisibilityReader::watch(QWindow* window) {
  if (window_ == window) return;
  disconnect(visibility_);
  window_ = window;
  if (!window) return;
  visibility_ = connect(window, &QWindow::visibilityChanged, this, &VisibilityReader::update);
}

void VisibilityReader::update() {
  if (!window_) return;
  const bool now = canBeSeen(*window_);
  if (now == visible_) return;
  visible_ = now;
  Q_EMIT visibleChanged(now);
}

}  // namespace orvane
