/*
 * Backs the settings page for the shortcut, the undo window, the folder for new tasks,
 * notifications, updates and the helper. The getters work out their answers from the model, the
 * preferences or the hot key at each call, so there is no cached copy to keep in step. Setters
 * send an edited settings record through write, or go straight to the model or the preferences.
 * The changed signal comes from the signals connected in the constructor or from a setter that
 * emits it itself, and the view then reads the properties again.
 */
#include "Orvane/settings/general_tab.h"

#include <QDir>
#include <QPointer>

#include <cmath>

#include "KelvoCore/brand.h"
#include "KelvoCore/supervision/systemd_helper_registration.h"
#include "Orvane/app_model.h"
#include "Orvane/folder_chooser.h"
#include "Orvane/hotkey/desktop_session.h"
#include "Orvane/hotkey/global_hot_key.h"
#include "Orvane/settings/settings_edit.h"
#include "Orvane/user_defaults.h"

namespace orvane::settings {

using kelvo::HotKey;
using kelvo::HelperOutcome;

namespace {

// The notifier reads the same preference.
constexpr uint32_t kDoubleTap = 0xFFFF;
// In seconds. stepUndo clamps to this value and canUndoMore turns false at it, so both have to use
// the same one.
constexpr double kMostUndo = 10;

QString product() { return QString::fromUtf8(kelvo::Brand::name.data(), int(kelvo::Brand::name.size())); }

// The hot key's own sentence while it does not simply work; without the
// hot key, what a key grab can do in this session.
QString hotKeyProblem(const GlobalHotKey* hotKey) {
  if (!hotKey) return grabLimits(currentDesktopSession(), QStringLiteral("The shortcut"));
  // An empty string means there is no problem and lets shortcutNote go on to its own texts.
  return hotKey->status() == GlobalHotKey::Status::active ? QString() : hotKey->statusText();
}

// Cuts the fraction off, so 4.9 gives 4. NaN and infinity give 0, because converting them to int
// is undefined.
int wholeSeconds(double s) { return std::isfinite(s) ? int(std::trunc(s)) : 0; }

}  // namespace

GeneralTab::GeneralTab(AppModel& model, UserDefaults& defaults, std::function<void()> checkForUpdates,
                       const GlobalHotKey* hotKey, QObject* parent)
    : SettingsTab(SettingsController::general, model, parent),
      defaults_(defaults),
      checkForUpdates_(std::move(checkForUpdates)),
      hotKey_(hotKey) {
  // Without a hot key there is no status to follow.
  if (hotKey_) connect(hotKey_, &GlobalHotKey::statusChanged, this, &SettingsTab::changed);
  // One signal serves all the notifying properties, so each of these connections makes the view
  // read them all again. workspaceChanged matters to the folder text, the other three to the
  // helper's texts.
  connect(&model, &AppModel::workspaceChanged, this, &SettingsTab::changed);
  connect(&model, &AppModel::helperChanged, this, &SettingsTab::changed);
  connect(&model, &AppModel::connectedChanged, this, &SettingsTab::changed);
  connect(&model, &AppModel::startedChanged, this, &SettingsTab::changed);
}

// Key codes and masks keep the stored values (Space 49; Super 0x100, Shift
// 0x200, Alt 0x800, Ctrl 0x1000); the texts use this desktop's key names.
const std::vector<HotKey>& GeneralTab::shortcuts() {
  // An index into this list is what shortcut returns and chooseShortcut takes, and the texts
  // follow the same order. The masks are sums: 0x1800 is Ctrl 0x1000 plus Alt 0x800, and 0x300 is
  // Super 0x100 plus Shift 0x200.
  static const std::vector<HotKey> all{
      HotKey::defaults(),
      {49, 0x1800, "Ctrl+Alt+Space"},
      {49, 0x300, "Shift+Super+Space"},
      {kDoubleTap, 0, "Alt Alt"},
  };
  return all;
}

QStringList GeneralTab::shortcutTexts() {
  QStringList out;
  for (const HotKey& key : shortcuts()) out << QString::fromStdString(key.display);
  return out;
}

QStringList GeneralTab::shortcutNames() {
  QStringList out = shortcutTexts();
  // Replaces the text of the last entry, so the double tap has to stay last in shortcuts().
  out.last() = QStringLiteral("Double-tap Alt");
  return out;
}

int GeneralTab::shortcut() const {
  const auto& all = shortcuts();
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i] == model_.state().settings.hotKey) return int(i);
  return -1;
}

QString GeneralTab::shortcutNote() const {
  // A problem comes before the notes below, which would otherwise promise a shortcut that does not
  // work.
  if (QString problem = hotKeyProblem(hotKey_); !problem.isEmpty()) return problem;
  // X11 needs no permission for the grab or for the raw key events of the double tap.
  if (model_.state().settings.hotKey.keyCode == kDoubleTap)
    return QStringLiteral("Double-tap Alt needs no permission. Alt+Space keeps working with it.");
  return QStringLiteral("Works in any app. It needs no permission.");
}

QString GeneralTab::undoText() const {
  return QString::number(wholeSeconds(model_.state().settings.undoSeconds)) + QStringLiteral(" s");
}

int GeneralTab::undoSeconds() const { return wholeSeconds(model_.state().settings.undoSeconds); }

QString GeneralTab::undoSpoken() const {
  const double stored = model_.state().settings.undoSeconds;
  if (stored == 1) return QStringLiteral("1 second");
  return QString::number(wholeSeconds(stored)) + QStringLiteral(" seconds");
}

// Both tests use the stored value with its fraction: 0.5 is shown as 0 s, yet a step down is still
// offered and ends at 0.
bool GeneralTab::canUndoLess() const { return model_.state().settings.undoSeconds > 0; }
bool GeneralTab::canUndoMore() const { return model_.state().settings.undoSeconds < kMostUndo; }

