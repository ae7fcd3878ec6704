#pragma once
// The General tab: the ask shortcut, the undo window and the update flag
// (fields of the daemon's settings, edited by sending), the folder for new
// tasks and the notification switch (the app's own preferences, written at
// once), and the helper's state (read only).
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

#include "KelvoCore/settings.h"
#include "Orvane/settings/settings_controller.h"

namespace orvane {
class GlobalHotKey;
}  // namespace orvane

namespace orvane::settings {

class GeneralTab : public orvane::settings::SettingsTab {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The settings window makes the tab's controller.")
  Q_PROPERTY(QStringList shortcuts READ shortcutTexts CONSTANT)
  Q_PROPERTY(QStringList shortcutNames READ shortcutNames CONSTANT)
  Q_PROPERTY(int shortcut READ shortcut NOTIFY changed)
  Q_PROPERTY(QString shortcutNote READ shortcutNote NOTIFY changed)
  Q_PROPERTY(QString undoText READ undoText NOTIFY changed)
  Q_PROPERTY(QString undoSpoken READ undoSpoken NOTIFY changed)
  Q_PROPERTY(int undoSeconds READ undoSeconds NOTIFY changed)
  Q_PROPERTY(bool canUndoLess READ canUndoLess NOTIFY changed)
  Q_PROPERTY(bool canUndoMore READ canUndoMore NOTIFY changed)
  Q_PROPERTY(QString folderText READ folderText NOTIFY changed)
  Q_PROPERTY(bool notify READ notify NOTIFY changed)
  Q_PROPERTY(bool checkForUpdates READ checkForUpdates NOTIFY changed)
  Q_PROPERTY(QString updatesNote READ updatesNote CONSTANT)
  Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates CONSTANT)
  Q_PROPERTY(QString helperStatus READ helperStatus NOTIFY changed)
  Q_PROPERTY(QString helperNote READ helperNote NOTIFY changed)
  // The helper's button: its label while the user can do something about
  // the helper (turn autostart on), else empty; disabled while it runs.
  Q_PROPERTY(QString helperAction READ helperAction NOTIFY changed)
  Q_PROPERTY(bool helperActionBusy READ helperActionBusy NOTIFY changed)

 public:
  // `hotKey`, when given, outlives the tab; the shortcut's note follows its
  // status as it changes (a portal may answer long after it was asked).
  GeneralTab(AppModel& model, UserDefaults& defaults, std::function<void()> checkForUpdates, const GlobalHotKey* hotKey,
             QObject* parent = nullptr);

  // The four choices, in the picker's order; the first is HotKey's default.
  static const std::vector<kelvo::HotKey>& shortcuts();
  static QStringList shortcutTexts();
  static QStringList shortcutNames();  // what assistive technology says

  int shortcut() const;  // -1 when the stored key is none of the four
  QString shortcutNote() const;
  QString undoText() const;
  QString undoSpoken() const;
  int undoSeconds() const;  // whole seconds, as shown
  bool canUndoLess() const;
  bool canUndoMore() const;
  QString folderText() const;
  bool notify() const;
  bool checkForUpdates() const;
  QString updatesNote() const;
  bool canCheckForUpdates() const { return bool(checkForUpdates_); }
  QString helperStatus() const;
  QString helperNote() const;
  QString helperAction() const;
  bool helperActionBusy() const { return approving_; }

  Q_INVOKABLE void chooseShortcut(int index);
  // One step of the stepper from the value shown, kept within 0...10.
  Q_INVOKABLE void stepUndo(int by);
  // Opens the app's folder chooser on the folder shown and returns; a
  // folder chosen there is used.
  Q_INVOKABLE void chooseFolder();
  // The folder for new tasks; an empty path means none.
  Q_INVOKABLE void useFolder(const QString& path);
  Q_INVOKABLE void setNotify(bool on);
  Q_INVOKABLE void setCheckForUpdates(bool on);
  Q_INVOKABLE void checkForUpdatesNow();
  // Unmasks and enables the helper's unit, then checks the helper again.
  Q_INVOKABLE void runHelperAction();

 private:
  UserDefaults& defaults_;
  std::function<void()> checkForUpdates_;
  const GlobalHotKey* hotKey_;
  bool approving_ = false;
};

// "~/work" for a path inside `home`; other paths unchanged.
QString tildePath(const QString& path, const QString& home);

}  // namespace orvane::settings
