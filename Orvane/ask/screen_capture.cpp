/*
 * Runs an external screenshot tool as a child process and turns its end into a picture's path or
 * an error. A capture looks up a tool, checks it against the session's environment, reserves a
 * file name and starts the process without waiting, so the result of a started tool arrives later
 * through the event loop. The tool list, clock and environment come from the seams, and the set of
 * issued names is the state that captures share.
 */
#include "Orvane/ask/screen_capture.h"

#include <sys/stat.h>

#include <QDateTime>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <cmath>
#include <cstdlib>
#include <memory>

#include "KelvoCore/private_folder.h"

namespace orvane {

namespace fs = std::filesystem;

std::vector<ScreenshotTool> ScreenCapture::desktopTools() {
  return {
      {"gnome-screenshot", [](const QString& f) { return QStringList{"--area", "--file", f}; }, true},
      {"spectacle", [](const QString& f) { return QStringList{"--background", "--nonotify", "--region", "--output", f}; },
       true},
      {"xfce4-screenshooter", [](const QString& f) { return QStringList{"--region", "--save", f}; }, false},
      {"maim", [](const QString& f) { return QStringList{"--select", f}; }, false},
      {"scrot", [](const QString& f) { return QStringList{"--select", f}; }, false},
      // ImageMagick's import: a click picks a window, a drag a region.
      {"import", [](const QString& f) { return QStringList{f}; }, false},
  };
}

namespace {

std::optional<std::string> processEnv(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

double wallSeconds() { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

QString resolve(const QString& program) {
  if (program.startsWith('/')) return QFileInfo(program).isExecutable() ? program : QString();
  return QStandardPaths::findExecutable(program);
}

}  // namespace

// Seams{} brings the desktop's tool list by its default; the clock and environment stay empty and
// are filled in by the constructor this one delegates to.
ScreenCapture::ScreenCapture(fs::path folder, QObject* parent) : ScreenCapture(std::move(folder), Seams{}, parent) {}

ScreenCapture::ScreenCapture(fs::path folder, Seams seams, QObject* parent)
    : QObject(parent), folder_(std::move(folder)), seams_(std::move(seams)) {
  if (!seams_.now) seams_.now = wallSeconds;
  if (!seams_.env) seams_.env = processEnv;
}

std::optional<ScreenshotTool> ScreenCapture::tool() const {
  for (const auto& t : seams_.tools)
    if (!resolve(t.program).isEmpty()) return t;
  return std::nullopt;
}

// With XDG_SESSION_TYPE "wayland" and DISPLAY ":0" (XWayland), maim is refused, while spectacle
// passes if WAYLAND_DISPLAY is set. Without a session type, Wayland is assumed only when DISPLAY
// is unset or empty and WAYLAND_DISPLAY is not.
bool ScreenCapture::allowed(const ScreenshotTool& tool) const {
  const auto nonEmpty = [&](const char* name) {
    auto v = seams_.env(name);
    return v && !v->empty();
  };
  const auto type = seams_.env("XDG_SESSION_TYPE");
  const bool waylandSession = (type && *type == "wayland") || (!nonEmpty("DISPLAY") && nonEmpty("WAYLAND_DISPLAY"));
  // An X11 tool in a Wayland session sees only its X clients, or nothing.
  if (waylandSession) return tool.wayland && nonEmpty("WAYLAND_DISPLAY");
  return nonEmpty("DISPLAY");
}

// For 1700000000.9 the first name is "point-1700000000.png", the next in that second
// "point-1700000000-2.png".
fs::path ScreenCapture::nextFile(double seconds) {
  const auto whole = static_cast<long long>(std::trunc(seconds));
  for (int n = 1;; ++n) {
    std::string name = "point-" + std::to_string(whole) + (n == 1 ? "" : "-" + std::to_string(n)) + ".png";
    std::error_code error;
    // The issued names matter because a file appears only once its tool writes it. symlink_status
    // does not follow links, so a dangling link also counts as taken.
    if (issued_.contains(name) || fs::symlink_status(folder_ / name, error).type() != fs::file_type::not_found)
      continue;
    issued_.insert(name);
    return folder_ / name;
  }
}

void ScreenCapture::capture(Completion done, std::function<void()> starting) {
  const auto found = tool();
  if (found && !allowed(*found)) {
    done(PointError::permission);
    return;
  }
  // The data root too when the daemon has not made it yet: private from
  // the first folder. A folder that cannot be made gives no file below.
  try {
    kelvo::preparePrivateFolder(folder_);
  } catch (const fs::filesystem_error&) {
  }
  if (!found) {
    done(PointError::cancelled);
    return;
  }

  const fs::path file = nextFile(seams_.now());
  auto* process = new QProcess(this);
  process->setProgram(resolve(found->program));
  process->setArguments(found->arguments(QString::fromStdString(file.string())));
  process->setStandardInputFile(QProcess::nullDevice());
  process->setStandardOutputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());
  // The picture is the user's screen: private from the first byte.
  process->setChildProcessModifier([] { ::umask(077); });

  // Shared because the lambda is copied into both connections; the first copy to run empties the
  // completion for the other.
  auto finish = std::make_shared<Completion>(std::move(done));
  const auto complete = [process, file, finish] {
    process->deleteLater();
    if (!*finish) return;
    Completion run = std::exchange(*finish, nullptr);
    std::error_code error;
    if (fs::is_regular_file(file, error) && fs::file_size(file, error) > 0 && !error) {
      fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, error);
      run(file);
      return;
    }
    fs::remove(file, error);  // an empty file is a cancelled pick
    run(PointError::cancelled);
  };
  connect(process, &QProcess::finished, this, complete);
  // A tool that fails to start emits no finished signal. A crash emits both signals, so it is left
  // to finished.
  connect(process, &QProcess::errorOccurred, this, [complete](QProcess::ProcessError e) {
    if (e == QProcess::FailedToStart) complete();
  });
  if (starting) starting();
  process->start();
}

}  // namespace orvane