QString GeneralTab::folderText() const {
  const QString folder = model_.workspaceText();
  if (folder.isEmpty()) return QStringLiteral("A new folder each time");
  return tildePath(folder, QDir::homePath());
}

bool GeneralTab::notify() const { return defaults_.flag(kNotifyKey, true); }
bool GeneralTab::checkForUpdates() const { return model_.state().settings.checkForUpdates; }

QString GeneralTab::updatesNote() const {
  // The callback is set only in the constructor, so this text can be a CONSTANT property.
  if (checkForUpdates_) return QStringLiteral("Each update is checked against the developer's signature before it installs.");
  return QStringLiteral("Updates are off in this build.");
}

// The order of the tests decides. A masked unit is reported even while the helper is connected,
// and a failure only while it is not. With no outcome yet and no connection, the helper counts as
// starting.
QString GeneralTab::helperStatus() const {
  const auto& helper = model_.helper();
  if (!model_.started()) return QStringLiteral("Not started");
  if (helper && helper->is<HelperOutcome::NeedsApproval>()) return QStringLiteral("Needs approval");
  if (model_.connected()) return QStringLiteral("Running");
  if (helper && helper->is<HelperOutcome::Failed>()) return QStringLiteral("Not running");
  return QStringLiteral("Starting");
}

QString GeneralTab::helperNote() const {
  if (!model_.started()) return QString::fromStdString(AppModel::waitsForConnectSentence());
  const auto& helper = model_.helper();
  if (!helper) return {};
  if (helper->is<HelperOutcome::WhileOpen>()) return QStringLiteral("Runs while ") + product() + QStringLiteral(" is open.");
  if (helper->is<HelperOutcome::Background>())
    return QStringLiteral("Runs in the background, so agents keep working after you quit.");
  // Approval means the helper's systemd user unit is masked; the button
  // next to this note lifts the mask.
  if (helper->is<HelperOutcome::NeedsApproval>()) {
    return QStringLiteral("Autostart is off for the helper (its systemd user unit ") +
           QString::fromStdString(kelvo::helperUnitName()) +
           QStringLiteral(" is masked), so agents stop when you quit. Turn On Autostart unmasks and enables it.");
  }
  // The outcomes left over, such as Failed, bring their own message; one without a message leaves
  // the note empty.
  return QString::fromStdString(helper->message().value_or(""));
}

QString GeneralTab::helperAction() const {
  const auto& helper = model_.helper();
  if (!helper || !helper->is<HelperOutcome::NeedsApproval>()) return {};
  return QStringLiteral("Turn On Autostart");
}

void GeneralTab::runHelperAction() {
  // Ignores a second click while an approval runs, and a click that arrives when there is no
  // longer anything to approve.
  if (approving_ || helperAction().isEmpty()) return;
  approving_ = true;
  Q_EMIT changed();
  QPointer<GeneralTab> self(this);
  // The task is run by the model and may finish after the tab is gone, hence the guarded pointer
  // and its test after the await. The lambda takes its values as parameters instead of captures: a
  // coroutine keeps its parameters in its own frame, while captures die with the lambda object.
  model_.run([](AppModel& model, QPointer<GeneralTab> tab) -> Task<void> {
    co_await model.approveHelper();
    if (!tab) co_return;
    tab->approving_ = false;
    Q_EMIT tab->changed();
  }(model_, self));
}

void GeneralTab::chooseShortcut(int index) {
  // This also drops -1, which shortcut reports for a stored key outside the list.
  if (index < 0 || index >= int(shortcuts().size())) return;
  write(model_, &kelvo::Settings::hotKey, shortcuts()[size_t(index)]);
}

void GeneralTab::stepUndo(int by) {
  // The step is added to the stored value with its fraction: 2.5 plus 1 gives 3.5, shown as 3 s,
  // while 9.5 plus 1 is clamped to 10.
  const double next = std::clamp(model_.state().settings.undoSeconds + by, 0.0, kMostUndo);
  write(model_, &kelvo::Settings::undoSeconds, next);
}

void GeneralTab::useFolder(const QString& path) {
  model_.setWorkspaceText(path);
}

void GeneralTab::chooseFolder() {
  const QString folder = model_.workspaceText();
  orvane::chooseFolder(folder.isEmpty() ? QDir::homePath() : folder,
                       [self = QPointer<GeneralTab>(this)](std::optional<QString> chosen) {
                         // The answer may come after the tab is gone. An empty one leaves the
                         // folder as it was.
                         if (self && chosen) self->useFolder(*chosen);
                       });
}

void GeneralTab::setNotify(bool on) {
  // Setting the value already held neither writes the preference nor emits changed.
  if (on == notify()) return;
  defaults_.setFlag(kNotifyKey, on);
  Q_EMIT changed();
}

void GeneralTab::setCheckForUpdates(bool on) { write(model_, &kelvo::Settings::checkForUpdates, on); }

void GeneralTab::checkForUpdatesNow() {
  // Calling an empty std::function would throw.
  if (checkForUpdates_) checkForUpdates_();
}

QString tildePath(const QString& path, const QString& home) {
  // An empty home would turn "/etc" into "~/etc", and a home of "/" would turn the root itself
  // into "~".
  if (home.isEmpty() || home == QStringLiteral("/")) return path;
  if (path == home) return QStringLiteral("~");
  // The added slash lets only whole folder names match: with home "/home/u", "/home/u/work"
  // becomes "~/work" but "/home/u2" stays as it is.
  if (path.startsWith(home + QLatin1Char('/'))) return QStringLiteral("~") + path.mid(home.size());
  return path;
}

}  // namespace orvane::settings
