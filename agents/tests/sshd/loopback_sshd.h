#pragma once
// A real sshd on 127.0.0.1 for the remote-turn tests. It makes its own host
// and user keys, runs /usr/sbin/sshd with its own configuration inside a
// private mount namespace in which /root is a temporary folder (so the
// remote account's home, where the connector is installed, is the test's),
// and is reached through a client configuration of its own with the host key
// in known_hosts: host-key checking stays on. The remote /bin/sh is dash, or
// bash bound over it. The client may be pointed at another port (a proxy in
// front of the server) and given its own LogLevel.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <asio/io_context.hpp>

#include "agents/remote.h"
#include "agents/tests/child_support.h"
#include "agents/tests/remote_support.h"
#include "testing/temp_dir.h"

namespace kelvo::testing {

inline constexpr const char* kSshHost = "orvane-test";

// A stand-in for both tools: probes answer from files in the home folder; a
// run records what reached it, prints one line (none when told to be quiet)
// and blocks or exits as told,
// and a blocked one takes 3 s to end on SIGTERM when told to be slow.
inline std::string fakeServerTool(const std::filesystem::path& record) {
  return "#!/bin/sh\nrec='" + record.string() + R"('
name=${0##*/}
case "${1-}" in
  --version) echo "$name 9.9"; exit 0 ;;
  auth) cat "$HOME/$name-status" 2>/dev/null; exit 0 ;;
  login) cat "$HOME/$name-status" >&2 2>/dev/null; exit 0 ;;
esac
mkdir -p "$rec"
pwd > "$rec/pwd"
printf '%s\0' "$@" > "$rec/args"
cat > "$rec/stdin"
[ -e "$HOME/quiet" ] || echo '{"type":"hello"}'
if [ -e "$HOME/block" ]; then
  trap 'echo term > "$rec/term"; [ ! -e "$HOME/slow-stop" ] || sleep 3; exit 143' TERM
  echo up > "$rec/up"
  sleep 120 & wait
fi
code=$(cat "$HOME/$name-exit" 2>/dev/null)
exit "${code:-0}"
)";
}

inline int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

class LoopbackSshd {
 public:
  explicit LoopbackSshd(asio::io_context& ctx) : ctx_(ctx) {}
  ~LoopbackSshd() { stop(); }
  LoopbackSshd(const LoopbackSshd&) = delete;
  LoopbackSshd& operator=(const LoopbackSshd&) = delete;

  // Empty when the server runs; otherwise why it cannot. `bashOverDash`
  // binds bash over the server's /bin/sh.
  std::string start(bool bashOverDash) {
    if (geteuid() != 0) return "the test runs sshd as root in a mount namespace of its own";
    for (const char* tool : {"/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/ssh-keygen", "/usr/bin/unshare"})
      if (!std::filesystem::exists(tool)) return std::string(tool) + " is not installed";
    if (auto failed = makeKeys(); !failed.empty()) return failed;
    writeFiles();
    for (int attempt = 0; attempt < 3; ++attempt)
      if (launch(bashOverDash)) return "";
    return "sshd did not start: " + readFile(dir_ / "sshd.log");
  }

  void stop() {
    if (!sshd_) return;
    sshd_->signal(SIGKILL);
    runAwaitable(ctx_, sshd_->wait());
    sshd_.reset();
  }

  int port() const { return port_; }

  // The client's configuration: which port it dials, how much ssh says.
  void client(int port, const std::string& logLevel = "ERROR") {
    const std::string d = dir_.path().string();
    dir_.write("local/.ssh/config", std::string("Host ") + kSshHost + "\n  HostName 127.0.0.1\n  Port " +
                                        std::to_string(port) + "\n  User root\n  IdentityFile " + d +
                                        "/user_key\n  IdentitiesOnly yes\n  IdentityAgent none\n  HostKeyAlias " +
                                        kSshHost + "\n  UserKnownHostsFile " +
                                        (localHome / ".ssh/known_hosts").string() +
                                        "\n  GlobalKnownHostsFile /dev/null\n  StrictHostKeyChecking yes\n"
                                        "  UpdateHostKeys no\n  LogLevel " +
                                        logLevel + "\n");
  }

  void tool(const std::string& name, bool present) {
    const std::filesystem::path path = remoteHome / ".local/bin" / name;
    if (present)
      writeExecutable(path, fakeServerTool(record));
    else
      std::filesystem::remove(path);
  }

