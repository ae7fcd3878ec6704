#pragma once
// The built-in catalog of the sixteen models routing can choose, with list
// prices for the Anthropic and OpenAI rows. It is compiled in: no file, no
// download, no user edit. Rows are built once on first use and shared
// read-only, so lookups hand out pointers into the table (never dangling).
// Prices are US dollars per million tokens; a prompt (input + cache read +
// cache write) strictly above a price's long-context threshold is charged
// the long rates for every class, output included.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KelvoCore/fields.h"
#include "KelvoCore/provider.h"
#include "KelvoCore/typed_id.h"

namespace kelvo {

struct TokenUsage {
  int64_t input = 0;
  int64_t output = 0;
  int64_t cacheRead = 0;
  int64_t cacheWrite = 0;

  static const TokenUsage zero;

  constexpr int64_t total() const { return input + output + cacheRead + cacheWrite; }
  friend constexpr TokenUsage operator+(const TokenUsage& a, const TokenUsage& b) {
    return {a.input + b.input, a.output + b.output, a.cacheRead + b.cacheRead, a.cacheWrite + b.cacheWrite};
  }

  static constexpr auto fields() {
    return std::tuple{field("input", &TokenUsage::input), field("output", &TokenUsage::output),
                      field("cacheRead", &TokenUsage::cacheRead), field("cacheWrite", &TokenUsage::cacheWrite)};
  }
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};
inline constexpr TokenUsage TokenUsage::zero{};

struct Price {
  struct Rates {
    double input = 0;
    double output = 0;
    double cacheRead = 0;
    double cacheWrite = 0;

    static constexpr auto fields() {
      return std::tuple{field("input", &Rates::input), field("output", &Rates::output),
                        field("cacheRead", &Rates::cacheRead), field("cacheWrite", &Rates::cacheWrite)};
    }
    friend bool operator==(const Rates&, const Rates&) = default;
  };

  double input = 0;
  double output = 0;
  double cacheRead = 0;
  double cacheWrite = 0;
  std::optional<int64_t> longContextThreshold;
  std::optional<Rates> longRates;  // coded as "long", a C++ keyword
  std::string source;              // the price page, without scheme
  std::string asOf;                // year-month-day

  double cost(const TokenUsage& usage) const;

  static constexpr auto fields() {
    return std::tuple{field("input", &Price::input),
                      field("output", &Price::output),
                      field("cacheRead", &Price::cacheRead),
                      field("cacheWrite", &Price::cacheWrite),
                      field("longContextThreshold", &Price::longContextThreshold),
                      field("long", &Price::longRates),
                      field("source", &Price::source),
                      field("asOf", &Price::asOf)};
  }
  friend bool operator==(const Price&, const Price&) = default;
};

struct ModelSpec {
  ModelID id;
  std::string displayName;
  Provider provider = Provider::anthropic;
  Tier tier = Tier::standard;
  std::vector<Harness> harnesses;
  std::vector<Effort> efforts;  // ascending
  Effort defaultEffort = Effort::medium;
  bool vision = false;
  int64_t contextWindow = 0;
  std::optional<Price> price;

  static constexpr auto fields() {
    return std::tuple{field("id", &ModelSpec::id),
                      field("displayName", &ModelSpec::displayName),
                      field("provider", &ModelSpec::provider),
                      field("tier", &ModelSpec::tier),
                      field("harnesses", &ModelSpec::harnesses),
                      field("efforts", &ModelSpec::efforts),
                      field("defaultEffort", &ModelSpec::defaultEffort),
                      field("vision", &ModelSpec::vision),
                      field("contextWindow", &ModelSpec::contextWindow),
                      field("price", &ModelSpec::price)};
  }
  friend bool operator==(const ModelSpec&, const ModelSpec&) = default;
};

namespace ModelCatalog {

inline constexpr std::string_view asOf = "2026-10-17";

const std::vector<ModelSpec>& all();

// Exact id; else the last "/"-separated piece (a provider-prefixed id); else
// the first row, in catalog order, whose id is a prefix of that piece (a
// dated variant). Null when none.
const ModelSpec* spec(const ModelID& id);

// The row's display name, or the raw id when the catalog has no row.
std::string displayName(const ModelID& id);

// Rows the harness can run, in catalog order.
std::vector<const ModelSpec*> models(Harness harness);

// The highest tier; among equal tiers the higher output rate (0 without a
// price); ties keep the earlier row. Null when the harness runs nothing.
const ModelSpec* strongest(Harness harness);

}  // namespace ModelCatalog

}  // namespace kelvo
