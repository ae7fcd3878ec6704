#pragma once
// SIGTERM (a session logging out, `systemctl --user stop`, `kill`) and SIGINT
// (Ctrl+C in a terminal) end the app through its own quit path, so windows
// save their frames and the daemon child is stopped as on Quit. The handler
// only writes the signal's number to a pipe; the event loop reads it. A
// second signal ends the process at once, from the handler itself, even
// while the main thread is blocked and the pipe goes unread.
#include <QObject>

#include <memory>

class QSocketNotifier;

namespace orvane::shell {

class QuitSignals : public QObject {
  Q_OBJECT
 public:
  // Takes over SIGTERM and SIGINT for the life of the object; one at a time.
  explicit QuitSignals(QObject* parent = nullptr);
  ~QuitSignals() override;

 Q_SIGNALS:
  // The first SIGTERM or SIGINT arrived; `signal` is its number.
  void quitRequested(int signal);

 private:
  void drain();

  int pipe_[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace orvane::shell
