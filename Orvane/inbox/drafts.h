#pragma once
// What the user typed in the inbox's fields, each text with whom it was
// typed for, and who has the keys: the cards, a field, or a kept text.
// Plain values, no Qt: the inbox's controller drives them, and the rules
// below are theirs, not its callers'.
//  - A draft belongs to one owner: a question's row id for its Reply field,
//    "a:" and the agent id for the continue field of an agent's card, a
//    terminal session's row id for its continue field, "new" for a new
//    task. A draft is read and written by its owner only, so no field ever
//    shows or sends another owner's text.
//  - A draft whose owner went before it was sent is kept, with a sentence
//    naming whose it was, until the user puts it away: a later one never
//    replaces it. One with nothing typed is kept only while its hold lasts.
//  - While a field or a kept text has the keys, no letter, digit or space
//    acts on a card, however long the pause: the keys go back to the cards
//    only by Escape, an arrow, Tab or a click.
//  - A kept text that took the keys from a field whose owner went goes on
//    with the sentence: what is typed there is added to it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvane::inbox {

// A text whose owner went before it was sent.
struct KeptText {
  uint64_t id = 0;
  std::string text;  // empty: the field had the keys, nothing was typed yet
  std::string note;  // what happened, naming whose the text was
  std::string who;   // whom it was typed for, as sentences name it
  bool operator==(const KeptText&) const = default;
};

class Drafts {
 public:
  // The text typed for this owner; empty when none.
  const std::string& text(const std::string& owner) const;
  // Whom the owner's text is for, as sentences name it ("Claude (Fix it)").
  const std::string& who(const std::string& owner) const;
  // Empty text forgets the draft.
  void write(const std::string& owner, std::string who, std::string text);
  // Sent, or let go by the user's own answer: gone.
  void forget(const std::string& owner);
  // The owners that hold text now.
  std::vector<std::string> owners() const;

  // The owner went: its text is kept with the note, newest first, and the
  // draft is gone. With nothing typed, only when `evenEmpty` (the field had
  // the keys). The kept text's id, or none when nothing was kept.
  std::optional<uint64_t> keep(const std::string& owner, std::string who, std::string note, bool evenEmpty);
  const std::vector<KeptText>& kept() const { return kept_; }
  const KeptText* keptWith(uint64_t id) const;
  // Typed on after its owner went; false when there was none of that id.
  bool append(uint64_t id, const std::string& text);
  // The user put it away; false when there was none of that id.
  bool putAway(uint64_t id);
  // The notes kept with nothing typed: they said what they had to once the
  // hold ends. True when one went.
  bool dropEmpty();

 private:
  struct Draft {
    std::string who;
    std::string text;
  };
  std::map<std::string, Draft> texts_;
  std::vector<KeptText> kept_;
  uint64_t nextID_ = 1;
};

// Who has the keys. One state, which the controller reads to decide every
// key; the view's focus follows it, it never decides it.
struct Keys {
  enum class At { cards, field, kept };
  At at = At::cards;
  std::string owner;  // a field's: whose draft it shows and writes
  uint64_t kept = 0;  // a kept text's id
  // The kept text took the keys from a field whose owner went: what is
  // typed goes on into it.
  bool held = false;
  bool operator==(const Keys&) const = default;
};

}  // namespace orvane::inbox
