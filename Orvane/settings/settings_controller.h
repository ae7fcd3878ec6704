#pragma once
// The settings window's controller: which of the five tabs is shown, the
// controller of that tab, and the model's notice line. A tab's controller
// holds the tab's view-local state and lives only while the tab is
// selected: choosing another tab and coming back makes it anew, so a
// finished check or a half-typed field is gone, as the window promises.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <functional>

#include "KelvoCore/settings.h"

namespace orvane {

class AppModel;
class GlobalHotKey;
class UserDefaults;

namespace settings {

// What every tab controller shares: its place in the picker and the model.
// `changed` is the one notification of a tab's properties: they are a
// handful, drawn from the mirror's settings and the tab's own state. Other
// fleet events (agents, turns) leave the tab alone, so its rows are not
// rebuilt under the user's pointer while agents work. Tabs name it in full
// as their base (orvane::settings::SettingsTab): QML's type registrar does
// not resolve a base's short name inside a namespace.
class SettingsTab : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The settings window makes the tab's controller.")
  Q_PROPERTY(int index READ index CONSTANT)
  Q_PROPERTY(QString title READ title CONSTANT)

 public:
  SettingsTab(int index, AppModel& model, QObject* parent);
  int index() const { return index_; }
  QString title() const;

 Q_SIGNALS:
  void changed();

 protected:
  AppModel& model_;

 private:
  void settingsMayHaveChanged();

  int index_;
  kelvo::Settings shown_;
};

}  // namespace settings

class SettingsController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The settings window gets the app's one.")
  Q_PROPERTY(QStringList titles READ titles CONSTANT)
  Q_PROPERTY(int tab READ tab WRITE setTab NOTIFY pageChanged)
  Q_PROPERTY(orvane::settings::SettingsTab* page READ page NOTIFY pageChanged)
  Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)

 public:
  enum Tab { general, agents, servers, rules, privacy };

  struct Services {
    AppModel* model = nullptr;
    UserDefaults* defaults = nullptr;
    // Present only when the application has an updater; updates are off in
    // this build, so the shell passes none.
    std::function<void()> checkForUpdates;
    // The global hot key, whose status the General tab's shortcut note
    // follows; without it the tab reads the session itself.
    const GlobalHotKey* hotKey = nullptr;
    // Opens the About window.
    std::function<void()> showAbout;
  };

  SettingsController(Services services, int tab = general, QObject* parent = nullptr);
  ~SettingsController() override;

  static QStringList titles();
  int tab() const { return tab_; }
  // Another tab makes that tab's controller anew; the same tab keeps it.
  void setTab(int tab);
  settings::SettingsTab* page() const { return page_; }
  QString notice() const;
  Q_INVOKABLE void showAbout() const {
    if (services_.showAbout) services_.showAbout();
  }
  // Said once to assistive technology, the focus left where it is: what a
  // screen reader would not say by itself (a picker's choice after Return).
  Q_INVOKABLE void announce(const QString& text) const;

 Q_SIGNALS:
  void pageChanged();
  void noticeChanged();

 private:
  settings::SettingsTab* makePage(int tab);

  Services services_;
  int tab_ = -1;
  QPointer<settings::SettingsTab> page_;
};

}  // namespace orvane
