// Asking: every task enters here. Refusals come before anything is
// journalled; from the routing to the reply nothing suspends, so the context
// the router read and the events that follow belong together.
//
// A new task's folder is named from its text. Only letters and digits of
// the text reach the name, joined by "-", so no name can climb out of the
// workspaces folder, hide itself behind a leading dot or start like an
// option; the name is also kept short enough for any file system.
#include "KelvoDaemon/fleet.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>

#include "KelvoCore/log.h"
#include "KelvoCore/private_folder.h"
#include "KelvoCore/text.h"
#include "KelvoCore/untrusted_text.h"

namespace kelvo {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 20> kStopWords = {"a",    "an",   "the",  "to", "of", "for",  "in",
                                                         "on",   "and",  "or",   "that", "this", "it", "is",
                                                         "what", "does", "do", "please", "me", "my"};
constexpr size_t kMaxFolderWords = 4;
constexpr size_t kMaxWordCharacters = 19;
// Well under the usual 255-byte limit of a file name, leaving room for "-n".
constexpr size_t kMaxFolderNameBytes = 200;

bool isStopWord(std::string_view word) {
  for (auto stop : kStopWords)
    if (stop == word) return true;
  return false;
}

// Runs of letters and digits, in order.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  for (size_t i = 0; i < text.size();) {
    const char32_t c = text::nextScalar(text, i);
    if (text::isLetter(c) || text::isNumber(c)) {
      text::appendScalar(word, c);
    } else if (!word.empty()) {
      out.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

bool isOpenFollowUp(const FleetState& state, const Agent& agent) {
  if (!agent.openQuestion) return false;
  auto it = state.questions.find(*agent.openQuestion);
  return it != state.questions.end() && (std::holds_alternative<QuestionKindAgentAsked>(it->second.kind) ||
                                         std::holds_alternative<QuestionKindProofMissed>(it->second.kind));
}

bool isFolder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

std::string Fleet::folderName(const std::string& text) {
  std::string name;
  size_t kept = 0;
  for (const auto& word : words(text::lowercased(text))) {
    if (isStopWord(word) || text::characterCount(word, kMaxWordCharacters + 1) > kMaxWordCharacters) continue;
    if (name.size() + 1 + word.size() > kMaxFolderNameBytes) break;
    if (!name.empty()) name += '-';
    name += word;
    if (++kept == kMaxFolderWords) break;
  }
  return name.empty() ? "task" : name;
}

std::filesystem::path Fleet::newWorkspace(const std::string& text) {
  const std::string name = folderName(text);
  const fs::path base = paths.workspaces();
  if (!fs::exists(base)) preparePrivateFolder(base);
  // mkdir fails on anything already there, so a folder made meanwhile by
  // someone else is never taken over.
  for (int n = 1;; ++n) {
    const fs::path candidate = base / (n == 1 ? name : name + "-" + std::to_string(n));
    if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
    if (errno != EEXIST) throw fs::filesystem_error("mkdir", candidate, std::error_code(errno, std::generic_category()));
  }
}

std::string Fleet::prompt(const Ask& ask) {
  if (ask.attachments.empty()) return ask.text;
  std::string out = ask.text + "\n\nAttached files (read them before you start):\n";
  for (size_t i = 0; i < ask.attachments.size(); ++i) {
    if (i > 0) out += '\n';
    out += "- " + ask.attachments[i];
  }
  return out;
}

async::awaitable<Reply> Fleet::ask(Ask ask) {
  ask.text = std::string(text::trimmed(ask.text));
  const auto resolved = co_await this->server(ask);
  const std::optional<Server>& server = resolved.first;
  if (resolved.second) co_return ReplyError{*resolved.second};
  if (ask.text.empty()) co_return ReplyError{"Say what to do."};
  if (!server) {
    if (ask.workspace && !isFolder(*ask.workspace)) co_return ReplyError{"That folder does not exist."};
    if (harnesses.empty()) co_await refreshHarnesses();
  }
  const Triage triage = co_await triager->triage(ask.text, ask.attachments);

  // From here to the reply nothing suspends.
  const RoutePlan plan = Router::route(ask, triage, context(server));
  if (const auto* none = std::get_if<RouteUnavailable>(&plan)) co_return ReplyError{none->reason};
  const RouteDecision decision = *kelvo::decision(plan);

  // Everything the ask makes goes to the journal in one piece, its start
  // included, or none of it stays: no agent without its turn, no process
  // for a task that does not exist.
  Change change(*this);
  AgentID agent;
  const auto* resume = std::get_if<ContinuationResume>(&decision.continuation);
  if (auto it = resume ? state.agents.find(resume->_0) : state.agents.end(); it != state.agents.end()) {
    agent = it->first;
    if (isOpenFollowUp(state, it->second)) emit(EventQuestionClosed{*it->second.openQuestion, std::nullopt});
  } else {
    std::string workspace;
    if (ask.workspace) {
      workspace = *ask.workspace;
    } else if (state.settings.defaultWorkspace) {
      workspace = *state.settings.defaultWorkspace;
    } else {
      try {
        workspace = newWorkspace(ask.text).string();
      } catch (const std::exception&) {
        log::error(logCategory, "task folder not made");
        co_return ReplyError{"Could not make a folder for this task."};
      }
      // Still empty when the change is dropped: nothing of the user's goes.
      ifDropped([folder = workspace] {
        std::error_code ec;
        fs::remove(folder, ec);
      });
    }
    Origin origin = server ? Origin(OriginRemote{server->host}) : Origin(OriginKelvo{});
    agent = AgentID::make();
    emit(EventAgentCreated{Agent(agent, UntrustedText(ask.text).shortened(60), decision.candidate,
                                 std::move(workspace), std::move(origin), now())});
  }

  const TurnID turn = TurnID::make();
  emit(EventTurnRouted{agent, turn, prompt(ask), decision});
  if (const auto* cap = std::get_if<RouteAsk>(&plan)) {
    emit(EventQuestionOpened{Question(QuestionID::make(), agent, turn,
                                      QuestionKindPlanCap{cap->plan, cap->resetsAt, cap->overage},
                                      UntrustedText(decision.why), cap->choices, false, now())});
  } else {
    startNext(agent);
  }
  if (!change.commit()) co_return ReplyError{notSaved("task")};
  co_return ReplyAsked{agent, plan};
}

}  // namespace kelvo
