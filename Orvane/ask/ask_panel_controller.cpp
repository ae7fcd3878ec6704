#include "Orvane/ask/ask_panel_controller.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlIncubator>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTimer>

#include <cmath>

#include "KelvoCore/log.h"
#include "Orvane/app_model.h"
#include "Orvane/ask/x11_panel_hints.h"
#include "Orvane/dictation/dictation.h"
#include "Orvane/shell/main_screen.h"
#include "Orvane/shell/platform_choice.h"
#include "Orvane/shell/x11_active_window.h"
#include "Orvane/theme/theme.h"

namespace orvane {

namespace {

// The settings take the keyboard from the panel, which goes only then:
// hidden first, the window manager handed the keyboard to the window
// behind (the inbox), and a screen reader read it before the settings.
// Should the window manager not hand the settings the keyboard, the panel
// goes after this long all the same.
constexpr int kPanelAfterSettingsMs = 1000;

// Makes views in short slices whenever the event loop has nothing else to
// do, so a hot key pressed meanwhile waits a few milliseconds at most.
class IdleIncubation final : public QObject, public QQmlIncubationController {
 public:
  IdleIncubation() {
    timer_.setInterval(0);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
      incubateFor(sliceMs);
      if (incubatingObjectCount() == 0) timer_.stop();
    });
  }

 protected:
  void incubatingObjectCountChanged(int count) override {
    if (count > 0 && !timer_.isActive()) timer_.start();
  }

 private:
  static constexpr int sliceMs = 4;
  QTimer timer_;
};

}  // namespace

class AskPanelController::Incubator final : public QQmlIncubator {
 public:
  Incubator(IncubationMode mode, std::function<void(Incubator&)> ready) : QQmlIncubator(mode), ready_(std::move(ready)) {}

 protected:
  void statusChanged(Status status) override {
    if (status == Ready || status == Error) ready_(*this);
  }

 private:
  std::function<void(Incubator&)> ready_;
};

AskPanelController::View::View() = default;
AskPanelController::View::View(View&&) noexcept = default;
AskPanelController::View& AskPanelController::View::operator=(View&&) noexcept = default;
AskPanelController::View::~View() = default;

AskPanelController::AskPanelController(AppModel& model, Clock& clock, Options options, QObject* parent)
    : QObject(parent), model_(model), clock_(clock), options_(std::move(options)) {
  if (!options_.capture) options_.capture = std::make_unique<ScreenCapture>(model_.paths().attachments());
  options_.capture->setParent(nullptr);
  engine_ = options_.engine;
  if (!engine_) {
    ownEngine_ = std::make_unique<QQmlEngine>();
    engine_ = ownEngine_.get();
  }
  // Another application took the focus: step aside, as a panel does. The
  // panel's own dialogs keep the application active. Qt reports the focus
  // lost by the last showing a moment late (it waits for the focus to come
  // back first), so a report can meet a new showing: it counts only once
  // this showing has had the focus, and only if the application is still
  // without it when the window events queued meanwhile are done.
  if (!options_.applicationState) options_.applicationState = [] { return QGuiApplication::applicationState(); };
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive || !isVisible() || capturing_ || moving_) return;
    QTimer::singleShot(kFocusSettleMs, this, [this] {
      if (isVisible() && !capturing_ && !moving_ && activeSinceShow_ &&
          options_.applicationState() != Qt::ApplicationActive)
        hideQuietly();
    });
  });
  if (!engine_->incubationController()) {
    idleIncubation_ = std::make_unique<IdleIncubation>();
    engine_->setIncubationController(idleIncubation_.get());
  }
  // The first view is made once the application is idle after start-up,
  // not between the first hot key and its frame.
  QTimer::singleShot(0, this, &AskPanelController::prepareSpare);
}

AskPanelController::~AskPanelController() {
  focusIn_.reset();
  delete item_;
  delete controller_;
  dropView(spare_);
  delete window_;
  delete component_;
}

bool AskPanelController::isVisible() const { return window_ && window_->isVisible(); }

void AskPanelController::toggle() {
  if (isVisible()) {
    close();
    return;
  }
  show();
}

void AskPanelController::requestToggle() {
  const bool queued = wantedVisible_.has_value();
  wantedVisible_ = !wantedVisible_.value_or(isVisible());
  if (!queued) QMetaObject::invokeMethod(this, &AskPanelController::applyToggles, Qt::QueuedConnection);
}

