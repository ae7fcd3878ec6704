#pragma once
// The boot-clock timerfds this process holds, as the kernel describes them
// in /proc/self/fdinfo: how a test sees that a sleep counts suspend without
// suspending the machine. Asio's reactor keeps a monotonic timerfd of its
// own; only CLOCK_BOOTTIME ones are listed.
#include <time.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kelvo::testing {

struct BootTimerfd {
  bool absolute = false;  // armed with TFD_TIMER_ABSTIME
  double remaining = 0;   // seconds until it fires; 0 when disarmed
};

inline std::vector<BootTimerfd> bootTimerfds() {
  namespace fs = std::filesystem;
  std::vector<BootTimerfd> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    if (fs::read_symlink(entry.path(), ec).string() != "anon_inode:[timerfd]") continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    int clockid = -1;
    BootTimerfd timer;
    for (std::string line; std::getline(info, line);) {
      std::istringstream fields(line);
      std::string key;
      fields >> key;
      if (key == "clockid:") fields >> clockid;
      if (key == "settime") {  // "settime flags: 01"
        std::string word, flags;
        fields >> word >> flags;
        timer.absolute = !flags.empty() && (std::stoi(flags, nullptr, 8) & 1) != 0;
      }
      if (key == "it_value:") {  // "it_value: (3599, 999862113)"
        long long sec = 0, nsec = 0;
        char open = 0, comma = 0;
        fields >> open >> sec >> comma >> nsec;
        timer.remaining = static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
      }
    }
    if (clockid == CLOCK_BOOTTIME) found.push_back(timer);
  }
  return found;
}

}  // namespace kelvo::testing
