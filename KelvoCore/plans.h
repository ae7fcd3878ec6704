#pragma once
// How a turn is paid and how close a subscription plan is to its limit.
// A `Candidate` is one runnable choice (tool, model, effort, payment); the
// router makes them, agents and decisions keep them. `PlanUsage` is the last
// quota snapshot an agent tool reported; `atCap` is what the router asks
// before it sends work to a plan. Times are seconds since 1970.
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "KelvoCore/fields.h"
#include "KelvoCore/model_catalog.h"
#include "KelvoCore/provider.h"
#include "KelvoCore/typed_id.h"

namespace kelvo {

struct PlanID {
  Provider provider = Provider::anthropic;  // plan usage is looked up by it
  std::string name;                         // shown to the user

  // The plans the tools report; google, openrouter and ollama have none.
  static const PlanID& claude();
  static const PlanID& chatgpt();
  static const PlanID& cursor();
  static const PlanID& copilot();
  static const PlanID& grok();
  static const PlanID& ombrel();

  static constexpr auto fields() { return std::tuple{field("provider", &PlanID::provider), field("name", &PlanID::name)}; }
  friend bool operator==(const PlanID&, const PlanID&) = default;
};

struct BillingPlan {
  PlanID _0;
  static constexpr auto fields() { return std::tuple{field("_0", &BillingPlan::_0)}; }
  friend bool operator==(const BillingPlan&, const BillingPlan&) = default;
};
struct BillingAPIKey {
  Provider _0 = Provider::anthropic;
  static constexpr auto fields() { return std::tuple{field("_0", &BillingAPIKey::_0)}; }
  friend bool operator==(const BillingAPIKey&, const BillingAPIKey&) = default;
};
struct BillingLocal {
  static constexpr auto fields() { return std::tuple{}; }
  friend bool operator==(const BillingLocal&, const BillingLocal&) = default;
};
using Billing = std::variant<BillingPlan, BillingAPIKey, BillingLocal>;
constexpr std::array<std::string_view, 3> caseNames(Tag<Billing>) { return {"plan", "apiKey", "local"}; }

// The plan's name, "<provider> API key", or "on this computer".
std::string label(const Billing& billing);
bool isPaidPerToken(const Billing& billing);

// Separates the parts of a candidate's description and a choice's label.
inline constexpr std::string_view kMiddleDot = " \u00B7 ";

struct Candidate {
  Harness harness = Harness::claudeCode;
  ModelID model;
  Effort effort = Effort::medium;
  Billing billing;

  // The catalog row, through its "/" and prefix fallbacks; null when unknown.
  const ModelSpec* spec() const;
  // An unknown model counts as standard.
  Tier tier() const;
  // "Claude · Sonnet 5.5 · high": what the routing trace and receipts show.
  std::string description() const;

  static constexpr auto fields() {
    return std::tuple{field("harness", &Candidate::harness), field("model", &Candidate::model),
                      field("effort", &Candidate::effort), field("billing", &Candidate::billing)};
  }
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

enum class Overage { rejected, allowed, inUse, unknown };
inline constexpr EnumName<Overage> kOverageNames[] = {
    {Overage::rejected, "rejected"}, {Overage::allowed, "allowed"}, {Overage::inUse, "in-use"}, {Overage::unknown, "unknown"}};
constexpr auto enumNames(Overage) { return std::span(kOverageNames); }

struct UsageWindow {
  std::string name;
  double utilization = 0;           // 1.0 is the whole quota
  std::optional<double> resetsAt;   // absent: the provider did not say, so it never resets

  static constexpr auto fields() {
    return std::tuple{field("name", &UsageWindow::name), field("utilization", &UsageWindow::utilization),
                      field("resetsAt", &UsageWindow::resetsAt)};
  }
  friend bool operator==(const UsageWindow&, const UsageWindow&) = default;
};

struct PlanUsage {
  PlanID plan;
  std::vector<UsageWindow> windows;  // in the order the tool reported them
  Overage overage = Overage::unknown;
  bool limited = false;  // the provider says the plan refuses work now
  double observedAt = 0;

  // The largest utilization, expired windows included; 0 without windows.
  double peak() const;
  // The first window of the largest utilization; none without windows.
  std::optional<UsageWindow> binding() const;
  // Overage in use; or limited with a live window; or a live window at or
  // above the threshold. A window whose reset time is not after `now` has
  // reset and never counts.
  bool atCap(double threshold, double now) const;

  static constexpr auto fields() {
    return std::tuple{field("plan", &PlanUsage::plan), field("windows", &PlanUsage::windows),
                      field("overage", &PlanUsage::overage), field("limited", &PlanUsage::limited),
                      field("observedAt", &PlanUsage::observedAt)};
  }
  friend bool operator==(const PlanUsage&, const PlanUsage&) = default;
};

}  // namespace kelvo

template <>
struct std::hash<kelvo::PlanID> {
  size_t operator()(const kelvo::PlanID& p) const noexcept;
};
template <>
struct std::hash<kelvo::Candidate> {
  size_t operator()(const kelvo::Candidate& c) const noexcept;
};