void AskPanelController::applyToggles() {
  const std::optional<bool> wanted = std::exchange(wantedVisible_, std::nullopt);
  if (!wanted || *wanted == isVisible()) return;
  toggle();
}

void AskPanelController::close() {
  hideQuietly();
  Q_EMIT closed();
}

void AskPanelController::stepAsideForSettings() {
  delete settingsStep_;
  auto* waiting = new QObject(this);
  settingsStep_ = waiting;
  const auto step = [this, waiting] {
    if (settingsStep_ != waiting) return;
    settingsStep_ = nullptr;
    waiting->deleteLater();
    close();
  };
  connect(qGuiApp, &QGuiApplication::focusWindowChanged, waiting, [this, step](QWindow* focus) {
    if (focus && focus != window_) step();
  });
  QTimer::singleShot(kPanelAfterSettingsMs, waiting, step);
  Q_EMIT settingsRequested();
}

void AskPanelController::hideQuietly() {
  if (options_.dictation) options_.dictation->cancel();
  if (!window_) return;
  window_->hide();
}

void AskPanelController::show(const QString& folder) {
  // Which window is in front is asked before the panel is mapped and takes
  // its place; the answer, and the processes and files behind it, are read
  // once the panel is on its way, while the window manager maps it.
  std::function<void()> front;
  if (!folder.isEmpty() && QFileInfo::exists(folder)) {
    model_.setWorkspace(folder.toStdString());
    model_.setFront(std::nullopt);
  } else {
    front = model_.followFront();
  }
  // Shown again before it stepped aside for the settings: it stays.
  delete settingsStep_;
  if (!window_) createWindow();
  freshView();
  // The standard place of the 188 tall frame, fitted at once to the new
  // view's height with its top edge kept: one change of the frame, made
  // before the window is mapped.
  // On the screen the user works on, not the one the panel was last on.
  if (QScreen* screen = shell::mainScreen()) {
    const QRect standard = placed(*screen, shownHeight);
    const int height = item_ ? fitted(item_->implicitHeight()) : shownHeight;
    window_->setScreen(screen);
    window_->setGeometry(standard.x(), standard.y(), width, height);
  }
  activeSinceShow_ = false;
  moving_ = false;
  showWindow();
  activate();
  if (front) front();
}

void AskPanelController::showWindow() {
  if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>())
    markX11Panel(static_cast<uint32_t>(window_->winId()), x11->connection());
  window_->show();
}

void AskPanelController::createWindow() {
  window_ = new QQuickWindow();
  window_->setFlags(windowFlags(shell::currentDesktopSession()));
  window_->setTitle(QStringLiteral("Ask"));
  window_->setObjectName(QStringLiteral("Ask"));
  // Opaque, in the colour of the view's ground, which covers the window
  // whole: a window with an alpha channel takes the X server and the window
  // manager about a millisecond longer to map at every show, and its
  // transparent pixels show black where no compositor draws the desktop.
  if (auto* theme = qobject_cast<Theme*>(options_.theme)) {
    window_->setColor(theme->inkPaper());
    connect(theme, &Theme::changed, window_, [window = window_, theme] { window->setColor(theme->inkPaper()); });
  } else {
    window_->setColor(Qt::transparent);
  }
  window_->resize(0, 0);
  // The view fills the panel; the panel's height follows the view's
  // content within its limits.
  connect(window_, &QWindow::heightChanged, this, [this](int height) {
    if (item_) item_->setHeight(height);
  });
  connect(window_, &QQuickWindow::frameSwapped, this, [this] { drawnSinceShow_ = true; });
  // Asked for as the first frame is begun, on the GUI thread whatever the
  // render loop: the window is on screen then, so the window manager
  // honours it, and the keyboard no longer waits for the frame's drawing.
  connect(window_, &QQuickWindow::afterAnimating, this, [this] {
    if (!std::exchange(activationPending_, false)) return;
    if (!window_->isActive()) activateOnX11();
    if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>())
      keepX11Panel(static_cast<uint32_t>(window_->winId()), x11->connection());
  });
  connect(window_, &QWindow::activeChanged, this, [this] {
    if (!window_->isActive()) return;
    activeSinceShow_ = true;
    moving_ = false;
  });
  // On X11 the focus is seen as it comes, also when Qt reports nothing.
  if (qGuiApp->nativeInterface<QNativeInterface::QX11Application>())
    focusIn_ = std::make_unique<X11FocusIn>(
        [this] { return window_ && window_->handle() ? static_cast<uint32_t>(window_->winId()) : 0u; },
        [this] {
          activeSinceShow_ = true;
          moving_ = false;
        });
  connect(window_, &QWindow::visibleChanged, this, [this](bool visible) {
    // However the panel went away (even the window manager unmapping it),
    // the microphone stops with it.
    if (!visible && options_.dictation) options_.dictation->cancel();
    // However it went away, the next show's view is made meanwhile.
    if (!visible) QTimer::singleShot(0, this, &AskPanelController::prepareSpare);
    Q_EMIT visibleChanged();
  });
  // A view made ahead waits outside any window until now.
  if (spare_.item) spare_.item->setParentItem(window_->contentItem());
}

