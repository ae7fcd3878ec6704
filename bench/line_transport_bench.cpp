// Round trips of raw lines over the daemon's socket transport: the client
// sends one line, an echoing server sends it back. Each iteration is one
// round trip; p50 and p99 of the iterations are reported as counters.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "KelvoCore/line_transport.h"

namespace {

using kelvo::LineClient::connect;
using kelvo::LineConnection;
using kelvo::LineServer;
using kelvo::async::awaitable;
using Clock = std::chrono::steady_clock;

// The daemon side: its own io_context on its own thread, echoing every line.
class EchoDaemon {
 public:
  EchoDaemon() {
    char tmpl[] = "/tmp/kelvo-bench-XXXXXX";
    folder_ = ::mkdtemp(tmpl);
    server_ = std::make_unique<LineServer>(ctx_.get_executor(), folder_ + "/kelvod.sock");
    asio::co_spawn(ctx_, serve(), asio::detached);
    thread_ = std::thread([this] { ctx_.run(); });
  }
  ~EchoDaemon() {
    server_->close();
    work_.reset();
    ctx_.stop();
    thread_.join();
    server_.reset();
    std::filesystem::remove_all(folder_);
  }
  std::string path() const { return server_->path(); }

 private:
  awaitable<void> serve() {
    for (;;) {
      auto conn = co_await server_->accept();
      if (!conn) break;
      asio::co_spawn(ctx_, echo(conn), asio::detached);
    }
  }
  static awaitable<void> echo(std::shared_ptr<LineConnection> conn) {
    try {
      for (;;) {
        auto line = co_await conn->readLine();
        if (!line) break;
        co_await conn->send(std::move(*line));
      }
    } catch (const std::exception&) {
    }
  }

  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ctx_);
  std::string folder_;
  std::unique_ptr<LineServer> server_;
  std::thread thread_;
};

double percentile(std::vector<double>& samples, double p) {
  if (samples.empty()) return 0;
  auto at = samples.begin() + static_cast<std::ptrdiff_t>(p * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), at, samples.end());
  return *at;
}

void roundTrips(benchmark::State& state) {
  EchoDaemon daemon;
  asio::io_context ctx;
  auto conn = connect(ctx.get_executor(), daemon.path());
  const std::string line(static_cast<size_t>(state.range(0)), 'p');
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
  state.counters["p50_us"] = percentile(micros, 0.50);
  state.counters["p99_us"] = percentile(micros, 0.99);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
  conn.reset();
  ctx.restart();
  ctx.run();  // lets the connection's close finish before the context goes
}
BENCHMARK(roundTrips)->Arg(4)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024)->UseRealTime();

// Lines pushed one way as fast as the peer reads them (event frames to a
// subscriber): enqueue without waiting, the echo comes back in order.
void pushedLines(benchmark::State& state) {
  EchoDaemon daemon;
  asio::io_context ctx;
  auto conn = connect(ctx.get_executor(), daemon.path());
  const std::string line(static_cast<size_t>(state.range(0)), 'e');
  constexpr int kBatch = 256;
  kelvo::async::runUntilDone(ctx, [&]() -> awaitable<void> {
    for (auto _ : state) {
      for (int i = 0; i < kBatch; ++i) conn->enqueue(line);
      for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(co_await conn->readLine());
    }
  });
  conn->close();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
  conn.reset();
  ctx.restart();
  ctx.run();
}
BENCHMARK(pushedLines)->Arg(200)->Arg(4096)->UseRealTime();

}  // namespace