  std::filesystem::path pidFile(const std::string& turn) const {
    return remoteHome / ".local/state/orvane" / (turn + ".pid");
  }

  TempDir dir_;
  std::filesystem::path remoteHome = dir_ / "remote";
  std::filesystem::path localHome = dir_ / "local";
  std::filesystem::path record = dir_ / "record";
  // ssh with the test's client configuration, whatever HOME says.
  std::filesystem::path ssh = dir_ / "ssh";
  Environment env = Remote::environment({{"HOME", localHome.string()}, {"USER", "root"}, {"LOGNAME", "root"}});

 private:
  // Inside the namespace: the test's folder becomes /root, bash may stand in
  // for dash, and sshd gets the folder it insists on.
  static constexpr const char* kNamespaceScript = R"(set -e
mount --bind "$1" /root
if [ -n "$2" ]; then mount --bind /usr/bin/bash "$2"; fi
if [ ! -d /run/sshd ]; then mount -t tmpfs -o mode=755 tmpfs /run; mkdir /run/sshd; fi
exec /usr/sbin/sshd -D -f "$3" -p "$4" -E "$5"
)";

  std::string makeKeys() {
    for (const char* name : {"host_key", "user_key"}) {
      const auto made = runAwaitable(
          ctx_, Spawn::capture({"/usr/bin/ssh-keygen",
                                {"-q", "-t", "ed25519", "-N", "", "-C", "orvane-test", "-f", (dir_ / name).string()},
                                {},
                                std::nullopt,
                                std::nullopt},
                               std::chrono::seconds(60)));
      if (made.exitCode != 0) return "ssh-keygen failed: " + made.stderr;
    }
    return "";
  }

  void writeFiles() {
    std::filesystem::create_directories(remoteHome / ".local/bin");
    std::filesystem::permissions(remoteHome, std::filesystem::perms(0700));
    std::filesystem::create_directories(localHome / ".ssh");
    for (const char* name : {"claude", "codex"}) tool(name, true);
    dir_.write("authorized_keys", readFile(dir_ / "user_key.pub"));
    dir_.write("local/.ssh/known_hosts", std::string(kSshHost) + " " + readFile(dir_ / "host_key.pub"));
    writeExecutable(ssh, "#!/bin/sh\nexec /usr/bin/ssh -F '" + (localHome / ".ssh/config").string() + "' \"$@\"\n");
  }

  // The port is only known once one is free; both configurations name it.
  bool launch(bool bashOverDash) {
    port_ = freeLoopbackPort();
    const std::string d = dir_.path().string();
    dir_.write("sshd_config", "ListenAddress 127.0.0.1\nHostKey " + d + "/host_key\nAuthorizedKeysFile " + d +
                                  "/authorized_keys\nPubkeyAuthentication yes\nPasswordAuthentication no\n"
                                  "KbdInteractiveAuthentication no\nUsePAM no\nPermitRootLogin prohibit-password\n"
                                  "AllowUsers root\nStrictModes no\nPidFile none\nPrintMotd no\nPrintLastLog no\n"
                                  "LogLevel VERBOSE\n");
    client(port_);
    const std::string shell = bashOverDash ? std::filesystem::canonical("/bin/sh").string() : "";
    std::filesystem::remove(dir_ / "sshd.log");
    sshd_ = Spawn::start(ctx_.get_executor(),
                         {"/usr/bin/unshare",
                          {"--mount", "--propagation", "private", "--", "/bin/sh", "-c", kNamespaceScript, "sh",
                           remoteHome.string(), shell, d + "/sshd_config", std::to_string(port_), d + "/sshd.log"},
                          {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}},
                          std::nullopt,
                          std::nullopt});
    const std::string listening = "Server listening on 127.0.0.1 port " + std::to_string(port_);
    runUntil(ctx_, [&] {
      return readFile(dir_ / "sshd.log").find(listening) != std::string::npos || processGone(sshd_->pid());
    });
    if (readFile(dir_ / "sshd.log").find(listening) != std::string::npos) return true;
    stop();
    return false;
  }

  asio::io_context& ctx_;
  std::shared_ptr<Spawn> sshd_;
  int port_ = 0;
};

}  // namespace kelvo::testing
