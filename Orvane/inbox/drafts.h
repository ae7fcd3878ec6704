#pragma once
// What the user typed in the inbox's fields, each text with whom it was
// typed for, and the hold that keeps typed keys off the cards once the
// field they were typed into went away. Plain values, no Qt: the inbox's
// controller drives them, and the rules below are theirs, not its callers'.
//  - A draft belongs to one owner: a question's row id for its Reply field,
//    "a:" and the agent id for the continue field of an agent's card, a
//    terminal session's row id for its continue field, "new" for a new
//    task. A draft is read and written by its owner only, so no field ever
//    shows or sends another owner's text.
//  - A draft whose owner went before it was sent is kept, with a sentence
//    naming whose it was, until the user puts it away: a later one never
//    replaces it. One with nothing typed is kept only while its hold lasts.
//  - The hold ends by a move that is not a letter (the controller's
//    `end`), or by j or k once the keys have paused for `kPause`: inside a
//    run of typing a j or k is a letter of a word like any other.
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
  std::optional<uint64_t> keep(const std::string& owner, std::string note, bool evenEmpty);
  const std::vector<KeptText>& kept() const { return kept_; }
  const KeptText* keptWith(uint64_t id) const;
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

class KeyHold {
 public:
  // How long the keys must pause before j or k counts as a move again:
  // longer than the gap between two letters of fluent typing, short enough
  // that a user who stopped to read is not kept waiting.
  static constexpr double kPause = 1.0;

  bool held() const { return held_; }
  // The field that had the keys went away at `now` (seconds on a clock
  // that never steps back).
  void start(double now);
  // A key reached the cards while held. True when it may end the hold (the
  // caller ends it): j or k after a pause. Every key restarts the pause.
  bool endsHold(const std::string& chars, double now);
  // Whether the last key began a new run of typing (came after a pause):
  // a refusal is said once a run, each would cut the last one short.
  bool newRun() const { return newRun_; }
  // A move that is not a letter: an arrow, Tab, a click, the window opened.
  void end() { held_ = false; }

 private:
  bool held_ = false;
  double lastKey_ = 0;
  bool newRun_ = true;
};

}  // namespace orvane::inbox
