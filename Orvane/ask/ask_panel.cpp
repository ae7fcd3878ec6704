#include "Orvane/ask/ask_panel.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>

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
  if (window_) window_->hide();
}

void AskPanel::show(const QString& folder) {
  if (!folder.isEmpty() && QFileInfo::exists(folder)) {
    model_.setWorkspace(folder.toStdString());
    model_.setFront(std::nullopt);
  } else {
    model_.followFront();
  }
  if (!window_) createWindow();
  // Placed first: the new view's height report then fits the placed frame.
  if (window_->screen()) window_->setGeometry(placed(shownHeight));
  freshView();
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
  connect(window_, &QWindow::visibleChanged, this, [this](bool visible) {
    // However the panel went away (even the window manager unmapping it),
    // the microphone stops with it.
    if (!visible && options_.dictation) options_.dictation->stop();
    Q_EMIT visibleChanged();
  });
  component_ = new QQmlComponent(engine_, options_.view, QQmlComponent::PreferSynchronous);
  if (component_->isError()) kelvo::log::error("app", "ask view: " + component_->errorString().toStdString());
}

void AskPanel::freshView() {
  if (item_) item_->deleteLater();
  if (controller_) controller_->deleteLater();
  if (options_.dictation) {
    options_.dictation->stop();
    options_.dictation->setText(QString());
  }

  QPointer<AskPanel> self(this);
  AskController::Callbacks callbacks;
  callbacks.close = [self] {
    if (self) self->close();
  };
  callbacks.capture = [self](AskController::CaptureDone done) {
    if (self) self->capture(std::move(done));
  };
  callbacks.onHeight = [self](double height) {
    if (self) self->fit(height);
  };
  callbacks.chooseFolder = [self]() -> std::optional<QString> {
    if (!self) return std::nullopt;
    return self->options_.chooseFolder ? self->options_.chooseFolder() : self->chooseFolderDialog();
  };
  controller_ = new AskController(model_, clock_, options_.dictation, std::move(callbacks), options_.reduceMotion, this);

  QObject* root = component_->createWithInitialProperties({{QStringLiteral("controller"), QVariant::fromValue<QObject*>(controller_)}});
  item_ = qobject_cast<QQuickItem*>(root);
  if (!item_) {
    kelvo::log::error("app", "ask view: " + component_->errorString().toStdString());
    delete root;
    return;
  }
  item_->setParentItem(window_->contentItem());
  item_->setWidth(width);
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

void AskPanel::fit(double height) {
  if (!window_ || !window_->screen()) return;
  int h = static_cast<int>(std::round(height));
  h = std::clamp(h, minHeight, maxHeight);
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
  window_->raise();
  window_->requestActivate();
  if (QGuiApplication::platformName() == QLatin1String("xcb")) activateX11Window(static_cast<uint32_t>(window_->winId()));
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
