/*
 * Sends requests through an Egress gate to an HTTP server on loopback and checks what passes, what
 * is thrown and what is recorded. Tests put hosts on the list with allow(), call send() or the
 * awaitable data(), then compare the response or exception with gate.log() and server.received().
 * A refusal surfaces as Egress::Failure, a failed attempt as Egress::TransportError. The fixture
 * is rebuilt for each test, so log sizes and request counts start from zero.
 */
#include "KelvoCore/egress.h"

#include <gtest/gtest.h>

#include "KelvoCore/json.h"
#include "testing/loopback_http.h"

namespace kelvo {
namespace {

using testing::HTTPExchange;
using testing::HTTPReply;
using testing::LoopbackHTTPServer;

// Matches the whole target, so "/echo?x=1" falls through to the last reply. That one returns the
// request body, or "hello" when the body is empty. The port is needed for the absolute Location
// that points back to this server.
HTTPReply route(const HTTPExchange& ex, uint16_t port) {
  if (ex.target == "/hop") return {302, {{"Location", "http://127.0.0.1:" + std::to_string(port) + "/landed"}}, "moved"};
  if (ex.target == "/cookie") return {200, {{"Set-Cookie", "session=abc; Path=/"}}, "set"};
  if (ex.target == "/broken") return {500, {}, "oops"};
  return {200, {{"X-Echo-Method", ex.method}}, ex.body.empty() ? "hello" : ex.body};
}

class EgressTest : public ::testing::Test {
 protected:
  // Declared before the gate, which is constructed from it and sees its later advances.
  async::ManualClock clock;
  Egress gate{clock};
  // The port is read when a request arrives, not while the server is still being constructed.
  LoopbackHTTPServer server{[this](const HTTPExchange& ex) { return route(ex, server.port()); }};

