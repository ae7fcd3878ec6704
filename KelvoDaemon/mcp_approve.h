#pragma once
// `kelvod mcp-approve`: the one-tool MCP server through which Claude Code
// asks leave for a tool use. The agent tool starts it with KELVO_SOCKET,
// KELVO_AGENT and KELVO_TURN set; each "tools/call" of "approve" becomes one
// `permission` request to the daemon, and the person's verdict goes back in
// the shape the tool's permission prompt expects.
//  - JSON-RPC 2.0, one JSON text per line each way. Messages are handled one
//    at a time: a call blocks until the person answers, with no time limit.
//  - Every failure to get a verdict is a denial (a normal tool result with
//    "behavior" "deny"), never a JSON-RPC error: the agent must not run a
//    tool it was not allowed. But a daemon that hangs up before it answers
//    was killed: its turn is over, and a denial would only make the tool
//    ask its model again, a request nobody wanted. The bridge then answers
//    nothing more and waits for the tool to end (the next daemon ends it).
//  - A telling or written field longer than 3000 characters is denied
//    without asking: nobody can review it in a question card.
//  - The summary shows every field a tool use writes; whatever does not fit
//    is cut with a visible mark, never silently, since the whole input is
//    what gets approved.
//  - The summary the person reads passes through UntrustedText, which
//    redacts secrets; the allowed input goes back to the tool unchanged.
//  - Every tool call is answered, also when the working folder is gone.
#include <array>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "KelvoCore/environment.h"
#include "KelvoCore/json_value.h"
#include "KelvoCore/reports.h"

namespace kelvo::MCPApprove {

// The input fields that say what a tool use would do, most telling first.
inline constexpr std::array<std::string_view, 7> summaryKeys{"command", "file_path", "notebook_path", "url",
                                                             "path",    "pattern",   "query"};
// The fields holding text a tool use writes (Write, Edit, NotebookEdit, and
// each of a MultiEdit's "edits"), and the settings that change what it writes.
inline constexpr std::array<std::string_view, 4> writtenKeys{"content", "new_string", "old_string", "new_source"};
inline constexpr std::array<std::string_view, 4> editSettings{"replace_all", "edit_mode", "cell_type", "cell_id"};
inline constexpr size_t kReviewLimit = 3000;
inline constexpr size_t kEditLines = 40;
inline constexpr size_t kJSONSummaryLimit = 800;
inline constexpr std::string_view kDefaultProtocol = "2025-06-18";
inline constexpr std::string_view kMissingEnvironment = "mcp-approve needs KELVO_SOCKET, KELVO_AGENT and KELVO_TURN";

// The whole server: reads `in` to its end, answering on `out`. Returns the
// exit status: 0 at end of input, 2 without the three variables.
int run(const Environment& environment, std::istream& in, std::ostream& out, std::ostream& err);
int run(const Environment& environment);

// The one tool offered.
const json::Value& tool();

// Whether the call's arguments are short enough to put to the person.
bool reviewable(const json::Value& args);

// What the person reads: a write or edit as path and -/+ lines, else the
// first telling field, else the input as sorted JSON. Paths inside `cwd` are
// shown relative to it (none: shown whole). Does not depend on `tool`.
std::string summary(std::string_view tool, const json::Value& input, const std::filesystem::path& cwd);
// The same, relative to the current folder when it still exists.
std::string summary(std::string_view tool, const json::Value& input);

// The request sent to the daemon for these call arguments.
PermissionAsk permissionAsk(const std::string& agent, const std::string& turn, const json::Value& args);

// The daemon hung up before it answered.
struct DaemonLost : std::runtime_error {
  DaemonLost() : std::runtime_error("the daemon closed before the person answered") {}
};

// One exchange with the daemon at `socket`; every failure is a denial but
// the daemon's hanging up, which throws DaemonLost.
PermissionVerdict ask(const std::string& socket, const std::string& agent, const std::string& turn,
                      const json::Value& args);

// The tool result for a verdict: the text content holding the allow or
// deny object.
json::Value toolResult(const PermissionVerdict& verdict, const json::Value& args);

// The response line to one input line; none for a line that is not a JSON
// object, or a notification. `verdictFor` answers reviewable tool calls; its
// DaemonLost goes through.
using Asker = std::function<PermissionVerdict(const json::Value& args)>;
std::optional<std::string> respond(std::string_view line, const Asker& verdictFor);

}  // namespace kelvo::MCPApprove
