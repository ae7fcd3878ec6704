#include "KelvoCore/supervision/systemd_helper_registration.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "KelvoCore/brand.h"
#include "KelvoCore/write_fully.h"

namespace kelvo {
namespace {

using Status = HelperRegistrationStatus;

std::string homeFolder() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::string firstLine(const std::string& text) {
  auto line = text.substr(0, text.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// systemd refuses quotes and backslashes in an executable's name, and a line
// break would end the setting; '%' starts a specifier and is doubled.
// ExecStart= splits words, so a path with a space or an apostrophe is
// quoted; a condition takes the rest of its line as the path, unquoted.
struct UnitPath {
  std::string execStart;
  std::string condition;
};

UnitPath unitPathValues(const std::filesystem::path& executable) {
  const std::string path = executable.string();
  if (!executable.is_absolute()) throw std::runtime_error("the helper's path is not absolute: " + path);
  bool quote = false;
  std::string out;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\')
      throw std::runtime_error("the helper's path cannot be named in a systemd unit: " + path);
    if (c == ' ' || c == '\'') quote = true;
    if (c == '%') out += '%';
    out += static_cast<char>(c);
  }
  return {quote ? '"' + out + '"' : out, out};
}

// Folders the system creates are private; existing ones are left as they are.
void makeFolders(const std::filesystem::path& folder) {
  std::filesystem::path made;
  for (const auto& part : folder) {
    made /= part;
    if (mkdir(made.c_str(), 0700) != 0 && errno != EEXIST)
      throw std::runtime_error("cannot create " + made.string() + ": " + std::strerror(errno));
  }
}

// Written whole to a private temporary file, synced, then renamed over the old one.
void writeAtomically(const std::filesystem::path& file, const std::string& text) {
  std::string temp = file.string() + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot write " + file.string() + ": " + std::strerror(errno));
  bool ok = writeFully(fd, text) == 0 && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temp.c_str(), file.c_str()) != 0) {
    int error = errno;
    unlink(temp.c_str());
    throw std::runtime_error("cannot write " + file.string() + ": " + std::strerror(error));
  }
}

}  // namespace

std::string helperUnitName() { return std::string(Brand::daemonLabel) + ".service"; }

std::filesystem::path userUnitFolder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base = config && *config == '/' ? std::filesystem::path(config)
                                                        : std::filesystem::path(homeFolder()) / ".config";
  return base / "systemd" / "user";
}

