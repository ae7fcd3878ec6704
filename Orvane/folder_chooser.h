#pragma once
// The one folder-only chooser of the ask panel and the settings: the
// desktop's own dialog where its platform theme offers one, else Qt's
// widget dialog, which needs nothing beyond Qt Widgets (QML's FolderDialog
// falls back to an implementation that needs a module few systems have).
// It opens after the call returns, never in a nested event loop: a screen
// reader's press, a click or a key that asks for it comes back at once.
#include <QString>

#include <functional>
#include <optional>

class QFileDialog;

namespace orvane {

// The chosen folder, or none when the chooser was cancelled.
using FolderChosen = std::function<void(std::optional<QString>)>;

// Opens the chooser on `start` once the events queued now are handled,
// over the window that has the keyboard now; `done` then gets the answer.
// While one is open, a request brings it to the front and is dropped.
void chooseFolder(const QString& start, FolderChosen done);

// The chooser open now, or none.
QFileDialog* openFolderChooser();

}  // namespace orvane
