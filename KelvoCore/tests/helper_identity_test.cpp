#include "KelvoCore/helper_identity.h"

#include <gtest/gtest.h>

#include "KelvoCore/json.h"

namespace kelvo {
namespace {

TEST(HelperIdentity, CodesItsThreeKeysStrictly) {
  HelperIdentity id{"1.2.1", "/usr/lib/orvane/kelvod", 4242};
  EXPECT_EQ(json::encode(id), R"({"version":"1.2.1","executable":"/usr/lib/orvane/kelvod","pid":4242})");
  EXPECT_EQ(json::decode<HelperIdentity>(R"({"pid":4242,"executable":"/usr/lib/orvane/kelvod","version":"1.2.1","x":1})"), id);
  for (const char* bad : {R"({"version":"1.2.1","executable":""})", R"({"version":"1.2.1","executable":"","pid":4294967296})",
                          R"({"version":"1.2.1","executable":null,"pid":1})"})
    EXPECT_THROW(json::decode<HelperIdentity>(bad), json::DecodeError) << bad;
  EXPECT_NE(std::hash<HelperIdentity>{}(id), std::hash<HelperIdentity>{}(HelperIdentity{"1.2.1", "", 4242}));
}

}  // namespace
}  // namespace kelvo
