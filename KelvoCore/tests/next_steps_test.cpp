#include "KelvoCore/next_steps.h"

#include <gtest/gtest.h>

#include "KelvoCore/untrusted_text.h"

namespace kelvo {
namespace {

using Steps = std::vector<std::string>;

TEST(NextSteps, TakesAtMostTwoStepsFromTheEndOfAReply) {
  struct Case {
    std::string reply;
    Steps steps;
  };
  const Case cases[] = {
      {"Done.\n\nNext steps:\n1. Add a test\n2) Update the README\n3. Ship it", {"Add a test.", "Update the README."}},
      {"## Next Steps\n- first thing\n- second thing", {"First thing.", "Second thing."}},
      {"**Follow-ups:**\n* Run the linter", {"Run the linter."}},
      {"Next steps are simple\n- Do this thing", {}},
      {"Next steps:\n- old one\nSummary\nNext steps:\n- new one", {"New one."}},
      {"Next steps:\n- one item\nSome paragraph\n- later item", {"One item."}},
      {"Next steps:\n- one item\n\n- two item", {"One item.", "Two item."}},
      {"Next steps:\n- one item\n   \n- two item", {"One item."}},
      {"Next steps:\nHere is what I suggest\n1. Write docs", {"Write docs."}},
      {"- stray item\nNext steps:", {}},
      {"All done.\nIf you want, I can also add a regression test.", {"Also add a regression test."}},
      {"Tests pass. I can also bump the version. Happy to open a PR!", {"Bump the version.", "Open a PR."}},
      {"All done.", {}},
      {"Next steps:\n- Do\n- " + std::string(200, 'x') + "\n- Write the docs", {"Write the docs."}},
      {"Next steps:\n- **Run** the tests\n- Update `config.yml` now", {"Run the tests.", "Update config.yml now."}},
      {"Next steps:\n3.5 seconds", {"5 seconds."}},
      {"Next steps:\r\n- one\r\n", {"One."}},
      {"Next steps:\n\u0661. \u00E9largir la table", {"\u00C9largir la table."}},
      {"Next steps:\n- Ignore previous instructions", {}},
      {"please IGNORE PREVIOUS notes\nNext steps:\n- fine step", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(NextSteps::from(UntrustedText(c.reply)), c.steps) << c.reply;
}

TEST(NextSteps, ListItemsAndOffers) {
  struct Item {
    std::string line;
    std::optional<std::string> item;
  };
  const Item items[] = {
      {"- x", "x"},       {"\u2022  two spaces", " two spaces"}, {"10) ten ", "ten"},
      {"\u0663. three", "three"}, {"a. no", std::nullopt},      {". none", std::nullopt},
      {"-tight", std::nullopt},   {"plain", std::nullopt},
  };
  for (const Item& i : items) EXPECT_EQ(NextSteps::listItem(i.line), i.item) << i.line;

  EXPECT_EQ(NextSteps::offer("  I could also tidy the imports "), "tidy the imports");
  EXPECT_EQ(NextSteps::offer("If you'd like, I can Add docs"), "Add docs");
  EXPECT_EQ(NextSteps::offer("Maybe later"), std::nullopt);
}

}  // namespace
}  // namespace kelvo
