#pragma once
// Blocking work the fleet hands off (detection, ssh checks, keyring calls,
// journal scans), held back until the test lets it run: a test then sees
// which requests wait for it, that the strand serves others meanwhile, and
// how many jobs a burst of requests made.
#include <functional>
#include <future>
#include <utility>
#include <vector>

#include "KelvoCore/hand_off.h"

namespace kelvo::testing {

struct HeldWork {
  std::vector<std::function<void()>> jobs;

  async::Launcher launcher() {
    return [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
  }
  // Runs the held jobs on the calling thread, in the order they came.
  void release() {
    for (auto& job : std::exchange(jobs, {})) job();
  }
};

template <class T>
bool ready(const std::future<T>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace kelvo::testing
