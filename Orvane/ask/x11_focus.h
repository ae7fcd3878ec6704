#pragma once
// Tells the moment the X server gives one window the input focus. Qt reports
// a focus change late (it waits a moment after a window loses the focus in
// case it comes back) and not at all when the focus does come back in that
// moment, so a window shown again at once cannot learn from Qt whether it
// has had the focus since. Sees nothing off X11.
#include <QAbstractNativeEventFilter>

#include <cstdint>
#include <functional>

namespace orvane {

class X11FocusIn final : public QAbstractNativeEventFilter {
 public:
  // `window`: the X window watched (0: none yet); `focused`: called for each
  // focus it gets. Watches from construction until destruction.
  X11FocusIn(std::function<uint32_t()> window, std::function<void()> focused);
  ~X11FocusIn() override;

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;

 private:
  std::function<uint32_t()> window_;
  std::function<void()> focused_;
};

}  // namespace orvane
