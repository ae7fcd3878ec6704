#pragma once
// Tests that need a real component (a keyring, a loopback-only network
// namespace, an sshd, an agent tool from npm) live in a labelled test binary
// and call KELVO_REQUIRE_COMPONENT first. The test command provides the
// component; when it is missing a CI run (CI=true) fails, a developer's run
// skips with the reason. Never a silent pass.
#include <string>

#include <gtest/gtest.h>

namespace kelvo::testing {

bool inCI();

// Path of a file under the repository, for fixtures.
std::string sourcePath(const std::string& relative);
// Path of a file under testing/fixtures/shared (recorded output of the real tools).
std::string sharedPath(const std::string& relative);

}  // namespace kelvo::testing

#define KELVO_REQUIRE_COMPONENT(name, available, why)                                  \
  do {                                                                                 \
    if (!(available)) {                                                                \
      if (::kelvo::testing::inCI()) {                                                  \
        FAIL() << "component " << (name) << " is missing in CI: " << (why);             \
      } else {                                                                         \
        GTEST_SKIP() << "component " << (name) << " is missing: " << (why);             \
      }                                                                                \
    }                                                                                  \
  } while (false)