void AskPanelController::compile() {
  if (component_) return;
  component_ = new QQmlComponent(engine_, options_.view, QQmlComponent::PreferSynchronous);
  if (component_->isError()) kelvo::log::error("app", "ask view: " + component_->errorString().toStdString());
}

AskPanelController::View AskPanelController::makeView(bool ahead) {
  // The callbacks act only for the view on show, never for a spare.
  auto owner = std::make_shared<QPointer<AskController>>();
  QPointer<AskPanelController> self(this);
  const auto current = [self, owner] { return self && self->controller_ && self->controller_ == *owner; };
  AskController::Callbacks callbacks;
  callbacks.close = [self, current] {
    if (current()) self->close();
  };
  // The settings window comes forward; the panel steps aside, as on Escape,
  // rather than float over it.
  callbacks.openSettings = [self, current] {
    if (current()) self->stepAsideForSettings();
  };
  callbacks.capture = [self, current](AskController::CaptureDone done) {
    if (current()) self->capture(std::move(done));
  };
  callbacks.onHeight = [self, current](double height) {
    if (current()) self->fit(height);
  };
  callbacks.startMove = [self, current] { return current() && self->startMove(); };
  callbacks.chooseFolder = [self, current](FolderChosen done) {
    if (!current()) return;
    const auto& workspace = self->model_.workspace();
    const QString start = workspace ? QString::fromStdString(*workspace) : QString();
    // The answer counts only for the view that asked, if it still shows;
    // the panel takes the keyboard back, which a window manager does not
    // hand to a window on every desktop by itself.
    FolderChosen answer = [self, current, done = std::move(done)](std::optional<QString> folder) {
      if (!current()) return;
      self->activate();
      self->window_->update();
      done(std::move(folder));
    };
    if (self->options_.chooseFolder)
      self->options_.chooseFolder(start, std::move(answer));
    else
      orvane::chooseFolder(start, std::move(answer));
  };
  View view;
  // The desktop's reduced motion as it is when this view is made.
  const bool reduceMotion =
      options_.reduceMotion || (options_.theme && options_.theme->property("reduceMotion").toBool());
  view.controller = new AskController(model_, clock_, nullptr, std::move(callbacks), reduceMotion, this);
  *owner = view.controller;
  compile();
  if (!component_->isReady()) {
    kelvo::log::error("app", "ask view: " + component_->errorString().toStdString());
    return view;
  }

  // A spare is made in slices and taken into the window as soon as it is
  // done; a view made at once is taken in below.
  const QPointer<AskController> made = view.controller;
  const auto done = [self, made](Incubator& incubator) {
    if (self && made && self->spare_.controller == made) self->adopt(self->spare_, incubator.object());
  };
  view.incubator =
      std::make_unique<Incubator>(ahead ? QQmlIncubator::Asynchronous : QQmlIncubator::Synchronous, done);
  view.incubator->setInitialProperties({{QStringLiteral("controller"), QVariant::fromValue<QObject*>(view.controller)},
                                        {QStringLiteral("theme"), QVariant::fromValue(options_.theme)}});
  component_->create(*view.incubator);
  if (!ahead) adopt(view, view.incubator->object());
  return view;
}

void AskPanelController::adopt(View& view, QObject* root) {
  if (view.item) return;
  view.item = qobject_cast<QQuickItem*>(root);
  if (!view.item) {
    if (view.incubator)
      for (const QQmlError& e : view.incubator->errors()) kelvo::log::error("app", "ask view: " + e.toString().toStdString());
    if (root) root->deleteLater();  // the incubator may still hand it out
    return;
  }
  QQmlEngine::setObjectOwnership(view.item, QQmlEngine::CppOwnership);
  view.item->setVisible(false);
  if (window_) view.item->setParentItem(window_->contentItem());
  view.item->setWidth(width);
}

void AskPanelController::prepareSpare() {
  if (!spare_.controller && !isVisible()) spare_ = makeView(true);
}

