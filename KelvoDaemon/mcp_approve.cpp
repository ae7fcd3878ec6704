#include "KelvoDaemon/mcp_approve.h"

#include <algorithm>
#include <iostream>
#include <limits>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "KelvoCore/async.h"
#include "KelvoCore/brand.h"
#include "KelvoCore/daemon_client.h"
#include "KelvoCore/json.h"
#include "KelvoCore/line_transport.h"
#include "KelvoCore/log.h"
#include "KelvoCore/text.h"
#include "KelvoCore/untrusted_text.h"
#include "agents/output_parsing.h"

namespace kelvo::MCPApprove {
namespace {

namespace fs = std::filesystem;
using json::Value;

std::string product() { return std::string(Brand::name); }

PermissionVerdict denial(std::string message) { return PermissionVerdict{false, std::move(message)}; }

// The member when it is an object, else an empty object.
const Value& objectMember(const Value& object, std::string_view key) { return J::objectOrEmpty(J::member(object, key)); }

// At most `characters` of the text, ending in "…" when it was cut.
std::string cut(std::string_view text, size_t characters) {
  const std::string_view kept = text::prefixCharacters(text, characters);
  return kept.size() == text.size() ? std::string(text) : std::string(kept) + "…";
}

// Split at line feeds, empty lines kept ("" is one empty line).
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    const size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

std::string relativeTo(const std::string& path, const fs::path& cwd) {
  if (cwd.empty()) return path;
  const std::string inside = cwd.string() + "/";
  return path.starts_with(inside) ? path.substr(inside.size()) : path;
}

bool anyTooLong(const Value& object, std::span<const std::string_view> keys) {
  return std::any_of(keys.begin(), keys.end(), [&](std::string_view key) {
    const std::string* s = J::string(object, key);
    return s && text::characterCount(*s, kReviewLimit + 1) > kReviewLimit;
  });
}

void addLines(std::vector<std::string>& lines, std::string_view mark, const std::string* text) {
  if (text)
    for (auto line : splitLines(*text)) lines.push_back(std::string(mark) + std::string(line));
}

// One edit's settings that change what it writes, then its old lines with
// "- " (none when empty) and its new lines with "+ ".
void addEdit(std::vector<std::string>& lines, const Value& edit) {
  for (auto key : editSettings)
    if (const Value* v = J::member(edit, key); v && !v->is_null() && *v != Value(false))
      lines.push_back(std::string(key) + ": " + (v->is_string() ? v->get_ref<const std::string&>() : json::dump(*v)));
  if (const std::string* old = J::string(edit, "old_string"); old && !old->empty()) addLines(lines, "- ", old);
  const std::string* replacement = J::string(edit, "new_string");
  if (!replacement && !J::member(edit, "new_string")) replacement = J::string(edit, "content");
  if (!replacement) replacement = J::string(edit, "new_source");
  addLines(lines, "+ ", replacement);
}

bool writesText(const Value& input) {
  if (J::isArrayOfObjects(J::member(input, "edits"))) return true;
  return std::any_of(writtenKeys.begin(), writtenKeys.end(), [&](std::string_view k) { return J::string(input, k); });
}

// At most 40 lines and 3000 characters. What is left out is marked: a cut
// line ends in "…" and a last line counts the lines not shown.
std::string shownLines(const std::vector<std::string>& lines) {
  std::string shown;
  size_t count = 0, characters = 0;
  for (; count < lines.size() && count < kEditLines; ++count) {
    const size_t separator = count > 0 ? 1 : 0;
    if (characters + separator >= kReviewLimit) break;
    const std::string line = cut(lines[count], kReviewLimit - characters - separator);
    characters += separator + text::characterCount(line);
    if (separator) shown += '\n';
    shown += line;
  }
  if (count < lines.size()) shown += "\n… " + std::to_string(lines.size() - count) + " more lines";
  return shown;
}

// A file write or edit as the person reviews it: the path, the settings
// that change what is written, every old line with "- " and every new line
// with "+ ", the edits of a multiple edit one after another.
std::optional<std::string> editSummary(const Value& input, const fs::path& cwd) {
  const std::string* path = nullptr;
  for (auto key : {"file_path", "notebook_path", "path"})
    if ((path = J::string(input, key))) break;
  if (!path || !writesText(input)) return std::nullopt;

  std::vector<std::string> lines{relativeTo(*path, cwd)};
  addEdit(lines, input);
  if (const Value* edits = J::member(input, "edits"); J::isArrayOfObjects(edits))
    for (const Value& edit : *edits) addEdit(lines, edit);
  return shownLines(lines);
}

// The folder paths are shown relative to; none when it is gone (the agent's
// folder may be deleted while it runs).
fs::path workingFolder() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path() : cwd;
}

Value response(const Value& id) { return Value{{"jsonrpc", "2.0"}, {"id", id}}; }

std::string reply(const Value& id, Value result) {
  Value out = response(id);
  out["result"] = std::move(result);
  return json::dump(out);
}

std::string reply(const Value& id, int code, std::string_view message) {
  Value out = response(id);
  out["error"] = Value{{"code", code}, {"message", message}};
  return json::dump(out);
}

Value initializeResult(const Value& params) {
  const std::string* asked = J::string(params, "protocolVersion");
  return Value{{"protocolVersion", asked ? *asked : std::string(kDefaultProtocol)},
               {"capabilities", Value{{"tools", Value::object()}}},
               {"serverInfo", Value{{"name", text::lowercased(Brand::name)}, {"version", Brand::version}}}};
}

// Every call gets an answer: a tool left without one waits forever.
PermissionVerdict verdictOrDenial(const Value& args, const Asker& verdictFor) {
  if (!reviewable(args))
    return denial("Too long to review in " + product() + ". Run it yourself in a terminal if you want it.");
  try {
    return verdictFor(args);
  } catch (const DaemonLost&) {
    throw;
  } catch (const std::exception& e) {
    log::error("approve", std::string("a tool call could not be put to the person: ") + e.what());
    return denial(product() + " could not put this to you, so it did not run.");
  }
}

Value callResult(const Value& params, const Asker& verdictFor) {
  const Value& args = objectMember(params, "arguments");
  return toolResult(verdictOrDenial(args, verdictFor), args);
}

// The daemon's answer to our one request, as a verdict.
PermissionVerdict verdictOf(const Reply& reply) {
  if (const auto* permission = std::get_if<ReplyPermission>(&reply)) return permission->_0;
  // The daemon answered, but not with a verdict: waiting on would leave the
  // agent stuck, so the tool use is refused.
  if (const auto* error = std::get_if<ReplyError>(&reply)) return denial(error->message);
  return denial(product() + " did not take the request.");
}

bool hungUp(const SocketError& e) {
  const auto* sys = std::get_if<SocketError::Sys>(&e.value());
  return sys && sys->operation == kDaemonClosedConnection;
}

// The request and its reply over the daemon's socket.
async::awaitable<Reply> exchange(DaemonClient& client, Request request) {
  Reply reply = co_await client.request(request);
  co_return reply;
}

}  // namespace

