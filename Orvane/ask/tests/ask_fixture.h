#pragma once
// A model connected to a daemon played by the test, with time on a manual
// clock: the route preview's pause and the hand-off move only when a test
// advances it.
#include <QTest>

#include <memory>

#include <gtest/gtest.h>

#include "Orvane/announcer.h"
#include "Orvane/app_model.h"
#include "Orvane/engine.h"
#include "Orvane/supervision.h"
#include "Orvane/user_defaults.h"
#include "testing/fake_daemon.h"
#include "testing/temp_dir.h"

namespace orvane::testing {

inline bool waitUntil(const std::function<bool()>& done, int limitMs = 30000) { return QTest::qWaitFor(done, limitMs); }

class NoSupervision final : public Supervision {
 public:
  Task<kelvo::HelperOutcome> ensure() override { co_return kelvo::HelperOutcome::WhileOpen{}; }
  void openLoginItems() override {}
};

class SilentAnnouncer final : public Announcer {
 public:
  void announce(const QString&) override {}
};

class ConnectedModel : public ::testing::Test {
 protected:
  ConnectedModel() {
    AppModel::Services services;
    services.engine = &engine;
    services.clock = &clock;
    services.announcer = &announcer;
    services.defaults = &defaults;
    services.makeSupervision = [] { return std::make_unique<NoSupervision>(); };
    services.frontProbe = [this](const kelvo::Paths&, double) { return front; };
    services.paths = kelvo::Paths{dir / "root", dir / "home"};
    std::filesystem::create_directories(dir / "root");
    daemon = std::make_unique<kelvo::testing::FakeDaemon>((dir / "root/kelvod.sock").string());
    model = std::make_unique<AppModel>(std::move(services));
    model->start();
    EXPECT_TRUE(waitUntil([&] { return model->connected(); }));
  }

  template <class Case>
  std::vector<Case> seen() const {
    std::vector<Case> out;
    for (const auto& r : daemon->requests())
      if (auto* c = std::get_if<Case>(&r)) out.push_back(*c);
    return out;
  }
  // Every request but the subscription, by case name.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& r : daemon->requests())
      if (!std::holds_alternative<kelvo::RequestSubscribe>(r)) out.emplace_back(kelvo::caseName(r));
    return out;
  }

  kelvo::testing::TempDir dir;
  Engine engine;
  ManualClock clock;
  SilentAnnouncer announcer;
  UserDefaults defaults{QString::fromStdString((dir / "Orvane.conf").string())};
  kelvo::FrontContext front;
  std::unique_ptr<kelvo::testing::FakeDaemon> daemon;
  std::unique_ptr<AppModel> model;
};

}  // namespace orvane::testing