void AskPanelController::finish(View& view) {
  if (view.incubator && view.incubator->isLoading()) view.incubator->forceCompletion();
  if (view.incubator) adopt(view, view.incubator->object());
  view.incubator.reset();
}

void AskPanelController::dropView(View& view) {
  // A view still being made is finished, then deleted: the engine would
  // count an abandoned one as still in the making for the rest of its life.
  finish(view);
  delete view.item;
  delete view.controller;
}

void AskPanelController::freshView() {
  if (options_.dictation) {
    options_.dictation->cancel();
    options_.dictation->setText(QString());
  }
  // Without a view made ahead, the view on show that was never drawn and
  // holds nothing of the user's is as fresh as a new one: a burst of shows
  // builds no more views. One still in the making is taken and finished, as
  // it would otherwise land in the window beside the view on show.
  const bool drawn = std::exchange(drawnSinceShow_, false);
  const bool reusable = item_ && controller_ && !drawn && controller_->untouched();
  if (!reusable || spare_.controller) {
    if (item_) item_->deleteLater();
    if (controller_) controller_->deleteLater();
    // A view made ahead of time, while nothing was asked of the panel, saves
    // building one between the key press and the first frame; one still in
    // the making is finished now.
    View view = spare_.controller ? std::exchange(spare_, View{}) : makeView(false);
    finish(view);
    controller_ = view.controller;
    if (controller_) controller_->setDictation(options_.dictation);
    item_ = view.item;
  }
  if (!item_) return;
  item_->setVisible(true);
  item_->setHeight(std::max(window_->height(), static_cast<int>(item_->implicitHeight())));
  item_->forceActiveFocus();
}

Qt::WindowFlags AskPanelController::windowFlags(shell::DesktopSession session) {
  // On X11 a tool window: a utility to the window manager, which keeps it
  // out of the window switcher. The X11 window manager of a Wayland
  // compositor (weston's) gives a utility window no keyboard, not even on a
  // click, and leaves it where the user cannot see it: there the panel is a
  // plain window, which its hints keep out of the task bar.
  const Qt::WindowFlags type = session == shell::DesktopSession::x11 ? Qt::Tool : Qt::Window;
  return type | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint;
}

QRect AskPanelController::placed(const QScreen& screen, int height) {
  const QRect visible = screen.availableGeometry();
  const int left = visible.x() + visible.width() / 2 - width / 2;
  // The bottom edge sits 0.62 of the screen's height above its bottom.
  const int bottom = visible.y() + static_cast<int>(std::lround(visible.height() * (1 - raise)));
  return {left, bottom - height, width, height};
}

int AskPanelController::fitted(double height) {
  return std::clamp(static_cast<int>(std::round(height)), minHeight, maxHeight);
}

void AskPanelController::fit(double height) {
  if (!window_ || !window_->screen()) return;
  const int h = fitted(height);
  QRect frame = window_->geometry();
  QRect next;
  if (frame.width() < 100) {
    next = placed(*window_->screen(), h);
  } else {
    next = QRect(frame.x(), frame.y(), width, h);  // the top edge stays; growing extends downwards
  }
  // Whole pixels here: any change is more than the half point that counts.
  if (h != frame.height() || frame.width() < 100) window_->setGeometry(next);
}

bool AskPanelController::startMove() {
  // While the window manager moves the panel it holds the keyboard, which
  // reads as the focus lost: the panel stays until the focus is back.
  if (!window_ || !window_->startSystemMove()) return false;
  moving_ = true;
  return true;
}

void AskPanelController::activate() {
  window_->requestActivate();
  // The window manager honours the request only for a window it manages,
  // that is once it is mapped: asked again as its first frame begins.
  activationPending_ = true;
}

void AskPanelController::activateOnX11() {
  if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>())
    shell::x11::requestActivation(x11->connection(), static_cast<xcb_window_t>(window_->winId()));
}

void AskPanelController::capture(AskController::CaptureDone done) {
  QPointer<AskPanelController> self(this);
  options_.capture->capture(
      [self, done = std::move(done)](ScreenCapture::Result result) {
        if (self && self->capturing_) {
          self->capturing_ = false;
          if (self->window_) {
            self->showWindow();
            self->activate();
          }
        }
        done(std::move(result));
      },
      [self] {
        if (!self) return;
        // Out of the picture while the user points.
        self->capturing_ = true;
        if (self->options_.dictation) self->options_.dictation->cancel();
        if (self->window_) self->window_->hide();
      });
}

}  // namespace orvane
