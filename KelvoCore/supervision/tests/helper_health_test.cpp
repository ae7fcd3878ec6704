/*
 * Pins down how a ping reply, the expected helper and an optional signature verdict turn into a
 * diagnosis, and how outcomes and diagnoses read as text. The table gives diagnose one reply per
 * row and compares the whole result, including the order of the stale reasons. A separate case
 * uses a real folder, because resolving links needs the file system. The last tests fix the exact
 * user sentences and log forms.
 */
#include "KelvoCore/supervision/helper_health.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace kelvo {

// Stays outside the unnamed namespace, beside HelperDiagnosis, where GoogleTest finds it by
// argument-dependent lookup; failures then print the text from describe.
void PrintTo(const HelperDiagnosis& d, std::ostream* os) { *os << describe(d); }

namespace {

using Stale = HelperDiagnosis::Stale;

// Uses 77 both for the pid inside the identity and for the one stored beside it, so the two agree
// in each row.
HelperPing answered(std::string version, std::string executable) {
  return HelperPing::Answered{{std::move(version), std::move(executable), 77}, 77};
}

TEST(Diagnose, ReasonsInOrder) {
  const ExpectedHelper expected{"1.2.1", "/opt/orvane/kelvod"};
  struct Row {
    std::string name;
    HelperPing ping;
    ExpectedHelper expected;
    std::optional<bool> signature;
    HelperDiagnosis diagnosis;
  };
  // Reasons come in a fixed order: legacy reply before signature, version before path. A signature
  // of false adds a reason to a daemon that answered, while nullopt adds none.
  const Row rows[] = {
      {"no answer ignores the signature", HelperPing::NoAnswer{}, expected, false, HelperDiagnosis::Unreachable{}},
      {"current daemon", answered("1.2.1", "/opt/orvane/kelvod"), expected, true, HelperDiagnosis::Healthy{}},
      {"unknown signature adds nothing", answered("1.2.1", "/opt/orvane/kelvod"), expected, std::nullopt,
       HelperDiagnosis::Healthy{}},
      {"legacy with a foreign signature", HelperPing::Legacy{77}, expected, false,
       Stale{{StaleReason::LegacyReply{}, StaleReason::Signature{}}}},
      {"legacy without a pid", HelperPing::Legacy{}, expected, std::nullopt, Stale{{StaleReason::LegacyReply{}}}},
      {"version before path", answered("1.0.0", "/old/kelvod"), expected, true,
       Stale{{StaleReason::Version{"1.0.0", "1.2.1"}, StaleReason::Path{"/old/kelvod", "/opt/orvane/kelvod"}}}},
      {"no expected path compares no path", answered("1.2.1", "/anywhere/kelvod"), ExpectedHelper{"1.2.1", {}},
       true, HelperDiagnosis::Healthy{}},
      {"paths are standardised", answered("1.2.1", "/opt/./orvane/../orvane/kelvod"), expected, true,
       HelperDiagnosis::Healthy{}},
      {"a daemon that cannot name itself", answered("1.2.1", ""), expected, true,
       Stale{{StaleReason::Path{"", "/opt/orvane/kelvod"}}}},
  };
  for (const auto& row : rows)
    EXPECT_EQ(diagnose(row.ping, row.expected, row.signature), row.diagnosis) << row.name;
}

TEST(Diagnose, SymbolicLinksAreResolvedBeforeComparing) {
  testing::TempDir dir;
  auto real = dir.write("app/kelvod", "x");
  // Both spellings lead to one file: link/kelvod is app/kelvod. Comparing the text alone would
  // report a stale path.
  std::filesystem::create_directory_symlink(dir / "app", dir / "link");
  auto viaLink = (dir / "link" / "kelvod").string();
  const HelperDiagnosis healthy = HelperDiagnosis::Healthy{};
  EXPECT_EQ(diagnose(answered("1.2.1", viaLink), {"1.2.1", real.string()}, true), healthy);
}

TEST(HelperOutcome, MessagesAreTheSentencesShown) {
  // A case without a reason gives nullopt, not an empty sentence, so a caller can tell that there
  // is nothing to show.
  EXPECT_EQ(HelperOutcome(HelperOutcome::Background{}).message(), std::nullopt);
  EXPECT_EQ(HelperOutcome(HelperOutcome::WhileOpen{}).message(), std::nullopt);
  EXPECT_EQ(HelperOutcome(HelperOutcome::WhileOpen{"x."}).message(), "x.");
  EXPECT_EQ(HelperOutcome(HelperOutcome::NeedsApproval{}).message(),
            "Turn Orvane on in autostart so agents keep working after you quit.");
  EXPECT_EQ(HelperOutcome(HelperOutcome::Failed{HelperOutcome::didNotStart()}).message(),
            "Orvane's helper didn't start. Quit Orvane and open it again; if it keeps happening, turn Orvane on in "
            "autostart.");
}

TEST(HelperOutcome, LogFormsNameTheCaseAndPayload) {
  EXPECT_EQ(describe(HelperOutcome::WhileOpen{"Why."}), "whileOpen(Why.)");
  EXPECT_EQ(describe(HelperOutcome::WhileOpen{}), "whileOpen");
  EXPECT_EQ(describe(HelperDiagnosis(Stale{{StaleReason::Version{"1.0", "1.2.1"}, StaleReason::Signature{}}})),
            "stale(version(found: 1.0, expected: 1.2.1), signature)");
  EXPECT_EQ(describe(HelperRegistrationStatus::requiresApproval), "requiresApproval");
}

}  // namespace
}  // namespace kelvo