  HTTPRequest get(const std::string& url) {
    HTTPRequest r;
    r.url = url;
    r.timeout = 20;
    return r;
  }
  std::string port() const { return std::to_string(server.port()); }
};

TEST_F(EgressTest, AllowListIsLowerCasedSortedAndRevocable) {
  gate.allow({"LocalHost", "api.Example.com", "b.test"});
  // Revoking an unlisted name does nothing, and "B.TEST" removes "b.test" because case is ignored.
  gate.revoke({"not-there.test", "B.TEST"});
  EXPECT_EQ(gate.allowed(), (std::vector<std::string>{"api.example.com", "localhost"}));
  EXPECT_EQ(gate.send(get("http://LOCALHOST:" + port() + "/"), "probe").body, "hello");
}

TEST_F(EgressTest, RefusesWhatTheRulesDoNotAllowAndSendsNothing) {
  gate.allow({"example.com", "127.0.0.2", "127.0.0.1"});
  struct Case {
    std::optional<std::string> url;
    std::string loggedHost;
  };
  const Case cases[] = {
      {std::nullopt, ""},                                 // no URL at all
      {"http://example.com/", "example.com"},             // allowed, but plain http off loopback
      {"https://api.example.com/", "api.example.com"},    // a subdomain is another host
      {"https://example.com@evil.test/", "evil.test"},    // user-info does not make the host
      {"ftp://example.com/", "example.com"},              // neither https nor http
      {"example.com/path", ""},                           // no scheme, no host
      {"http://127.0.0.2:" + port() + "/", "127.0.0.2"},  // loopback means the three names only
      {"https://evil.test/", "evil.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.value_or("(no URL)"));
    HTTPRequest r;
    // Built by hand because get() takes a string and could not leave the URL unset.
    r.url = c.url;
    try {
      gate.send(r, "check");
      // Unlike FAIL(), this does not return from the test, so the remaining cases still run.
      ADD_FAILURE() << "sent";
    } catch (const Egress::Failure& f) {
      EXPECT_EQ(f.kind(), Egress::Failure::Kind::notAllowed);
      EXPECT_EQ(f.host(), c.loggedHost);
    }
    auto last = gate.log().back();
    EXPECT_EQ(last.host, c.loggedHost);
    EXPECT_FALSE(last.allowed);
  }
  // One record per case: a refused send is logged, and logged once.
  EXPECT_EQ(gate.log().size(), std::size(cases));
  EXPECT_TRUE(server.received().empty());
}

TEST_F(EgressTest, RevokedHostIsRefusedWithItsNameInTheSentence) {
  gate.allow({"127.0.0.1"});
  EXPECT_EQ(gate.send(get(server.url("/")), "first").status, 200);
  gate.revoke({"127.0.0.1"});
  try {
    gate.send(get(server.url("/")), "second");
    FAIL() << "sent after revoke";
  } catch (const Egress::Failure& f) {
    EXPECT_STREQ(f.what(), "127.0.0.1 is not on Orvane's allowlist");
  }
  EXPECT_EQ(server.received().size(), 1u);
  auto log = gate.log();
  ASSERT_EQ(log.size(), 2u);
  // Nothing advances the manual clock in this test, so clock.now() still equals both stamps and
  // whole records can be compared.
  EXPECT_EQ(log[0], (Egress::Record{"127.0.0.1", "first", clock.now(), true}));
  EXPECT_EQ(log[1], (Egress::Record{"127.0.0.1", "second", clock.now(), false}));
}

TEST_F(EgressTest, RedirectReachesTheCallerAndIsNotFollowed) {
  gate.allow({"127.0.0.1"});
  auto response = gate.send(get(server.url("/hop")), "redirect");
  EXPECT_EQ(response.status, 302);
  // route() writes "Location" and the lookup asks for "location", so header names must match
  // without regard to case.
  EXPECT_EQ(response.header("location"), server.url("/landed"));
  EXPECT_EQ(response.body, "moved");
  auto seen = server.received();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/hop");
}

TEST_F(EgressTest, StatusIsNotJudgedAndNoCookieIsKept) {
  gate.allow({"127.0.0.1"});
  EXPECT_EQ(gate.send(get(server.url("/broken")), "s").status, 500);
  EXPECT_EQ(gate.send(get(server.url("/cookie")), "s").header("Set-Cookie"), "session=abc; Path=/");
  // Must come after /cookie: a kept cookie would show up on this request.
  gate.send(get(server.url("/")), "s");
  for (const auto& ex : server.received()) EXPECT_FALSE(ex.hasHeader("Cookie")) << ex.target;
}

TEST_F(EgressTest, MethodHeadersAndBodyGoOutAsGiven) {
  gate.allow({"localhost"});
  HTTPRequest r = get("http://localhost:" + port() + "/echo?x=1");
  r.method = "POST";
  r.headers = {{"Content-Type", "application/json"}, {"X-Purpose", "usage"}};
  r.body = R"({"a":1})";
  auto response = gate.send(r, "post");
  EXPECT_EQ(response.body, r.body);
  EXPECT_EQ(response.header("X-Echo-Method"), "POST");
  auto seen = server.received().at(0);
  EXPECT_EQ(seen.target, "/echo?x=1");
  EXPECT_TRUE(seen.hasHeader("X-Purpose"));

  // The line break in the value would start a second header line. That is a bad argument, not a
  // refusal by the list, hence the different exception type.
  r.headers = {{"X-Evil", "a\r\nHost: elsewhere"}};
  EXPECT_THROW(gate.send(r, "injected"), std::invalid_argument);
}

TEST_F(EgressTest, TransportFailuresAreThrownAfterTheAttemptIsLogged) {
  // The IPv6 address is listed and logged without the brackets its URL needs.
  gate.allow({"127.0.0.1", "::1"});
  // https to a plain-text server: the TLS handshake fails.
  EXPECT_THROW(gate.send(get("https://127.0.0.1:" + port() + "/"), "tls"), Egress::TransportError);
  HTTPRequest big = get(server.url("/echo"));
  big.method = "PUT";
  big.body = std::string(2048, 'x');
  // The server echoes 2048 bytes, twice what this limit admits.
  big.maxBytes = 1024;
  EXPECT_THROW(gate.send(big, "too large"), Egress::TransportError);
  // Nothing listens on the IPv6 loopback at this port; the name is still loopback.
  EXPECT_THROW(gate.send(get("http://[::1]:" + port() + "/"), "v6"), Egress::TransportError);
  auto log = gate.log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2].host, "::1");
  // The flag records the gate's decision, not the outcome: it is true here although each send
  // threw.
  for (const auto& rec : log) EXPECT_TRUE(rec.allowed);
}

TEST_F(EgressTest, LogKeepsTheNewestFiveHundredInOrder) {
  // Runs 501 times, p0 to p500, one more than the log holds, so p0 drops out and p1 becomes the
  // oldest.
  for (int i = 0; i <= 500; ++i) {
    clock.advance(std::chrono::seconds(1));
    EXPECT_THROW(gate.send(get("https://nowhere.test/"), "p" + std::to_string(i)), Egress::Failure);
  }
  auto log = gate.log();
  ASSERT_EQ(log.size(), 500u);
  EXPECT_EQ(log.front().purpose, "p1");
  EXPECT_EQ(log.back().purpose, "p500");
  EXPECT_LT(log.front().at, log.back().at);
}

TEST_F(EgressTest, AwaitedRequestResumesOnTheCallersExecutor) {
  gate.allow({"127.0.0.1"});
  asio::io_context ctx;
  auto [status, onCaller, refused] = async::runUntilDone(ctx, [&]() -> async::awaitable<std::tuple<long, bool, bool>> {
    HTTPRequest local = get(server.url("/"));
    auto response = co_await gate.data(std::move(local), "awaited");
    // Read after the co_await, so it tells where the coroutine resumed, not where it began.
    bool here = ctx.get_executor().running_in_this_thread();
    bool threw = false;
    try {
      HTTPRequest nowhere = get("https://nowhere.test/");
      co_await gate.data(std::move(nowhere), "awaited");
    } catch (const Egress::Failure&) {
      threw = true;
    }
    co_return std::tuple{response.status, here, threw};
  });
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(onCaller);
  EXPECT_TRUE(refused);
}

TEST(EgressRecord, CodesItsFourKeysInOrderAndRoundTrips) {
  // The half second is exact in binary, so the time survives the trip through text without
  // rounding.
  Egress::Record r{"api.example.com", "usage", 1700000000.5, true};
  EXPECT_EQ(json::encode(r), R"({"host":"api.example.com","purpose":"usage","at":1700000000.5,"allowed":true})");
  EXPECT_EQ(json::decode<Egress::Record>(json::encode(r)), r);
}

}  // namespace
}  // namespace kelvo
