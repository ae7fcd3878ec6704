#pragma once
// A Secret Service of the test's own: gnome-keyring-daemon on the session
// bus the test runs on, its login keyring made and unlocked with a
// throwaway password in the test's $HOME, and stopped with the object. For
// tests that save an API key through the daemon, as a user does, without a
// desktop's keyring. A caller waits for `serving` before anything asks for
// the Secret Service: asked first, the bus would start the desktop's own
// keyring, which holds the name with a locked keyring and keeps this one off.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

extern char** environ;

namespace kelvo::testing {

class KeyringDaemon {
 public:
  KeyringDaemon() {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) return;
    int in[2];
    if (::pipe(in) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("gnome-keyring-daemon"), const_cast<char*>("--foreground"),
                    const_cast<char*>("--unlock"), const_cast<char*>("--components=secrets"), nullptr};
    if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    // The password on standard input, then its end: the unlock reads to it.
    if (pid_ > 0 && ::write(in[1], "pw", 2) != 2) stop();
    ::close(in[1]);
  }
  ~KeyringDaemon() { stop(); }
  KeyringDaemon(const KeyringDaemon&) = delete;
  KeyringDaemon& operator=(const KeyringDaemon&) = delete;

  bool started() const { return pid_ > 0; }

  // Whether this keyring holds the Secret Service's name within `limit`.
  // Asking who owns a name starts nobody.
  bool serving(std::chrono::seconds limit = std::chrono::seconds(30)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
      if (ownerPid() == pid_) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  static pid_t ownerPid() {
    FILE* out = ::popen(
        "dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null",
        "r");
    if (!out) return -1;
    std::string said;
    char buffer[128];
    while (std::fgets(buffer, sizeof buffer, out)) said += buffer;
    ::pclose(out);
    const auto digits = said.find_last_not_of(" \n");
    if (digits == std::string::npos) return -1;
    const auto start = said.find_last_of(' ', digits);
    try {
      return static_cast<pid_t>(std::stol(said.substr(start == std::string::npos ? 0 : start + 1)));
    } catch (const std::exception&) {
      return -1;
    }
  }

  pid_t pid_ = -1;
};

}  // namespace kelvo::testing
