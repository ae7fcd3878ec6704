#include "Orvane/shell/quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>

#include "KelvoCore/log.h"

namespace orvane::shell {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT};
// The handler cannot reach the object; only one exists at a time.
volatile sig_atomic_t writeEnd = -1;
// Signals taken since the object was made. The handler counts them itself:
// with the main thread blocked, nobody reads the pipe, and the second signal
// must end the process all the same.
std::atomic<int> taken{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free counter");

void onSignal(int signal) {
  const int saved = errno;
  if (taken.fetch_add(1) >= 1) {
    // The default action, raised here: it is delivered as the handler returns.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    ::raise(signal);
    errno = saved;
    return;
  }
  const auto byte = static_cast<unsigned char>(signal);
  if (writeEnd >= 0) (void)!::write(writeEnd, &byte, 1);
  errno = saved;
}

void setHandler(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : kSignals) ::sigaction(signal, &action, nullptr);
}

}  // namespace

QuitSignals::QuitSignals(QObject* parent) : QObject(parent) {
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    kelvo::log::error("app", "no pipe for the quit signals; SIGTERM ends the app without its quit path");
    return;
  }
  notifier_ = std::make_unique<QSocketNotifier>(pipe_[0], QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, &QuitSignals::drain);
  writeEnd = pipe_[1];
  taken = 0;
  setHandler(onSignal);
}

QuitSignals::~QuitSignals() {
  if (pipe_[0] < 0) return;
  setHandler(SIG_DFL);
  writeEnd = -1;
  notifier_.reset();
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

void QuitSignals::drain() {
  unsigned char byte = 0;
  int first = 0;
  while (::read(pipe_[0], &byte, 1) == 1)
    if (first == 0) first = byte;
  if (first == 0) return;
  // Should the quit path hang, the next Ctrl+C or SIGTERM is not caught.
  setHandler(SIG_DFL);
  notifier_->setEnabled(false);
  kelvo::log::info("app", std::string("quitting on ") + (first == SIGTERM ? "SIGTERM" : "SIGINT"));
  Q_EMIT quitRequested(first);
}

}  // namespace orvane::shell
