#pragma once
// One running `Orvane` per data root. The first start owns a name on the
// session bus and serves three calls on it: open a URL, toggle the ask
// panel, show the inbox. A later start finds the name taken, hands its
// request over with those calls and exits. Nothing else is served: the bus
// is a door from every program of the session, so it opens only these, and
// only for callers of this user.
//
// The name carries a digest of the data root, so an instance run on another
// root (KELVO_HOME, a test's private folder) never answers for this one.
//
// Any program of the session may call, with arguments as large as the bus
// allows (128 MiB). A call is judged without waiting on the bus: an
// argument longer than kMaxArgumentLength is refused at once, and the
// caller's user is asked of the bus asynchronously, the call's reply
// delayed until the answer, so no slot ever blocks the connection that
// serves every other call and the desktop's notifications.
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <deque>
#include <functional>
#include <optional>

#include "Orvane/shell/launch_request.h"

namespace orvane::shell {

inline constexpr const char* kObjectPath = "/com/marlet/orvane";
inline constexpr const char* kInterface = "com.marlet.orvane.Shell";

// A link names a folder: no path is longer than 4096 bytes, nor than three
// times that with every byte percent-encoded. Anything longer is not a link.
inline constexpr qsizetype kMaxArgumentLength = 64 * 1024;

// "com.marlet.orvane.r" followed by 16 hex digits of the root's SHA-256.
QString busName(const QString& dataRoot);

class InstanceServer : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "com.marlet.orvane.Shell")

 public:
  enum class Claim { first, taken, noBus };

  // On the session bus; another connection for tests.
  explicit InstanceServer(QString busName, QObject* parent = nullptr);
  InstanceServer(QString busName, QDBusConnection bus, QObject* parent = nullptr);
  ~InstanceServer() override;

  // Serves the object and asks for the name. `taken`: another instance
  // holds it; `noBus`: no session bus, so this start runs on its own.
  Claim claim();

  // Hands the request to the instance holding the name. False, with the
  // reason logged, when it cannot be reached.
  bool forward(const LaunchRequest& request) const;

 public Q_SLOTS:
  Q_SCRIPTABLE void OpenURL(const QString& url);
  Q_SCRIPTABLE void ToggleAsk();
  Q_SCRIPTABLE void ShowInbox();

 Q_SIGNALS:
  void urlOpened(const QString& url);
  void askToggled();
  void inboxShown();

 private:
  // Runs `act` once the caller is known to be of this user, and replies
  // to the call then; refuses it otherwise. At once outside a bus call.
  // Calls act in the order they came, whatever order the answers take.
  void whenFromThisUser(std::function<void()> act);
  void admitReady();

  struct Admission {
    QDBusMessage call;
    std::function<void()> act;
    std::optional<bool> allowed;  // none until the bus has said who called
  };

  QString name_;
  QDBusConnection bus_;
  std::deque<Admission> admissions_;
  // What the bus said of each caller: a unique name is never given to
  // another connection while the bus lives. Kept for a few hundred callers.
  QHash<QString, bool> callers_;
  QSet<QString> asking_;  // callers whose user is being asked
  bool registered_ = false;
};

}  // namespace orvane::shell
