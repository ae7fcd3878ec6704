#pragma once
// Reads what `ombrel` prints for a turn: one JSON document, pretty-printed
// or not, or JSON lines whose last line is the result. While the tool runs
// the parser only reports a session id as soon as a line names one (longer
// than 6 characters, so a short counter is not taken for one); the reply,
// the session and the finish are built when the tool exits, from the whole
// output. Output that is not JSON is the reply as written, and the exit
// code alone decides success; a failure's reason comes only from standard
// error, redacted and cut to 160 characters.
//
// The whole standard output is kept until the end: the tool answers once,
// and a pretty-printed answer can only be read whole.
#include <string>
#include <string_view>
#include <vector>

#include "agents/turn_contract.h"

namespace kelvo {

class OmbrelParser final : public StreamParser {
 public:
  explicit OmbrelParser(ModelID model) : requested_(std::move(model)) {}

  std::vector<AgentSignal> consume(std::string_view line) override;
  std::vector<AgentSignal> end(int32_t exitCode, const std::string& stderrTail) override;

 private:
  ModelID requested_;
  std::string buffer_;  // every line, each followed by a line feed
};

}  // namespace kelvo
