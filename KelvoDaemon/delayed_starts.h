#pragma once
// Turns a "wait" answer to a plan-cap question put off until the cap
// resets, found in one walk over the journal: recovery restarts them at
// that time instead of ending them as interrupted.
#include <map>
#include <optional>
#include <variant>

#include "KelvoCore/event.h"

namespace kelvo {

class DelayedStartWalk {
 public:
  void see(const Event& event) {
    if (const auto* opened = std::get_if<EventQuestionOpened>(&event)) {
      if (const auto* cap = std::get_if<QuestionKindPlanCap>(&opened->_0.kind))
        caps_[opened->_0.id] = {opened->_0.turn, cap->resetsAt};
    } else if (const auto* closed = std::get_if<EventQuestionClosed>(&event)) {
      closedWith(closed->_0, closed->answer);
    } else if (const auto* started = std::get_if<EventTurnStarted>(&event)) {
      delayed_.erase(started->turn);
    } else if (const auto* waiting = std::get_if<EventTurnWaiting>(&event)) {
      // Its delay is over: it went on to wait for its server, which a
      // restart ends as it ends a started turn.
      delayed_.erase(waiting->turn);
    } else if (const auto* ended = std::get_if<EventTurnEnded>(&event)) {
      delayed_.erase(ended->turn);
    }
  }
  std::map<TurnID, double> take() { return std::move(delayed_); }

 private:
  struct CapQuestion {
    std::optional<TurnID> turn;
    std::optional<double> resetsAt;
  };

  void closedWith(const QuestionID& question, const std::optional<Answer>& answer) {
    if (!answer || !std::holds_alternative<ChoiceWait>(answer->choice)) return;
    const auto cap = caps_.find(question);
    if (cap == caps_.end() || !cap->second.turn || !cap->second.resetsAt) return;
    delayed_[*cap->second.turn] = *cap->second.resetsAt;
  }

  std::map<QuestionID, CapQuestion> caps_;
  std::map<TurnID, double> delayed_;
};

}  // namespace kelvo
