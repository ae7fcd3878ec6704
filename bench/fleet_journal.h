// The journal of a busy fleet that the memory benchmarks start from:
// `agents` agents of `turns` finished turns each (summaries of 1,500 bytes,
// every turn unread), the first `asking` of them with a question open after
// their last turn. Written as the daemon writes it, one envelope a line.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "KelvoCore/event.h"
#include "KelvoCore/json.h"
#include "testing/records.h"

namespace kelvo::bench {

inline std::string prose(size_t seed, size_t bytes) {
  static const char* const kWords[] = {"updated", "src/app/main.ts", "tests", "the", "parser", "now", "handles",
                                       "empty", "lines;", "ran", "npm test", "42", "passed.", "cache", "cold,"};
  std::string out;
  for (size_t k = seed; out.size() < bytes; k = k * 7 + 3) out += std::string(kWords[k % 15]) + ' ';
  return out;
}

inline void writeFleetJournal(const std::filesystem::path& journal, int agents, int turns, int asking = 0) {
  std::ofstream out(journal, std::ios::binary);
  int64_t seq = 0;
  double at = 1.76e9;
  auto write = [&](Event e) {
    at += 1.5;
    out << json::encode(Envelope{++seq, at, std::move(e)}) << '\n';
  };
  for (int i = 0; i < agents; ++i) {
    const AgentID agent("agent-" + std::to_string(i));
    const Candidate candidate = testing::mixedCandidate(static_cast<size_t>(i));
    write(EventAgentCreated{Agent(agent, "Fix the flaky parser test number " + std::to_string(i), candidate,
                                  "/home/me/src/project-" + std::to_string(i % 40), OriginKelvo{}, at)});
    for (int t = 0; t < turns; ++t) {
      const TurnID turn("turn-" + std::to_string(i) + "-" + std::to_string(t));
      RouteDecision decision = testing::sampleDecision();
      decision.candidate = candidate;
      write(EventTurnRouted{agent, turn, prose(static_cast<size_t>(i + t), 200), decision});
      write(EventTurnStarted{agent, turn});
      if (t == 0) write(EventSessionBound{agent, "5f0c9a2e-" + std::to_string(i)});
      TurnOutcome outcome = testing::sampleOutcome();
      outcome.summary = UntrustedText(prose(static_cast<size_t>(i * turns + t), 1500));
      outcome.model = candidate.model;
      write(EventTurnEnded{agent, turn, outcome});
    }
    if (i < asking) {
      const QuestionID question("q-" + std::to_string(i));
      write(EventQuestionOpened{Question(question, agent, std::nullopt, QuestionKindAgentAsked{},
                                         UntrustedText("Should the retry also cover the upload path?"),
                                         {ChoiceReply{}, ChoiceMarkDone{}}, true, at)});
    }
  }
  out.close();
  ::chmod(journal.c_str(), 0600);
}

}  // namespace kelvo::bench