std::string helperUnitText(const std::filesystem::path& executable) {
  const UnitPath path = unitPathValues(executable);
  return "[Unit]\n"
         "Description=" +
         std::string(Brand::name) +
         " helper (kelvod)\n"
         // An install removed without `Orvane --unregister` leaves this unit
         // enabled: a missing daemon is then skipped, one line in the
         // journal at each login, instead of failing and being restarted.
         "ConditionPathExists=" +
         path.condition +
         "\n"
         "\n"
         "[Service]\n"
         "ExecStart=" +
         path.execStart +
         "\n"
         "Restart=on-failure\n"
         // The stop's SIGTERM goes to the daemon alone, which stops its
         // tools its own way (SIGINT, then after 3 s SIGKILL to every
         // process of their turns, commands in sessions of their own
         // included); then SIGKILL ends whatever is left in the unit's
         // cgroup.
         "KillMode=mixed\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

SystemdHelperRegistration::SystemdHelperRegistration(Options options) : options_(std::move(options)) {}

std::filesystem::path SystemdHelperRegistration::unitPath() const {
  return options_.unitFolder / helperUnitName();
}

CommandResult SystemdHelperRegistration::systemctl(std::vector<std::string> args) const {
  args.insert(args.begin(), {options_.systemctl, "--user"});
  return options_.run(args);
}

void SystemdHelperRegistration::systemctlOrThrow(std::vector<std::string> args) const {
  std::string shown = "systemctl --user " + args.front();
  auto result = systemctl(std::move(args));
  if (result.exitCode == 0) return;
  auto why = firstLine(result.err);
  throw std::runtime_error(shown + " failed (" + std::to_string(result.exitCode) + ")" +
                           (why.empty() ? "" : ": " + why));
}

// `is-enabled` reads unit files even without a manager, so ask the manager itself.
bool SystemdHelperRegistration::userManagerRuns() const {
  static constexpr std::string_view kLive[] = {"initializing", "starting", "running",
                                               "degraded",     "maintenance", "stopping"};
  auto state = firstLine(systemctl({"is-system-running"}).out);
  for (auto live : kLive)
    if (state == live) return true;
  return false;
}

HelperRegistrationStatus SystemdHelperRegistration::status() {
  if (!userManagerRuns()) return Status::notFound;
  auto state = firstLine(systemctl({"is-enabled", helperUnitName()}).out);
  if (state == "enabled" || state == "enabled-runtime") return Status::enabled;
  if (state == "masked" || state == "masked-runtime") return Status::requiresApproval;
  return Status::notRegistered;
}

// Without a manager nothing could start the unit: fail before leaving a file behind.
async::awaitable<void> SystemdHelperRegistration::registerService() {
  if (!userManagerRuns()) throw std::runtime_error("no systemd user manager is running");
  writeUnit();
  systemctlOrThrow({"daemon-reload"});
  systemctlOrThrow({"enable", "--now", helperUnitName()});
  co_return;
}

async::awaitable<void> SystemdHelperRegistration::unregisterService() {
  systemctlOrThrow({"disable", "--now", helperUnitName()});
  std::error_code ec;
  std::filesystem::remove(unitPath(), ec);
  if (ec) throw std::runtime_error("cannot remove " + unitPath().string() + ": " + ec.message());
  systemctlOrThrow({"daemon-reload"});
  co_return;
}

// There is no settings pane to open: the user's click turns the service on
// itself. Enabled, not started: while the app runs its child serves, and a
// second daemon on the same socket would only fail and be restarted.
void SystemdHelperRegistration::openLoginItems() {
  if (!userManagerRuns()) {
    options_.log("cannot turn on " + helperUnitName() + ": no systemd user manager is running");
    return;
  }
  try {
    systemctlOrThrow({"unmask", helperUnitName()});
    // A mask in the unit's own folder replaced the file: put it back.
    writeUnit();
    systemctlOrThrow({"daemon-reload"});
    systemctlOrThrow({"enable", helperUnitName()});
    options_.log("unmasked and enabled " + helperUnitName() + " at the user's request");
  } catch (const std::exception& e) {
    options_.log(std::string("turning on ") + helperUnitName() + " failed: " + e.what());
  }
}

SystemdHelperRegistration::Removal SystemdHelperRegistration::remove() {
  namespace fs = std::filesystem;
  const fs::path unit = unitPath();
  const fs::path wanted = options_.unitFolder / "default.target.wants" / helperUnitName();
  // A link whose target is gone is still there to remove.
  auto present = [](const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
  };
  Removal removal;
  removal.found = present(unit) || present(wanted);
  if (!removal.found) return removal;
  std::vector<std::string> problems;
  std::error_code ec;
  // A mask (a link to /dev/null) enables nothing: there is nothing to disable.
  const bool masked = fs::read_symlink(unit, ec) == "/dev/null";
  const bool manager = userManagerRuns();
  if (manager && !masked) {
    auto result = systemctl({"disable", "--now", helperUnitName()});
    if (result.exitCode != 0) {
      auto why = firstLine(result.err);
      problems.push_back("systemctl --user disable failed (" + std::to_string(result.exitCode) + ")" +
                         (why.empty() ? "" : ": " + why));
    }
  }
  for (const fs::path& file : {unit, wanted}) {
    fs::remove(file, ec);
    if (ec) problems.push_back("cannot remove " + file.string() + ": " + ec.message());
  }
  if (manager) {
    try {
      systemctlOrThrow({"daemon-reload"});
    } catch (const std::exception& e) {
      problems.emplace_back(e.what());
    }
    // A unit that failed stays listed as failed until this; it was not
    // loaded at all when it did not fail, which is no problem.
    systemctl({"reset-failed", helperUnitName()});
  }
  for (const std::string& problem : problems) removal.problem += (removal.problem.empty() ? "" : "; ") + problem;
  return removal;
}

void SystemdHelperRegistration::writeUnit() const {
  auto text = helperUnitText(options_.executable);
  makeFolders(options_.unitFolder);
  writeAtomically(unitPath(), text);
}

}  // namespace kelvo
