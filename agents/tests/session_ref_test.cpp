#include "agents/session_ref.h"

#include <gtest/gtest.h>

#include "agents/turn_contract.h"

namespace kelvo {
namespace {

TEST(SessionRef, OnlyPlainReferencesPass) {
  const std::pair<std::string, bool> cases[] = {
      {"5f0c2a9e-7d1b-4c3e-9a8f-0b1c2d3e4f50", true},
      {"thread_01:a.b-c", true},
      {"A9", true},
      {"", false},
      {"-r", false},
      {"--resume", false},
      {"a b", false},
      {"a;b", false},
      {"$(id)", false},
      {"a'b", false},
      {"a/b", false},
      {"a\nb", false},
      {"caf\u00E9", false},
  };
  for (const auto& [ref, safe] : cases) EXPECT_EQ(SessionRef::isSafe(ref), safe) << ref;
}

TEST(SessionRef, CheckedRefusesAnUnsafeReference) {
  EXPECT_EQ(SessionRef::checked(std::nullopt), std::nullopt);
  EXPECT_EQ(SessionRef::checked(std::string("abc")), "abc");
  EXPECT_THROW(SessionRef::checked(std::string("-x")), AdapterError);
}

}  // namespace
}  // namespace kelvo
