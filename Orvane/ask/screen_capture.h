#pragma once
// "Point at it": one interactive screenshot (the user picks a region or a
// window) taken by the first screenshot tool this desktop has, into the
// attachments folder. The tool runs by argument vector (no shell) with a
// private umask, and the file is made 0600 when it ends.
//  - Names are "point-<seconds since 1970>.png"; a second capture in the
//    same second (or a file already there) gets "point-<seconds>-2.png" and
//    so on, never overwriting.
//  - The completion runs on the main thread, once per capture.
#include <QObject>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace orvane {

// Why a screenshot gave no file.
enum class PointError {
  noTool,          // none of the desktop tools is installed
  waylandSession,  // only X11 tools are installed, and they see nothing of Wayland
  noScreen,        // neither an X display nor a Wayland one in the environment
  cancelled,       // the user picked nothing, or the tool failed
};

// What the ask panel says for `error`; none for a cancelled pick.
std::optional<std::string> pointProblem(PointError error);

struct ScreenshotTool {
  QString program;  // looked up on PATH unless absolute
  // The arguments for an interactive capture into `file`.
  std::function<QStringList(const QString& file)> arguments;
  // Works in a Wayland session too (through the desktop's own service).
  bool wayland = false;
};

class ScreenCapture : public QObject {
  Q_OBJECT
 public:
  using Result = std::variant<std::filesystem::path, PointError>;
  using Completion = std::function<void(Result)>;

  struct Seams {
    std::vector<ScreenshotTool> tools = desktopTools();
    // Seconds since 1970, for the file name.
    std::function<double()> now;
    // The environment's DISPLAY, WAYLAND_DISPLAY and XDG_SESSION_TYPE.
    std::function<std::optional<std::string>(const char*)> env;
  };

  // Desktop tools first, then the small X11 ones, in order of preference.
  static std::vector<ScreenshotTool> desktopTools();

  explicit ScreenCapture(std::filesystem::path folder, QObject* parent = nullptr);
  ScreenCapture(std::filesystem::path folder, Seams seams, QObject* parent = nullptr);

  // The first tool installed; none when the desktop has none.
  std::optional<ScreenshotTool> tool() const;
  // Whether this session can be captured at all; no tool is asked.
  bool allowed(const ScreenshotTool& tool) const;
  // The first installed tool that can capture this session, or why none can.
  std::variant<ScreenshotTool, PointError> usableTool() const;
  // The next free file name for `seconds`.
  std::filesystem::path nextFile(double seconds);

  // Starts one capture. `noTool`, `waylandSession` or `noScreen` at once
  // when no installed tool can capture this session; `cancelled` when the
  // tool does not start or ends without a file.
  // `starting` runs just before the tool starts (the panel steps aside).
  void capture(Completion done, std::function<void()> starting = nullptr);

 private:
  bool nonEmpty(const char* variable) const;

  std::filesystem::path folder_;
  Seams seams_;
  std::set<std::string> issued_;  // names handed to captures of this run
};

}  // namespace orvane
