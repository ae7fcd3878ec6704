// What the protocol layer adds to a round trip: `hello` through DaemonClient
// to the daemon's own fleet served by serveConnection (frame coding, door,
// id matching), against a raw line ping-pong over the same kind of socket.
// helloRoundTrip alternates the two, one each per iteration, so both see
// the same load; p50 and p99 are counters, with their ratios to the raw
// ones ("p50_vs_raw", "p99_vs_raw"). Goal: p50 at most 2 times and p99 at
// most 3 times the raw ping-pong's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "KelvoCore/daemon_client.h"
#include "KelvoCore/line_transport.h"
#include "KelvoCore/protocol_server.h"
#include "KelvoDaemon/fleet.h"

namespace {

using kelvo::LineConnection;
using kelvo::LineServer;
using kelvo::async::awaitable;
using Clock = std::chrono::steady_clock;
using Serve = std::function<awaitable<void>(std::shared_ptr<LineConnection>)>;

// The daemon side: its own io_context on its own thread.
class BenchDaemon {
 public:
  explicit BenchDaemon(Serve serve) : serve_(std::move(serve)) { open(); }
  // Serves a fleet of its own over an empty data root, as kelvod does.
  BenchDaemon() {
    const kelvo::Paths paths{folder_ + "/data", folder_ + "/home"};
    std::filesystem::create_directories(paths.home);
    kelvo::LaunchEnvironment env;
    env.paths = paths;
    env.base = {{"HOME", paths.home.string()}, {"PATH", "/usr/bin:/bin"}};
    fleet_ = std::make_unique<kelvo::Fleet>(ctx_.get_executor(),
                                            kelvo::Fleet::Options{paths, std::move(env), nullptr, std::nullopt, {}});
    serve_ = [this](std::shared_ptr<LineConnection> conn) { return kelvo::serveConnection(conn, *fleet_); };
    open();
  }
  ~BenchDaemon() {
    server_->close();
    work_.reset();
    ctx_.stop();
    thread_.join();
    server_.reset();
    fleet_.reset();
    std::filesystem::remove_all(folder_);
  }
  std::string path() const { return server_->path(); }

 private:
  static std::string temporaryFolder() {
    char tmpl[] = "/tmp/kelvo-bench-XXXXXX";
    return ::mkdtemp(tmpl);
  }

  void open() {
    server_ = std::make_unique<LineServer>(ctx_.get_executor(), folder_ + "/kelvod.sock");
    asio::co_spawn(ctx_, acceptAll(), asio::detached);
    thread_ = std::thread([this] { ctx_.run(); });
  }

  awaitable<void> acceptAll() {
    for (;;) {
      auto conn = co_await server_->accept();
      if (!conn) break;
      asio::co_spawn(ctx_, serve_(conn), asio::detached);
    }
  }

  Serve serve_;
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ctx_);
  std::string folder_ = temporaryFolder();
  std::unique_ptr<kelvo::Fleet> fleet_;
  std::unique_ptr<LineServer> server_;
  std::thread thread_;
};

awaitable<void> echo(std::shared_ptr<LineConnection> conn) {
  try {
    for (;;) {
      auto line = co_await conn->readLine();
      if (!line) break;
      co_await conn->send(std::move(*line));
    }
  } catch (const std::exception&) {
  }
}

double percentile(std::vector<double>& samples, double p) {
  if (samples.empty()) return 0;
  auto at = samples.begin() + static_cast<std::ptrdiff_t>(p * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), at, samples.end());
  return *at;
}

void report(benchmark::State& state, std::vector<double>& micros) {
  state.counters["p50_us"] = percentile(micros, 0.50);
  state.counters["p99_us"] = percentile(micros, 0.99);
}

void helloRoundTrip(benchmark::State& state) {
  BenchDaemon daemon;
  BenchDaemon echoing(echo);
  asio::io_context ctx;
  std::vector<double> micros, raw;
  {
    kelvo::DaemonClient client(ctx.get_executor(), daemon.path());
    auto conn = kelvo::LineClient::connect(ctx.get_executor(), echoing.path());
    const kelvo::Request hello = kelvo::RequestHello{"app", "1.2.1"};
    const std::string line = R"({"id":1,"request":{"hello":{"client":"app","version":"1.2.1"}}})";
    kelvo::async::runUntilDone(ctx, [&]() -> awaitable<void> {
      for (auto _ : state) {
        auto start = Clock::now();
        auto reply = co_await client.request(hello);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        benchmark::DoNotOptimize(reply);
        start = Clock::now();
        co_await conn->send(line);
        auto back = co_await conn->readLine();
        raw.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        benchmark::DoNotOptimize(back);
      }
    });
    conn->close();
  }
  report(state, micros);
  const double rawP50 = percentile(raw, 0.50), rawP99 = percentile(raw, 0.99);
  state.counters["raw_p50_us"] = rawP50;
  state.counters["raw_p99_us"] = rawP99;
  state.counters["p50_vs_raw"] = state.counters["p50_us"] / rawP50;
  state.counters["p99_vs_raw"] = state.counters["p99_us"] / rawP99;
  ctx.restart();
  ctx.run();  // lets the client's reader see the end before the context goes
}
BENCHMARK(helloRoundTrip)->UseRealTime()->Iterations(100000);

// The same socket type and sizes: a hello frame out, a reply frame's worth back.
void rawPingPong(benchmark::State& state) {
  BenchDaemon daemon(echo);
  asio::io_context ctx;
  auto conn = kelvo::LineClient::connect(ctx.get_executor(), daemon.path());
  const std::string line = R"({"id":1,"request":{"hello":{"client":"app","version":"1.2.1"}}})";
  std::vector<double> micros;
  kelvo::async::runUntilDone(ctx, [&]() -> awaitable<void> {
    for (auto _ : state) {
      auto start = Clock::now();
      co_await conn->send(line);
      auto back = co_await conn->readLine();
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      benchmark::DoNotOptimize(back);
    }
  });
  conn->close();
  report(state, micros);
  conn.reset();
  ctx.restart();
  ctx.run();
}
BENCHMARK(rawPingPong)->UseRealTime();

}  // namespace
