#pragma once
// A Secret Service of the test's own: gnome-keyring-daemon on the session
// bus the test runs on, its login keyring made and unlocked with a
// throwaway password in the test's $HOME, and stopped with the object. For
// tests that save an API key through the daemon, as a user does, without a
// desktop's keyring. Whether it answers yet is for the caller to try: a save
// that fails is tried again.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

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

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
};

}  // namespace kelvo::testing
