#include "Orvane/ask/ask_panel.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTimer>

#include <cmath>

#include "KelvoCore/log.h"
#include "Orvane/app_model.h"
#include "Orvane/ask/x11_activate.h"
#include "Orvane/dictation/dictation.h"

namespace orvane {

AskPanel::AskPanel(AppModel& model, Clock& clock, Options options, QObject* parent)
    : QObject(parent), model_(model), clock_(clock), options_(std::move(options)) {
  if (!options_.capture) options_.capture = std::make_unique<ScreenCapture>(model_.paths().attachments());
  options_.capture->setParent(nullptr);
  engine_ = options_.engine;
  if (!engine_) {
    ownEngine_ = std::make_unique<QQmlEngine>();
    engine_ = ownEngine_.get();
  }
  // Another application took the focus: step aside, as a panel does. The
  // panel's own dialogs keep the application active.
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state != Qt::ApplicationActive && isVisible() && !capturing_) hideQuietly();
  });
}

AskPanel::~AskPanel() {
  delete item_;
  delete controller_;
  delete spare_.item;
  delete spare_.controller;
  delete window_;
  delete component_;
}

bool AskPanel::isVisible() const { return window_ && window_->isVisible(); }

void AskPanel::toggle() {
  if (isVisible()) {
    close();
    return;
  }
  show();
}

void AskPanel::close() {
  hideQuietly();
  Q_EMIT closed();
}

void AskPanel::hideQuietly() {
  if (options_.dictation) options_.dictation->stop();
  if (!window_) return;
  window_->hide();
  QTimer::singleShot(0, this, &AskPanel::prepareSpare);
}

void AskPanel::show(const QString& folder) {
  if (!folder.isEmpty() && QFileInfo::exists(folder)) {
    model_.setWorkspace(folder.toStdString());
    model_.setFront(std::nullopt);
  } else {
    model_.followFront();
  }
  if (!window_) createWindow();
  freshView();
  // The standard place of the 188 tall frame, fitted at once to the new
  // view's height with its top edge kept: one change of the frame, made
  // before the window is mapped.
  if (window_->screen()) {
    const QRect standard = placed(shownHeight);
    const int height = item_ ? fitted(item_->implicitHeight()) : shownHeight;
    window_->setGeometry(standard.x(), standard.y(), width, height);
  }
  window_->show();
  activate();
}

void AskPanel::createWindow() {
  window_ = new QQuickWindow();
  window_->setFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  window_->setTitle(QStringLiteral("Ask"));
  window_->setObjectName(QStringLiteral("Ask"));
  window_->setColor(Qt::transparent);
  window_->resize(0, 0);
  // The view fills the panel; the panel's height follows the view's
  // content within its limits.
  connect(window_, &QWindow::heightChanged, this, [this](int height) {
    if (item_) item_->setHeight(height);
  });
  connect(window_, &QQuickWindow::frameSwapped, this, [this] {
    if (!std::exchange(activationPending_, false) || window_->isActive()) return;
    activateOnX11();
  });
  connect(window_, &QWindow::visibleChanged, this, [this](bool visible) {
    // However the panel went away (even the window manager unmapping it),
    // the microphone stops with it.
    if (!visible && options_.dictation) options_.dictation->stop();
    Q_EMIT visibleChanged();
  });
  component_ = new QQmlComponent(engine_, options_.view, QQmlComponent::PreferSynchronous);
  if (component_->isError()) kelvo::log::error("app", "ask view: " + component_->errorString().toStdString());
}

