#pragma once
// A model connected to a daemon played by the test, with time on a manual
// clock: the route preview's pause and the hand-off move only when a test
// advances it.
#include <memory>

#include <gtest/gtest.h>

#include "Orvane/tests/support/model_services.h"
#include "testing/fake_daemon.h"

namespace orvane::testing {

class ConnectedModel : public ::testing::Test, public ModelServices<> {
 protected:
  ConnectedModel() {
    AppModel::Services services = modelServices(kelvo::Paths{dir / "root", dir / "home"});
    services.makeSupervision = [] { return std::make_unique<NoSupervision>(); };
    services.frontProbe = [this](const kelvo::Paths&, double) { return [this] { return front; }; };
    std::filesystem::create_directories(dir / "root");
    daemon = std::make_unique<kelvo::testing::FakeDaemon>((dir / "root/kelvod.sock").string());
    model = std::make_unique<AppModel>(std::move(services));
    EXPECT_TRUE(startConnected(*model));
  }

  template <class Case>
  std::vector<Case> seen() const { return requestsOf<Case>(*daemon); }
  // Every request but the subscription, by case name.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& r : daemon->requests())
      if (!std::holds_alternative<kelvo::RequestSubscribe>(r)) out.emplace_back(kelvo::caseName(r));
    return out;
  }

  kelvo::FrontContext front;
  std::unique_ptr<kelvo::testing::FakeDaemon> daemon;
  std::unique_ptr<AppModel> model;
};

}  // namespace orvane::testing