const Value& tool() {
  static const Value object{
      {"name", "approve"},
      {"description", "Asks the user in " + product() + " whether this tool use may run."},
      {"inputSchema",
       Value{{"type", "object"},
             {"properties", Value{{"tool_name", Value{{"type", "string"}}},
                                  {"input", Value{{"type", "object"}}},
                                  {"tool_use_id", Value{{"type", "string"}}}}},
             {"required", Value::array({"tool_name", "input"})}}}};
  return object;
}

bool reviewable(const Value& args) {
  const Value& input = objectMember(args, "input");
  if (anyTooLong(input, summaryKeys) || anyTooLong(input, writtenKeys)) return false;
  if (const Value* edits = J::member(input, "edits"); edits && edits->is_array())
    for (const Value& edit : *edits)
      if (anyTooLong(edit, writtenKeys)) return false;
  return true;
}

std::string summary(std::string_view, const Value& input, const fs::path& cwd) {
  if (auto edit = editSummary(input, cwd)) return *edit;
  for (auto key : summaryKeys)
    if (const std::string* s = J::string(input, key); s && !s->empty()) return cut(*s, kReviewLimit);
  try {
    // nlohmann's plain json keeps object keys sorted.
    return cut(nlohmann::json(input).dump(), kJSONSummaryLimit);
  } catch (const std::exception&) {
    return {};
  }
}

std::string summary(std::string_view tool, const Value& input) { return summary(tool, input, workingFolder()); }

