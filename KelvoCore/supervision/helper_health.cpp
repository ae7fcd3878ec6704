#include "KelvoCore/supervision/helper_health.h"

#include <filesystem>

#include "KelvoCore/brand.h"

namespace kelvo {
namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;  // clang 14 has no aggregate deduction

std::string product() { return std::string(Brand::name); }

// Symbolic links resolved and "." / ".." removed; parts that do not exist are
// kept as written, so a daemon in a deleted bundle still compares by text.
std::string resolvedPath(const std::string& path) {
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(path, ec);
  if (ec) return std::filesystem::path(path).lexically_normal().string();
  return resolved.string();
}

std::string describe(const StaleReason& reason) {
  return std::visit(Overload{
                        [](const StaleReason::Version& v) {
                          return "version(found: " + v.found + ", expected: " + v.expected + ")";
                        },
                        [](const StaleReason::Path& p) {
                          return "path(found: " + p.found + ", expected: " + p.expected + ")";
                        },
                        [](const StaleReason::LegacyReply&) { return std::string("legacyReply"); },
                        [](const StaleReason::Signature&) { return std::string("signature"); },
                    },
                    reason.value);
}

}  // namespace

const std::string& HelperOutcome::didNotStart() {
  static const std::string text = product() + "'s helper didn't start. Quit " + product() +
                                  " and open it again; if it keeps happening, turn " + product() + " on in autostart.";
  return text;
}

std::optional<pid_t> HelperPing::peerPID() const {
  if (auto* l = std::get_if<Legacy>(&value)) return l->peerPID;
  if (auto* a = std::get_if<Answered>(&value)) return a->peerPID;
  return std::nullopt;
}

std::optional<std::string> HelperOutcome::message() const {
  return std::visit(Overload{
                        [](const WhileOpen& w) { return w.text; },
                        [](const Failed& f) { return std::optional(f.text); },
                        [](const Background&) { return std::optional<std::string>(); },
                        [](const NeedsApproval&) {
                          return std::optional("Turn " + product() +
                                               " on in autostart so agents keep working after you quit.");
                        },
                    },
                    value);
}

HelperDiagnosis diagnose(const HelperPing& ping, const ExpectedHelper& expected, std::optional<bool> signature) {
  std::vector<StaleReason> reasons;
  if (std::holds_alternative<HelperPing::NoAnswer>(ping.value)) return HelperDiagnosis::Unreachable{};
  if (std::holds_alternative<HelperPing::Legacy>(ping.value)) reasons.emplace_back(StaleReason::LegacyReply{});
  if (auto* answered = std::get_if<HelperPing::Answered>(&ping.value)) {
    const auto& identity = answered->identity;
    if (identity.version != expected.version)
      reasons.emplace_back(StaleReason::Version{identity.version, expected.version});
    if (expected.executable) {
      auto found = resolvedPath(identity.executable);
      auto wanted = resolvedPath(*expected.executable);
      if (found != wanted) reasons.emplace_back(StaleReason::Path{found, wanted});
    }
  }
  if (signature == false) reasons.emplace_back(StaleReason::Signature{});
  if (reasons.empty()) return HelperDiagnosis::Healthy{};
  return HelperDiagnosis::Stale{std::move(reasons)};
}

std::string describe(HelperRegistrationStatus status) {
  switch (status) {
    case HelperRegistrationStatus::notRegistered: return "notRegistered";
    case HelperRegistrationStatus::enabled: return "enabled";
    case HelperRegistrationStatus::requiresApproval: return "requiresApproval";
    case HelperRegistrationStatus::notFound: return "notFound";
  }
  return "notFound";
}

std::string describe(const HelperDiagnosis& diagnosis) {
  return std::visit(Overload{
                        [](const HelperDiagnosis::Stale& s) {
                          std::string out = "stale(";
                          for (size_t i = 0; i < s.reasons.size(); ++i)
                            out += (i ? ", " : "") + describe(s.reasons[i]);
                          return out + ")";
                        },
                        [](const HelperDiagnosis::Healthy&) { return std::string("healthy"); },
                        [](const HelperDiagnosis::Unreachable&) { return std::string("unreachable"); },
                    },
                    diagnosis.value);
}

std::string describe(const HelperOutcome& outcome) {
  return std::visit(Overload{
                        [](const HelperOutcome::WhileOpen& w) {
                          return w.text ? "whileOpen(" + *w.text + ")" : std::string("whileOpen");
                        },
                        [](const HelperOutcome::Failed& f) { return "failed(" + f.text + ")"; },
                        [](const HelperOutcome::Background&) { return std::string("background"); },
                        [](const HelperOutcome::NeedsApproval&) { return std::string("needsApproval"); },
                    },
                    outcome.value);
}

}  // namespace kelvo
