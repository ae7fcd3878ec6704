#pragma once
// Answers the app's folder chooser (Orvane/folder_chooser.h) as a user
// does: the folder written into its name field, then its "Use folder"
// button clicked; or its window closed.
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "Orvane/folder_chooser.h"

namespace orvane::testing {

// The chooser once it shows, or none within `limitMs`.
inline QFileDialog* shownFolderChooser(int limitMs = 10000) {
  const bool shown = QTest::qWaitFor([] { return openFolderChooser() && openFolderChooser()->isVisible(); }, limitMs);
  return shown ? openFolderChooser() : nullptr;
}

// False when no chooser shows or it has no field or button to use.
inline bool pickInFolderChooser(const QString& folder) {
  QFileDialog* dialog = shownFolderChooser();
  if (!dialog) return false;
  auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  QPushButton* use = nullptr;
  for (QPushButton* button : dialog->findChildren<QPushButton*>())
    if (button->text() == QStringLiteral("Use folder")) use = button;
  if (!field || !use) return false;
  field->setText(folder);
  if (!QTest::qWaitFor([use] { return use->isEnabled(); }, 5000)) return false;
  QTest::mouseClick(use, Qt::LeftButton);
  return QTest::qWaitFor([] { return !openFolderChooser(); }, 5000);
}

// Closes a chooser left open, so it holds no later test's input.
inline void closeFolderChooser() {
  QTest::qWait(10);  // a chooser asked for opens once the events queued are handled
  if (QFileDialog* dialog = openFolderChooser()) dialog->reject();
  (void)QTest::qWaitFor([] { return !openFolderChooser(); }, 5000);
}

}  // namespace orvane::testing