AskPanel::View AskPanel::makeView() {
  // The callbacks act only for the view on show, never for a spare.
  auto owner = std::make_shared<QPointer<AskController>>();
  QPointer<AskPanel> self(this);
  const auto current = [self, owner] { return self && self->controller_ && self->controller_ == *owner; };
  AskController::Callbacks callbacks;
  callbacks.close = [self, current] {
    if (current()) self->close();
  };
  callbacks.capture = [self, current](AskController::CaptureDone done) {
    if (current()) self->capture(std::move(done));
  };
  callbacks.onHeight = [self, current](double height) {
    if (current()) self->fit(height);
  };
  callbacks.chooseFolder = [self, current]() -> std::optional<QString> {
    if (!current()) return std::nullopt;
    return self->options_.chooseFolder ? self->options_.chooseFolder() : self->chooseFolderDialog();
  };
  View view;
  view.controller = new AskController(model_, clock_, nullptr, std::move(callbacks), options_.reduceMotion, this);
  *owner = view.controller;

  QObject* root =
      component_->createWithInitialProperties({{QStringLiteral("controller"), QVariant::fromValue<QObject*>(view.controller)},
                                               {QStringLiteral("theme"), QVariant::fromValue(options_.theme)}});
  view.item = qobject_cast<QQuickItem*>(root);
  if (!view.item) {
    kelvo::log::error("app", "ask view: " + component_->errorString().toStdString());
    delete root;
    return view;
  }
  view.item->setVisible(false);
  view.item->setParentItem(window_->contentItem());
  view.item->setWidth(width);
  return view;
}

void AskPanel::prepareSpare() {
  if (window_ && !spare_.controller) spare_ = makeView();
}

void AskPanel::freshView() {
  if (item_) item_->deleteLater();
  if (controller_) controller_->deleteLater();
  if (options_.dictation) {
    options_.dictation->stop();
    options_.dictation->setText(QString());
  }
  // A view made ahead of time, while nothing was asked of the panel, saves
  // building one between the key press and the first frame.
  View view = spare_.controller ? std::exchange(spare_, View{}) : makeView();
  controller_ = view.controller;
  if (controller_) controller_->setDictation(options_.dictation);
  item_ = view.item;
  if (!item_) return;
  item_->setVisible(true);
  item_->setHeight(std::max(window_->height(), static_cast<int>(item_->implicitHeight())));
  item_->forceActiveFocus();
}

QRect AskPanel::placed(int height) const {
  const QRect visible = window_->screen()->availableGeometry();
  const int left = visible.x() + visible.width() / 2 - width / 2;
  // The bottom edge sits 0.62 of the screen's height above its bottom.
  const int bottom = visible.y() + static_cast<int>(std::lround(visible.height() * (1 - raise)));
  return {left, bottom - height, width, height};
}

int AskPanel::fitted(double height) {
  return std::clamp(static_cast<int>(std::round(height)), minHeight, maxHeight);
}

void AskPanel::fit(double height) {
  if (!window_ || !window_->screen()) return;
  const int h = fitted(height);
  QRect frame = window_->geometry();
  QRect next;
  if (frame.width() < 100) {
    next = placed(h);
  } else {
    next = QRect(frame.x(), frame.y(), width, h);  // the top edge stays; growing extends downwards
  }
  // Whole pixels here: any change is more than the half point that counts.
  if (h != frame.height() || frame.width() < 100) window_->setGeometry(next);
}

void AskPanel::activate() {
  window_->requestActivate();
  // The window manager honours the request only for a window it manages,
  // that is once it is mapped: ask after the first frame.
  activationPending_ = true;
}

void AskPanel::activateOnX11() {
  if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>())
    activateX11Window(static_cast<uint32_t>(window_->winId()), x11->connection());
}

void AskPanel::capture(AskController::CaptureDone done) {
  QPointer<AskPanel> self(this);
  options_.capture->capture(
      [self, done = std::move(done)](ScreenCapture::Result result) {
        if (self && self->capturing_) {
          self->capturing_ = false;
          if (self->window_) {
            self->window_->show();
            self->activate();
          }
        }
        done(std::move(result));
      },
      [self] {
        if (!self) return;
        // Out of the picture while the user points.
        self->capturing_ = true;
        if (self->options_.dictation) self->options_.dictation->stop();
        if (self->window_) self->window_->hide();
      });
}

std::optional<QString> AskPanel::chooseFolderDialog() {
  QFileDialog dialog;
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly);
  dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Use folder"));
  dialog.setWindowFlag(Qt::WindowStaysOnTopHint);
  if (const auto& workspace = model_.workspace()) dialog.setDirectory(QString::fromStdString(*workspace));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return dialog.selectedFiles().constFirst();
}

}  // namespace orvane
