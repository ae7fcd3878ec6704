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
#include <QDBusContext>
#include <QObject>
#include <QString>

#include "Orvane/shell/launch_request.h"

namespace orvane::shell {

inline constexpr const char* kObjectPath = "/com/marlet/orvane";
inline constexpr const char* kInterface = "com.marlet.orvane.Shell";

// "com.marlet.orvane.r" followed by 16 hex digits of the root's SHA-256.
QString busName(const QString& dataRoot);

class InstanceServer : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "com.marlet.orvane.Shell")

 public:
  enum class Claim { first, taken, noBus };

  explicit InstanceServer(QString busName, QObject* parent = nullptr);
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
  bool fromThisUser() const;

  QString name_;
  bool registered_ = false;
};

}  // namespace orvane::shell