PermissionAsk permissionAsk(const std::string& agent, const std::string& turn, const Value& args) {
  const std::string* toolName = J::string(args, "tool_name");
  const std::string* toolUseID = J::string(args, "tool_use_id");
  const std::string name = toolName ? *toolName : std::string("tool");
  return PermissionAsk{AgentID(agent), TurnID(turn), name,
                       UntrustedText(summary(name, objectMember(args, "input"))),
                       toolUseID ? std::optional<std::string>(*toolUseID) : std::nullopt};
}

PermissionVerdict ask(const std::string& socket, const std::string& agent, const std::string& turn,
                      const Value& args) {
  const Request request = RequestPermission{permissionAsk(agent, turn, args)};
  asio::io_context ctx;
  std::unique_ptr<DaemonClient> client;
  try {
    client = std::make_unique<DaemonClient>(ctx.get_executor(), socket);
  } catch (const std::exception&) {
    return denial(product() + " is not running.");
  }
  PermissionVerdict verdict;
  bool lost = false;
  try {
    // No time limit: the person may take as long as they like.
    verdict = verdictOf(async::runUntilDone(ctx, [&] { return exchange(*client, request); }));
  } catch (const SocketError& e) {
    lost = hungUp(e);
    verdict = denial(product() + " did not take the request.");
  } catch (const std::exception&) {
    verdict = denial(product() + " did not take the request.");
  }
  client->close();
  ctx.restart();
  ctx.run();  // lets the reader see the close before the client goes
  if (lost) throw DaemonLost();
  return verdict;
}

Value toolResult(const PermissionVerdict& verdict, const Value& args) {
  Value decision = verdict.allow
                       ? Value{{"behavior", "allow"}, {"updatedInput", objectMember(args, "input")}}
                       : Value{{"behavior", "deny"}, {"message", verdict.message.value_or("Denied.")}};
  std::string text;
  try {
    text = json::dump(decision);
  } catch (const std::exception&) {
    text = "{}";
  }
  return Value{{"content", Value::array({Value{{"type", "text"}, {"text", text}}})}};
}

std::optional<std::string> respond(std::string_view line, const Asker& verdictFor) {
  Value message;
  try {
    message = json::parse(line);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const Value* id = J::member(message, "id");
  if (!id) return std::nullopt;  // not an object, or a notification
  const std::string* methodText = J::string(message, "method");
  const std::string_view method = methodText ? std::string_view(*methodText) : std::string_view();
  const Value& params = objectMember(message, "params");

  if (method == "initialize") return reply(*id, initializeResult(params));
  if (method == "ping") return reply(*id, Value::object());
  if (method == "tools/list") return reply(*id, Value{{"tools", Value::array({tool()})}});
  if (method == "tools/call") {
    const std::string* name = J::string(params, "name");
    if (!name || *name != "approve") return reply(*id, -32602, "Unknown tool");
    return reply(*id, callResult(params, verdictFor));
  }
  return reply(*id, -32601, "Method not found");
}

int run(const Environment& environment, std::istream& in, std::ostream& out, std::ostream& err) {
  const auto socket = environment.find("KELVO_SOCKET"), agent = environment.find("KELVO_AGENT"),
             turn = environment.find("KELVO_TURN");
  if (socket == environment.end() || agent == environment.end() || turn == environment.end()) {
    err << kMissingEnvironment << '\n';
    return 2;
  }
  const Asker verdictFor = [&](const Value& args) { return ask(socket->second, agent->second, turn->second, args); };
  for (std::string line; std::getline(in, line);) {
    std::optional<std::string> answer;
    try {
      answer = respond(line, verdictFor);
    } catch (const DaemonLost& e) {
      log::error("approve", std::string(e.what()) + "; answering nothing more");
      in.ignore(std::numeric_limits<std::streamsize>::max());
      return 0;
    } catch (const std::exception& e) {
      // A response that cannot be written is left out; the next message goes on.
      log::error("approve", std::string("a message could not be answered: ") + e.what());
    }
    if (answer) out << *answer << '\n' << std::flush;
  }
  return 0;
}

int run(const Environment& environment) {
  std::ios::sync_with_stdio(false);
  return run(environment, std::cin, std::cout, std::cerr);
}

}  // namespace kelvo::MCPApprove
