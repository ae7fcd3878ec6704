#pragma once
// The values of daemon-health supervision: what one probe saw, what that means
// (diagnosis), and what the application is told (outcome, with its sentence).
// No I/O here apart from resolving symbolic links when paths are compared.
#include <sys/types.h>

#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "KelvoCore/helper_identity.h"

namespace kelvo {

// True when C is one of the alternatives of the variant V.
template <class C, class V>
inline constexpr bool isCaseOf = false;
template <class C, class... Ts>
inline constexpr bool isCaseOf<C, std::variant<Ts...>> = (std::is_same_v<C, Ts> || ...);

enum class HelperRegistrationStatus { notRegistered, enabled, requiresApproval, notFound };

// The result of one probe of the daemon's socket.
struct HelperPing {
  // Something answered `hello` with a plain `ok`: a daemon of an older protocol.
  struct Legacy {
    std::optional<pid_t> peerPID;
    friend bool operator==(const Legacy&, const Legacy&) = default;
  };
  struct Answered {
    HelperIdentity identity;
    std::optional<pid_t> peerPID;
    friend bool operator==(const Answered&, const Answered&) = default;
  };
  // No connection, an error, another reply, or no answer in time.
  struct NoAnswer {
    friend bool operator==(const NoAnswer&, const NoAnswer&) = default;
  };

  std::variant<Legacy, Answered, NoAnswer> value;

  HelperPing() : value(NoAnswer{}) {}
  template <class Case>
    requires isCaseOf<Case, decltype(value)>
  HelperPing(Case c) : value(std::move(c)) {}
  std::optional<pid_t> peerPID() const;
  friend bool operator==(const HelperPing&, const HelperPing&) = default;
};

struct StaleReason {
  struct Version {
    std::string found, expected;
    friend bool operator==(const Version&, const Version&) = default;
  };
  struct Path {
    std::string found, expected;
    friend bool operator==(const Path&, const Path&) = default;
  };
  struct LegacyReply {
    friend bool operator==(const LegacyReply&, const LegacyReply&) = default;
  };
  struct Signature {
    friend bool operator==(const Signature&, const Signature&) = default;
  };

  std::variant<Version, Path, LegacyReply, Signature> value;

  template <class Case>
    requires isCaseOf<Case, decltype(value)>
  StaleReason(Case c) : value(std::move(c)) {}
  friend bool operator==(const StaleReason&, const StaleReason&) = default;
};

struct HelperDiagnosis {
  // A daemon answers but is not the one this application ships; never empty.
  struct Stale {
    std::vector<StaleReason> reasons;
    friend bool operator==(const Stale&, const Stale&) = default;
  };
  struct Healthy {
    friend bool operator==(const Healthy&, const Healthy&) = default;
  };
  struct Unreachable {
    friend bool operator==(const Unreachable&, const Unreachable&) = default;
  };

  std::variant<Stale, Healthy, Unreachable> value;

  HelperDiagnosis() : value(Unreachable{}) {}
  template <class Case>
    requires isCaseOf<Case, decltype(value)>
  HelperDiagnosis(Case c) : value(std::move(c)) {}
  template <class Case>
  bool is() const { return std::holds_alternative<Case>(value); }
  friend bool operator==(const HelperDiagnosis&, const HelperDiagnosis&) = default;
};

// What the application is told; `message()` is the sentence it shows.
struct HelperOutcome {
  // A daemon answers, but only while the application is open.
  struct WhileOpen {
    std::optional<std::string> text;
    friend bool operator==(const WhileOpen&, const WhileOpen&) = default;
  };
  // No daemon could be made to answer.
  struct Failed {
    std::string text;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  // The registered background service answers.
  struct Background {
    friend bool operator==(const Background&, const Background&) = default;
  };
  // The service is registered but waits for the user to allow it.
  struct NeedsApproval {
    friend bool operator==(const NeedsApproval&, const NeedsApproval&) = default;
  };

  std::variant<WhileOpen, Failed, Background, NeedsApproval> value;

  HelperOutcome() : value(WhileOpen{}) {}
  template <class Case>
    requires isCaseOf<Case, decltype(value)>
  HelperOutcome(Case c) : value(std::move(c)) {}
  template <class Case>
  bool is() const { return std::holds_alternative<Case>(value); }
  std::optional<std::string> message() const;
  friend bool operator==(const HelperOutcome&, const HelperOutcome&) = default;

  // "{product}'s helper didn't start. ..." (a function: safe to use during static initialisation)
  static const std::string& didNotStart();
};

// What a current daemon reports. Without `executable` the path is not compared.
struct ExpectedHelper {
  std::string version;
  std::optional<std::string> executable;
  friend bool operator==(const ExpectedHelper&, const ExpectedHelper&) = default;
};

// `signature`: does the answering process run the bundled daemon (absent: unknown).
HelperDiagnosis diagnose(const HelperPing& ping, const ExpectedHelper& expected, std::optional<bool> signature);

// Text forms for the log: the case name, then its payload in parentheses.
std::string describe(HelperRegistrationStatus status);
std::string describe(const HelperDiagnosis& diagnosis);
std::string describe(const HelperOutcome& outcome);

}  // namespace kelvo
