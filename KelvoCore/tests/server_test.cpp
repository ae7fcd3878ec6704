#include "KelvoCore/server.h"

#include <gtest/gtest.h>

#include "KelvoCore/json.h"

namespace kelvo {
namespace {

TEST(Server, ValidName) {
  const std::pair<std::string, bool> cases[] = {
      {"box", true},          {"-edge-", true},      {"b0x-2", true},   {"", false},
      {"Box", false},         {"my_box", false},     {"b\u00F6x", false}, {"a b", false},
      {std::string(32, 'a'), true}, {std::string(33, 'a'), false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(Server::validName(name), valid) << name;
}

TEST(Server, ValidHost) {
  const std::pair<std::string, bool> cases[] = {
      {"me@build.example.org", true}, {"10.0.0.7", true},    {"Under_Score-1", true},
      {"-oProxyCommand=x", false},    {"", false},           {"b\u00FCro.lan", false},
      {"my host", false},             {"host:22", false},    {"a;b", false},
      {std::string(253, 'h'), true},  {std::string(254, 'h'), false},
  };
  for (const auto& [host, valid] : cases) EXPECT_EQ(Server::validHost(host), valid) << host;
}

TEST(Server, ValidFolder) {
  const std::pair<std::string, bool> cases[] = {
      {"~", true},
      {"/srv/My Projects/app", true},
      {"~/\u00E9t\u00E9", true},
      {"", false},
      {"a\tb", false},
      {"a\nb", false},
      {"a\u0085b", false},
      {"a\x7F", false},
      {std::string(1024, 'f'), true},
      {std::string(1025, 'f'), false},
      // 1024 characters of two bytes each: the limit counts characters.
      [] {
        std::string s;
        for (int i = 0; i < 1024; ++i) s += "\u00E9";
        return std::pair<std::string, bool>{s, true};
      }(),
      // 1025 characters, each an e with a combining accent (three bytes).
      [] {
        std::string s;
        for (int i = 0; i < 1025; ++i) s += "e\u0301";
        return std::pair<std::string, bool>{s, false};
      }(),
  };
  for (const auto& [folder, valid] : cases) EXPECT_EQ(Server::validFolder(folder), valid) << folder.substr(0, 20);
}

TEST(Server, DefaultName) {
  const std::pair<std::string, std::string> cases[] = {
      {"me@Build-Box.example.org", "build-box"},
      {"10.1.2.3", "10"},
      {"deploy@", "deploy"},
      {"@@", ""},
      {"Dev.internal", "dev"},
      {"..x..", "x"},
      {"a@b@Third", "third"},
      {"under_score+plus", "underscoreplus"},
      {"\u00C9cole.fr", "\u00E9cole"},
      {"e\u0301t\u00E9", "e\u0301t\u00E9"},
      {std::string(40, 'K'), std::string(32, 'k')},
  };
  for (const auto& [host, name] : cases) EXPECT_EQ(Server::defaultName(host), name) << host;

  const auto s = Server::forHost("me@Box.lan", "~/src");
  EXPECT_EQ(s, (Server{"box", "me@Box.lan", "~/src"}));
  EXPECT_TRUE(s.isValid());
  EXPECT_FALSE((Server{"box", "-box", "~"}).isValid());
}

TEST(Server, Split) {
  const std::vector<Server> servers = {{"box", "first", "~"}, {"gpu", "gpu.lan", "/w"}, {"box", "second", "~"}};
  struct Case {
    std::string text;
    std::optional<std::string> host;  // none: no split
    std::string rest;
  };
  const Case cases[] = {
      {"@Box fix it", "first", "fix it"},
      {"@box", "first", ""},
      {"@gpu\n  train the model \n", "gpu.lan", "train the model"},
      {"@gpu\ttrain", "gpu.lan", "train"},
      {"@box\u00A0fix", "first", "fix"},
      {"@nobox fix", std::nullopt, ""},
      {"fix @box", std::nullopt, ""},
      {" @box fix", std::nullopt, ""},
      {"@", std::nullopt, ""},
      {"@ box", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto split = Server::split(c.text, servers);
    ASSERT_EQ(split.has_value(), c.host.has_value()) << c.text;
    if (!split) continue;
    EXPECT_EQ(split->first.host, *c.host) << c.text;
    EXPECT_EQ(split->second, c.rest) << c.text;
  }
  EXPECT_FALSE(Server::split("@box fix", {}));
}

TEST(Server, CodingNeedsAllThreeKeys) {
  const Server s{"box", "me@box", "~/a b"};
  EXPECT_EQ(json::encode(s), R"({"name":"box","host":"me@box","folder":"~/a b"})");
  EXPECT_EQ(json::decode<Server>(json::encode(s)), s);
  EXPECT_THROW(json::decode<Server>(R"({"name":"box","host":"me@box"})"), json::DecodeError);
}

}  // namespace
}  // namespace kelvo
