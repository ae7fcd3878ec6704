#include "KelvoCore/plans.h"

namespace kelvo {

namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

size_t mix(size_t seed, size_t value) { return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); }

size_t hashBilling(const Billing& billing) {
  const size_t payload =
      std::visit(Overloaded{[](const BillingPlan& c) { return std::hash<PlanID>{}(c._0); },
                            [](const BillingAPIKey& c) { return std::hash<Provider>{}(c._0); },
                            [](const BillingLocal&) { return size_t{0}; }},
                 billing);
  return mix(billing.index(), payload);
}

// Only a strictly larger one replaces the choice: the first of equals wins.
const UsageWindow* highest(const std::vector<UsageWindow>& windows) {
  const UsageWindow* best = nullptr;
  for (const auto& w : windows)
    if (!best || w.utilization > best->utilization) best = &w;
  return best;
}

bool isLive(const UsageWindow& window, double now) { return !window.resetsAt || *window.resetsAt > now; }

// One shared instance per plan, made on first use.
template <Provider P>
const PlanID& planConstant(const char* name) {
  static const PlanID id{P, name};
  return id;
}

}  // namespace

const PlanID& PlanID::claude() { return planConstant<Provider::anthropic>("Claude plan"); }
const PlanID& PlanID::chatgpt() { return planConstant<Provider::openai>("ChatGPT plan"); }
const PlanID& PlanID::cursor() { return planConstant<Provider::cursor>("Cursor plan"); }
const PlanID& PlanID::copilot() { return planConstant<Provider::github>("Copilot plan"); }
const PlanID& PlanID::grok() { return planConstant<Provider::xai>("Grok plan"); }
const PlanID& PlanID::ombrel() { return planConstant<Provider::ombrel>("Ombrel plan"); }

std::string label(const Billing& billing) {
  return std::visit(
      Overloaded{[](const BillingPlan& c) { return c._0.name; },
                 [](const BillingAPIKey& c) { return std::string(displayName(c._0)) + " API key"; },
                 [](const BillingLocal&) { return std::string("on this computer"); }},
      billing);
}

bool isPaidPerToken(const Billing& billing) { return std::holds_alternative<BillingAPIKey>(billing); }

const ModelSpec* Candidate::spec() const { return ModelCatalog::spec(model); }

Tier Candidate::tier() const {
  const ModelSpec* row = spec();
  return row ? row->tier : Tier::standard;
}

std::string Candidate::description() const {
  std::string out(shortName(harness));
  out += kMiddleDot;
  out += ModelCatalog::displayName(model);
  out += kMiddleDot;
  out += rowOf(effort).name;
  return out;
}

double PlanUsage::peak() const {
  const UsageWindow* top = highest(windows);
  return top ? top->utilization : 0;
}

std::optional<UsageWindow> PlanUsage::binding() const {
  const UsageWindow* top = highest(windows);
  return top ? std::optional(*top) : std::nullopt;
}

bool PlanUsage::atCap(double threshold, double now) const {
  if (overage == Overage::inUse) return true;
  bool anyLive = false;
  for (const auto& w : windows) {
    if (!isLive(w, now)) continue;
    anyLive = true;
    if (w.utilization >= threshold) return true;
  }
  return limited && anyLive;
}

}  // namespace kelvo

size_t std::hash<kelvo::PlanID>::operator()(const kelvo::PlanID& p) const noexcept {
  return kelvo::mix(std::hash<kelvo::Provider>{}(p.provider), std::hash<std::string>{}(p.name));
}

size_t std::hash<kelvo::Candidate>::operator()(const kelvo::Candidate& c) const noexcept {
  size_t h = std::hash<kelvo::Harness>{}(c.harness);
  h = kelvo::mix(h, std::hash<kelvo::ModelID>{}(c.model));
  h = kelvo::mix(h, std::hash<kelvo::Effort>{}(c.effort));
  return kelvo::mix(h, kelvo::hashBilling(c.billing));
}
