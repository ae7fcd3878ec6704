#include "Orvane/folder_chooser.h"

#include <QApplication>
#include <QFileDialog>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <QWindow>

namespace orvane {

namespace {

QPointer<QFileDialog>& current() {
  static QPointer<QFileDialog> dialog;
  return dialog;
}

void show(const QString& start, QWindow* over, FolderChosen done) {
  if (QFileDialog* open = current(); open && open->isVisible()) {
    open->raise();
    open->activateWindow();
    return;
  }
  auto* dialog = new QFileDialog(nullptr, QStringLiteral("Choose folder"), start);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly);
  dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Use folder"));
  // Above the ask panel, which stays on top; modal, as no window of the app
  // has anything to do while it asks.
  dialog->setWindowFlag(Qt::WindowStaysOnTopHint);
  dialog->setWindowModality(Qt::ApplicationModal);
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, done = std::move(done)](int result) {
    const QStringList chosen = dialog->selectedFiles();
    if (result == QDialog::Accepted && !chosen.isEmpty() && !chosen.constFirst().isEmpty())
      done(chosen.constFirst());
    else
      done(std::nullopt);
  });
  // Over the window that asked: the window manager puts it there and gives
  // that window the keyboard back when it closes.
  if (over) {
    dialog->winId();
    dialog->windowHandle()->setTransientParent(over);
  }
  current() = dialog;
  dialog->show();
}

}  // namespace

void chooseFolder(const QString& start, FolderChosen done) {
  QTimer::singleShot(
      0, qApp, [start, over = QPointer<QWindow>(QGuiApplication::focusWindow()), done = std::move(done)]() mutable {
        show(start, over, std::move(done));
      });
}

QFileDialog* openFolderChooser() { return current(); }

}  // namespace orvane
