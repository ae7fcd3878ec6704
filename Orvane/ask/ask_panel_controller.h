#pragma once
// The ask panel: a frameless, always-on-top window that takes the keyboard
// when shown, created once and kept; dragging its ground moves it. It shows
// on every desktop and stays out of the task bar and the pager. On X11 it is
// a tool window; in a Wayland session a plain one, since the X11 window
// manager of a compositor (weston's) gives a tool window no keyboard. Every show puts a fresh ask view
// (AskView.qml over a new AskController) into it, 660 wide at its standard
// place on the screen the user works on (shell/main_screen.h); the view's measured
// height resizes it between 176 and 440 with its
// top edge kept. The next show's view is made ahead, while the application
// is idle (after start-up and after each hiding), so a show only attaches a
// ready view; a view made ahead reads the model live, so it shows the folder
// and front-most context of the moment it is shown. The window itself waits
// for the first show: a Qt Quick window brings up its scene graph's
// renderer when made (with OpenGL, the driver and its threads), which an
// idle tray application should not carry. It hides on Escape, after a
// hand-off, on toggle, and when the application loses the focus; any hiding
// stops a running dictation, so the microphone never records with nothing
// on screen.
//
// A toggle is a state, not a queue: toggles from outside (the hot key held
// down, a burst of `Orvane --toggle-ask`) go through `requestToggle`, and
// all those that arrive before the panel acts on them come to one show,
// one hide or nothing. A show never builds a second view while the one it
// replaces has not been drawn and holds nothing of the user's: that view
// is still as fresh as a new one, and is shown again (unless a view made
// ahead is ready, which costs nothing to take).
//
// The shell wires its ask toggle (the hot key, `Orvane --toggle-ask`) to
// `requestToggle()`, the status menu's ask item to `show()`, an ask URL to
// `show(folder)`, `closed` to its return to the tray and `settingsRequested`
// to its settings window.
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QRect>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

#include "Orvane/ask/ask_controller.h"
#include "Orvane/ask/screen_capture.h"
#include "Orvane/ask/x11_focus.h"
#include "Orvane/shell/platform_choice.h"

class QQmlComponent;
class QQmlEngine;
class QQmlIncubationController;

class QQuickWindow;
class QScreen;

namespace orvane {

class AppModel;
class Clock;
class Dictation;

class AskPanelController : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool visible READ isVisible NOTIFY visibleChanged)

 public:
  static constexpr int width = 660;
  static constexpr int shownHeight = 188;
  static constexpr int minHeight = 176;
  static constexpr int maxHeight = 440;
  static constexpr double raise = 0.62;  // the panel's bottom edge, as a share of the screen above its bottom

  struct Options {
    QUrl view = QUrl(QStringLiteral(ORVANE_QML_ROOT "/Orvane/Ask/AskView.qml"));
    QQmlEngine* engine = nullptr;           // the app's engine; one of its own when none
    Dictation* dictation = nullptr;         // the app's one recogniser; none: no dictation
    QObject* theme = nullptr;               // the view's theme (a Theme); it must outlive the panel
    std::unique_ptr<ScreenCapture> capture;  // none: screenshots into the data root's attachments
    bool reduceMotion = false;              // also when the theme says so
    // Opens a folder-only chooser on the given folder; none: the app's one
    // (orvane::chooseFolder).
    std::function<void(const QString&, FolderChosen)> chooseFolder;
    // Whether the application has the focus now; none: Qt's word.
    std::function<Qt::ApplicationState()> applicationState;
  };

  AskPanelController(AppModel& model, Clock& clock, Options options, QObject* parent = nullptr);
  ~AskPanelController() override;

  bool isVisible() const;

  // Hides a visible panel (and emits `closed`), else shows a fresh view.
  Q_INVOKABLE void toggle();
  // A toggle applied once the events queued now are handled, together with
  // every other toggle requested meanwhile.
  void requestToggle();
  // A fresh view on `folder` when it exists, else on what the front-most
  // window works on.
  Q_INVOKABLE void show(const QString& folder = QString());
  // Hides the panel and emits `closed`.
  Q_INVOKABLE void close();

  // Adapts the height to the view's measured content height.
  void fit(double height);
  // Lets the window manager move the panel with the pointer; false when it
  // cannot.
  bool startMove();
  void capture(AskController::CaptureDone done);

  // The next show's view is made and waiting (none is while one is shown
  // or before the application first went idle).
  bool viewPrepared() const { return !spare_.item.isNull(); }

  // None until the first show.
  QQuickWindow* window() const { return window_; }
  AskController* controller() const { return controller_; }
  QQuickItem* view() const { return item_; }

 Q_SIGNALS:
  // Hidden by toggle, Escape or a hand-off; not when the desktop took the
  // focus away or a screenshot hid it for a moment.
  void closed();
  void visibleChanged();
  // Ctrl+, in the panel, which has closed: the settings window, please.
  void settingsRequested();

 private:
  class Incubator;
  struct View {
    View();
    View(View&&) noexcept;
    View& operator=(View&&) noexcept;
    ~View();
    QPointer<AskController> controller;
    QPointer<QQuickItem> item;
    std::unique_ptr<Incubator> incubator;  // while the item is being made
  };
  void createWindow();
  void compile();
  // Made at once (`ahead` false) or in slices while the event loop is idle.
  View makeView(bool ahead);
  // Takes the made root into the window, hidden; logs a view that failed.
  void adopt(View& view, QObject* root);
  void prepareSpare();
  // Finishes a view still in the making and takes it into the window.
  void finish(View& view);
  void dropView(View& view);
  void freshView();
  // The standard place on `screen`: centred, its bottom edge 0.62 of the
  // screen's height above the screen's bottom.
  static QRect placed(const QScreen& screen, int height);
  // Rounded half away from zero, within the panel's limits.
  static int fitted(double height);
  // The window's type and hints: one that takes the keyboard in `session`.
  static Qt::WindowFlags windowFlags(shell::DesktopSession session);
  // Shows the window as a panel: on every desktop, out of the task bar.
  void showWindow();
  void activate();
  void activateOnX11();
  void hideQuietly();
  // Ctrl+,: the settings come forward, and the panel goes once they have
  // the keyboard.
  void stepAsideForSettings();
  // Waits for the settings to take the keyboard; gone once the panel went.
  QPointer<QObject> settingsStep_;

  AppModel& model_;
  Clock& clock_;
  Options options_;
  std::unique_ptr<QQmlEngine> ownEngine_;
  QQmlEngine* engine_ = nullptr;
  // Drives views made ahead when the engine has no controller of its own.
  std::unique_ptr<QQmlIncubationController> idleIncubation_;
  QQmlComponent* component_ = nullptr;
  QQuickWindow* window_ = nullptr;
  QPointer<AskController> controller_;
  QPointer<QQuickItem> item_;
  View spare_;  // the next showing's view, made ahead
  bool capturing_ = false;
  bool activationPending_ = false;  // until the first frame after a show begins
  bool activeSinceShow_ = false;    // the panel has had the focus since its last show
  bool moving_ = false;             // the window manager moves it, holding the keyboard
  bool drawnSinceShow_ = false;     // a frame of the view on show has been drawn
  std::optional<bool> wantedVisible_;  // what the toggles requested so far ask for
  void applyToggles();
  std::unique_ptr<X11FocusIn> focusIn_;
  static constexpr int kFocusSettleMs = 100;
};

}  // namespace orvane
