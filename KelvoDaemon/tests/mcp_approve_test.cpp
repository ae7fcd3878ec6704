// The approval server: its JSON-RPC answers, what the person gets to read,
// and its one exchange with a daemon played by a LineServer in the test.
#include "KelvoDaemon/mcp_approve.h"

#include <sstream>

#include <gtest/gtest.h>

#include "KelvoCore/json.h"
#include "KelvoCore/line_transport.h"
#include "KelvoCore/protocol.h"
#include "testing/io_thread.h"
#include "testing/temp_dir.h"

namespace kelvo {
namespace {

using json::Value;
namespace fs = std::filesystem;

// One input line for respond() and the reply it should give. The name also becomes the test's
// suffix, so it may hold only letters, digits and underscores.
struct Message {
  std::string name;
  std::string line;
  std::optional<std::string> response;  // JSON; none: no answer at all
};

// GoogleTest finds this by argument lookup and prints the case's name in failures instead of its
// raw bytes.
void PrintTo(const Message& m, std::ostream* os) { *os << m.name; }

// Pastes id and arguments in as they are, so both must already be valid JSON: 5 gives a number,
// while a text id would need its own quotes.
std::string call(const std::string& id, const std::string& arguments, const std::string& name = "approve") {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + name +
         R"(","arguments":)" + arguments + "}}";
}

// Builds the expected reply to a tool call. The decision is dumped to a string first, so the
// client finds JSON inside the text field, not a nested object.
std::string content(const std::string& id, const Value& decision) {
  return Value{{"jsonrpc", "2.0"},
               {"id", json::parse(id)},
               {"result", {{"content", Value::array({{{"type", "text"}, {"text", json::dump(decision)}}})}}}}
      .dump();
}

class MCPMessageTest : public ::testing::TestWithParam<Message> {};

TEST_P(MCPMessageTest, AnswersAsTheClientExpects) {
  const auto& m = GetParam();
  // Allows calls whose tool is "Write", denies the rest without a message.
  auto verdict = [](const Value& args) {
    // A missing tool name reads as empty text and is therefore denied.
    return PermissionVerdict{args.value("tool_name", "") == "Write", std::nullopt};
  };
  auto got = MCPApprove::respond(m.line, verdict);
  // Whether there is a reply at all is checked first: notifications and lines that are not a JSON
  // object must get none, and the code below dereferences both sides.
  ASSERT_EQ(got.has_value(), m.response.has_value()) << got.value_or("(none)");
  if (!got) return;
  // Messages are separated by newlines, so a raw one inside a reply would split it in two. The
  // case whose content is x, newline, y shows that it stays escaped.
  EXPECT_EQ(got->find('\n'), std::string::npos);
  // Both sides are parsed, so spacing does not matter.
  EXPECT_EQ(json::parse(*got), json::parse(*m.response)) << *got;
}

// The tool description that the tools_list case splices into its expected reply. Only tool_name
// and input are required; a call may come without tool_use_id.
const std::string kTool =
    R"({"name":"approve","description":"Asks the user in Orvane whether this tool use may run.",)"
    R"("inputSchema":{"type":"object","properties":{"tool_name":{"type":"string"},"input":{"type":"object"},)"
    R"("tool_use_id":{"type":"string"}},"required":["tool_name","input"]}})";

// An absent id marks a notification, but a null id is answered. Params of the wrong type fall back
// to the default revision, and a method that is not text is treated as an unknown one (-32601). A
// wrong or missing tool name is an error in the params (-32602). An allowed call whose input is
// not an object gets an empty object back as its updated input.
INSTANTIATE_TEST_SUITE_P(
    Methods, MCPMessageTest,
    ::testing::Values(
        Message{"initialize_echoes_the_clients_revision",
                R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})",
                R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{}},)"
                R"("serverInfo":{"name":"orvane","version":"1.2.1"}}})"},
        Message{"initialize_defaults_its_revision", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":7})",
                R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},)"
                R"("serverInfo":{"name":"orvane","version":"1.2.1"}}})"},
        Message{"notification_gets_no_answer", R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                std::nullopt},
        Message{"not_json", "hello", std::nullopt},
        Message{"not_an_object", R"([{"id":1,"method":"ping"}])", std::nullopt},
        Message{"ping_with_a_text_id", R"({"jsonrpc":"2.0","id":"p-1","method":"ping"})",
                R"({"jsonrpc":"2.0","id":"p-1","result":{}})"},
        Message{"null_id_is_still_an_id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
                R"({"jsonrpc":"2.0","id":null,"result":{}})"},
        Message{"tools_list", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
                R"({"jsonrpc":"2.0","id":2,"result":{"tools":[)" + kTool + "]}}"},
        Message{"unknown_method", R"({"jsonrpc":"2.0","id":3,"method":"server/discover"})",
                R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found"}})"},
        Message{"method_not_text", R"({"jsonrpc":"2.0","id":4,"method":5})",
                R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found"}})"},
        Message{"other_tool", call("5", "{}", "Bash"),
                R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Unknown tool"}})"},
        Message{"call_without_name", R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{}})",
                R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"Unknown tool"}})"},
        Message{"allowed_returns_the_input_unchanged",
                call("7", R"({"tool_name":"Write","input":{"file_path":"/w/a.txt","content":"x\ny","n":1.5}})"),
                content("7", {{"behavior", "allow"},
                              {"updatedInput", {{"file_path", "/w/a.txt"}, {"content", "x\ny"}, {"n", 1.5}}}})},
        Message{"allowed_without_input", call("8", R"({"tool_name":"Write","input":"nope"})"),
                content("8", {{"behavior", "allow"}, {"updatedInput", Value::object()}})},
        Message{"denied_without_message", call("9", R"({"tool_name":"Bash","input":{"command":"ls"}})"),
                content("9", {{"behavior", "deny"}, {"message", "Denied."}})}),
    [](const auto& info) { return info.param.name; });

TEST(MCPApprove, InputsTooLongToReviewAreDeniedWithoutAsking) {
  int asked = 0;
  // Allows whatever it is asked, so a denial can only come from the length check; the counter
  // shows whether the person would have been bothered.
  auto verdict = [&](const Value&) {
    ++asked;
    return PermissionVerdict{true, std::nullopt};
  };
  // Dumps the arguments as JSON, so the command is escaped properly, and returns the whole parsed
  // reply.
  auto callWith = [&](const std::string& command) {
    const Value args{{"tool_name", "Bash"}, {"input", {{"command", command}}}};
    return json::parse(*MCPApprove::respond(call("1", json::dump(args)), verdict));
  };
  const std::string tooLong =
      R"({"behavior":"deny","message":"Too long to review in Orvane. Run it yourself in a terminal if you want it."})";
  // 3001 characters is one over the limit: the denial comes back and the counter stays at 0.
  EXPECT_EQ(callWith(std::string(3001, 'a'))["result"]["content"][0]["text"], tooLong);
  EXPECT_EQ(asked, 0);
  // Characters count, not bytes: 3000 two-byte letters are still reviewable.
  EXPECT_EQ(callWith(std::string(3000, 'a'))["result"]["content"][0]["text"], R"({"behavior":"allow","updatedInput":{"command":")" + std::string(3000, 'a') + "\"}}");
  std::string accented;
  // Each letter takes two bytes in UTF-8, which makes 6000 bytes but only 3000 characters.
  for (int i = 0; i < 3000; ++i) accented += "é";
  callWith(accented);
  // One question for the plain command at the limit and one for the accented one.
  EXPECT_EQ(asked, 2);

  // Every field whose text is written counts as well: the whole input is
  // what gets approved. Fields that are not text do not count.
  const std::string over(3001, 'x'), at(3000, 'x');
  // The limit holds for each field, not for their sum: the case with three texts of 3000
  // characters is reviewable at 9000 in all. One long text among several edits is enough to refuse
  // the input. A number, or an edits value that is not an array, is passed over.
  const struct {
    const char* what;
    Value input;
    bool reviewable;
  } cases[] = {
      {"a query", {{"query", over}}, false},
      {"a file body", {{"file_path", "/w/f"}, {"content", over}, {"command", 42}}, false},
      {"the text an edit replaces", {{"file_path", "/w/f"}, {"old_string", over}, {"new_string", ""}}, false},
      {"the text an edit writes", {{"file_path", "/w/f"}, {"old_string", "a"}, {"new_string", over}}, false},
      {"one of several edits",
       {{"file_path", "/w/f"}, {"edits", Value::array({{{"old_string", "a"}, {"new_string", "b"}},
                                                        {{"old_string", "c"}, {"new_string", over}}})}},
       false},
      {"a notebook cell", {{"notebook_path", "/w/n.ipynb"}, {"new_source", over}}, false},
      {"each at the limit",
       {{"file_path", "/w/f"}, {"old_string", at}, {"new_string", at}, {"edits", Value::array({{{"new_string", at}}})}},
       true},
      {"not text", {{"content", 5000}, {"edits", "x"}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(MCPApprove::reviewable({{"input", c.input}}), c.reviewable) << c.what;
}

struct SummaryCase {
  std::string name;
  Value input;
  std::string expected;
};

std::string numbered(const std::string& mark, int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += (i > from ? "\n" : "") + mark + "line " + std::to_string(i);
  return out;
}

TEST(MCPApprove, SummaryShowsWhatTheToolUseWouldDo) {
  // Has no newline at the end, which would otherwise count as a further, empty line: the edit case
  // shows "int a;" plus newline as two removed lines.
  std::string fifty;
  for (int i = 1; i <= 50; ++i) fifty += (i > 1 ? "\n" : "") + std::string("line ") + std::to_string(i);
  // 200 entries of about ten characters each make the JSON far longer than the 800 characters
  // kept. nlohmann::json sorts its keys, so the expected text can be cut from its dump.
  Value big = Value::object();
  for (int i = 0; i < 200; ++i) big["k" + std::to_string(1000 + i)] = i;
  // The limits in numbers: the path and 39 of the 50 new lines make 40 lines, and the other 11 are
  // counted. In the long edit, 5 characters of path line, 2003 of removed line and 992 of added
  // line make 3000; the cut line gets its mark and only the untouched "z" is counted as left out.
  // A folder is matched by whole path components, so /work/project is not inside /work/proj.
  // Without a path, the first non-empty text among known fields is shown, pattern before query.
  const std::vector<SummaryCase> cases{
      {"edit inside the folder",
       {{"file_path", "/work/proj/src/a.c"}, {"old_string", "int a;\n"}, {"new_string", "int b;"}},
       "src/a.c\n- int a;\n- \n+ int b;"},
      {"write outside the folder", {{"file_path", "/etc/hosts"}, {"content", "x"}}, "/etc/hosts\n+ x"},
      {"a neighbour folder is not inside", {{"file_path", "/work/project/a"}, {"content", ""}}, "/work/project/a\n+ "},
      {"fifty new lines", {{"file_path", "/work/proj/f"}, {"content", fifty}},
       "f\n" + numbered("+ ", 1, 39) + "\n… 11 more lines"},
      {"new_string wins over content", {{"file_path", "/w/f"}, {"new_string", "n"}, {"content", "c"}}, "/w/f\n+ n"},
      {"an edit that only removes shows what it removes", {{"file_path", "/w/f"}, {"old_string", "o"}}, "/w/f\n- o"},
      {"a path without written text", {{"file_path", "/w/f"}, {"new_string", 7}}, "/w/f"},
      {"every occurrence", {{"file_path", "/w/f"}, {"old_string", "a"}, {"new_string", "b"}, {"replace_all", true}},
       "/w/f\nreplace_all: true\n- a\n+ b"},
      {"every edit of a multiple edit",
       {{"file_path", "/work/proj/m.c"},
        {"edits", Value::array({{{"old_string", "a"}, {"new_string", "b\nc"}},
                                {{"old_string", "d"}, {"new_string", "e"}, {"replace_all", true}}})}},
       "m.c\n- a\n+ b\n+ c\nreplace_all: true\n- d\n+ e"},
      {"a notebook cell",
       {{"notebook_path", "/work/proj/n.ipynb"}, {"cell_id", "c7"}, {"new_source", "print(1)"}, {"edit_mode", "insert"},
        {"cell_type", "code"}},
       "n.ipynb\nedit_mode: insert\ncell_type: code\ncell_id: c7\n+ print(1)"},
      {"a file body under another tool's path key", {{"path", "/w/f"}, {"content", "x"}}, "/w/f\n+ x"},
      {"long lines are cut with a mark and the lines left out counted",
       {{"file_path", "/w/f"}, {"old_string", std::string(2000, 'o')}, {"new_string", std::string(1500, 'n') + "\nz"}},
       "/w/f\n- " + std::string(2000, 'o') + "\n+ " + std::string(990, 'n') + "…\n… 1 more lines"},
      {"command", {{"command", "make test"}, {"description", "Run the tests"}}, "make test"},
      {"first non-empty field in order", {{"query", "q"}, {"url", ""}, {"pattern", "p*"}}, "p*"},
      {"long command cut with a mark", {{"command", std::string(2000, 'a') + std::string(2000, 'b')}},
       std::string(2000, 'a') + std::string(1000, 'b') + "…"},
      {"sorted JSON otherwise", {{"zeta", 1}, {"alpha", {{"y", true}, {"b", nullptr}}}},
       R"({"alpha":{"b":null,"y":true},"zeta":1})"},
      {"sorted JSON cut with a mark", big, nlohmann::json(big).dump().substr(0, 800) + "…"},
  };
  // The tool name is the same for every input, commands and queries included, so these results
  // follow from the input's fields.
  for (const auto& c : cases) EXPECT_EQ(MCPApprove::summary("Edit", c.input, "/work/proj"), c.expected) << c.name;
}

TEST(MCPApprove, TheRequestCarriesTheTurnAndARedactedSummary) {
  auto ask = MCPApprove::permissionAsk(
      "agent-1", "turn-2",
      {{"tool_name", "Bash"}, {"tool_use_id", "toolu_9"}, {"input", {{"command", "export OPENAI_API_KEY=abcdef0123456789"}}}});
  EXPECT_EQ(ask.agent, AgentID("agent-1"));
  EXPECT_EQ(ask.turn, TurnID("turn-2"));
  EXPECT_EQ(ask.tool, "Bash");
  EXPECT_EQ(ask.toolUseID, "toolu_9");
  // Only the value is replaced; the variable's name stays readable for the person who decides.
  EXPECT_EQ(ask.input.raw(), "export OPENAI_API_KEY=[redacted]");

  auto bare = MCPApprove::permissionAsk("a", "t", {{"tool_name", 3}, {"tool_use_id", 4}});
  EXPECT_EQ(bare.tool, "tool");
  EXPECT_EQ(bare.toolUseID, std::nullopt);
  EXPECT_EQ(bare.input.raw(), "{}");
}

// A daemon that answers each connection's first frame with `answer`, or
// closes without answering when there is none.
class FakeDaemon {
 public:
  // A test builds this before it asks, since with no server at the path the bridge reports that
  // Orvane is not running.
  explicit FakeDaemon(testing::IoThread& io, std::string path) : io_(io), server_(io.executor(), std::move(path)) {}

  void answerNext(std::optional<Reply> answer) {
    // Serves one connection on the I/O thread and returns at once, leaving the test's thread free
    // to block in ask(). The future can be read once, so each answerNext() goes with one
    // received().
    served_ = io_.start(serveOne(std::move(answer)));
  }
  // The frame the bridge sent.
  ClientFrame received() { return served_.get(); }

 private:
  // Every value is named before its co_await: g++ 12 may destroy a
  // temporary of a co_await expression twice.
  async::awaitable<ClientFrame> serveOne(std::optional<Reply> answer) {
    auto connection = co_await server_.accept();
    std::optional<std::string> line = co_await connection->readLine();
    const ClientFrame frame = decodeClientFrame(line.value());
    if (answer) {
      // A reply to another request, id 101 when the bridge sent 1. Taking it for the answer would
      // turn the verdict into a denial, so the bridge must pass over it, and over the unreadable
      // line that follows.
      std::string stray = encodeFrame(ServerFrame(FrameReply{frame.id + 100, ReplyOk{}}));
      co_await connection->send(std::move(stray));
      std::string garbage = "not a frame";
      co_await connection->send(std::move(garbage));
      std::string reply = encodeFrame(ServerFrame(FrameReply{frame.id, *answer}));
      co_await connection->send(std::move(reply));
      // The bridge hangs up once it has its verdict.
      for (;;) {
        std::optional<std::string> more = co_await connection->readLine();
        if (!more) break;
      }
    }
    // Without an answer this comes right after the frame was read, so the bridge loses the daemon
    // while it waits for a verdict.
    connection->close();
    co_return frame;
  }

  testing::IoThread& io_;
  LineServer server_;
  std::future<ClientFrame> served_;
};

class MCPAskTest : public ::testing::Test {
 protected:
  // Sends the same tool use each time, so the tests can compare the request that arrives with one
  // fixed value.
  PermissionVerdict ask() {
    return MCPApprove::ask(socket_, "agent-1", "turn-1",
                           {{"tool_name", "Write"}, {"input", {{"file_path", "/w/a"}, {"content", "hi"}}}});
  }

  testing::IoThread io_;
  testing::TempDir dir_;
  // Declared after dir_ because its initializer reads it. This is only a path: nothing listens
  // there until a test makes a FakeDaemon.
  std::string socket_ = (dir_ / "kelvod.sock").string();
};

TEST_F(MCPAskTest, OneRequestPerCallAndTheDaemonsVerdict) {
  FakeDaemon daemon(io_, socket_);
  struct Case {
    Reply answer;
    PermissionVerdict expected;
  };
  // A permission reply passes through as it is, an error's text becomes the denial's message, and
  // a reply of another kind is a denial with a fixed message. Nothing but an explicit yes allows
  // the tool.
  const std::vector<Case> cases{
      {ReplyPermission{{true, std::nullopt}}, {true, std::nullopt}},
      {ReplyPermission{{false, "Not now."}}, {false, "Not now."}},
      {ReplyError{"This version of kelvod cannot do that yet."},
       {false, "This version of kelvod cannot do that yet."}},
      {ReplyOk{}, {false, "Orvane did not take the request."}},
  };
  for (const auto& c : cases) {
    daemon.answerNext(c.answer);
    EXPECT_EQ(ask(), c.expected) << caseName(c.answer);
    const ClientFrame frame = daemon.received();
    // The same daemon serves all the cases, but each call opens its own connection and numbers its
    // requests from 1 again.
    EXPECT_EQ(frame.id, 1);
    const auto* permission = std::get_if<RequestPermission>(&frame.request);
    ASSERT_TRUE(permission) << "no hello goes first";
    // The daemon is sent the readable summary, not the raw input, and no tool use id because the
    // call had none.
    EXPECT_EQ(permission->_0, (PermissionAsk{AgentID("agent-1"), TurnID("turn-1"), "Write",
                                             UntrustedText("/w/a\n+ hi"), std::nullopt}));
  }
}

TEST_F(MCPAskTest, ADaemonThatIsGoneIsADenial) {
  // No daemon was ever reached, so this is an ordinary verdict that can be passed on; losing one
  // after the request was sent throws instead.
  EXPECT_EQ(ask(), (PermissionVerdict{false, "Orvane is not running."}));
}

// The daemon hangs up on a call the person has not answered (it was
// killed): the call gets no answer, nor does anything after it, since the
// tool would send any answer to its model. The bridge ends with its input.
TEST_F(MCPAskTest, ADaemonThatHangsUpGetsTheToolNoAnswer) {
  FakeDaemon daemon(io_, socket_);
  daemon.answerNext(std::nullopt);
  EXPECT_THROW(ask(), MCPApprove::DaemonLost);
  // Waits until the first connection is finished before the next one is set up.
  daemon.received();

  daemon.answerNext(std::nullopt);
  const Environment env{{"KELVO_SOCKET", socket_}, {"KELVO_AGENT", "a"}, {"KELVO_TURN", "t"}};
  // Three lines, but only one connection is served: the first call loses the daemon, and then even
  // the ping, which needs no daemon, must stay unanswered.
  std::istringstream in(call("1", R"({"tool_name":"Bash","input":{"command":"ls"}})") + "\n" +
                        R"({"jsonrpc":"2.0","id":2,"method":"ping"})" + "\n" +
                        call("3", R"({"tool_name":"Bash","input":{"command":"pwd"}})") + "\n");
  std::ostringstream out, err;
  EXPECT_EQ(MCPApprove::run(env, in, out, err), 0);
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(in.eof()) << "the bridge ends with its input, not before";
  // Waits for the serving coroutine, which uses the server, before the daemon is destroyed at the
  // end of the test.
  daemon.received();
}

// The tool's folder may be deleted while it runs: the call is still
// answered, here with the daemon's absence, and the path is shown whole.
TEST(MCPApproveRun, AGoneWorkingFolderStillGetsAnAnswer) {
  testing::TempDir dir;
  // The working folder belongs to the whole process, so it is kept here and put back before the
  // checks; later tests need one that exists.
  const fs::path before = fs::current_path();
  const fs::path gone = dir / "gone";
  fs::create_directories(gone);
  fs::current_path(gone);
  // Linux lets a process's current folder be removed; asking for its path fails from then on.
  fs::remove(gone);
  const Environment env{{"KELVO_SOCKET", (dir / "none.sock").string()}, {"KELVO_AGENT", "a"}, {"KELVO_TURN", "t"}};
  std::istringstream in(call("1", R"({"tool_name":"Write","input":{"file_path":"/w/a","content":"hi"}})") + "\n");
  std::ostringstream out, err;
  const int status = MCPApprove::run(env, in, out, err);
  // Called without a folder, while the current one is gone: there is nothing to shorten the path
  // against, so it stays absolute.
  const std::string summary = MCPApprove::summary("Write", {{"file_path", (gone / "a").string()}, {"content", "hi"}});
  fs::current_path(before);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out.str(), content("1", {{"behavior", "deny"}, {"message", "Orvane is not running."}}) + "\n");
  EXPECT_EQ(summary, (gone / "a").string() + "\n+ hi");
}

TEST(MCPApproveRun, ServesUntilTheEndOfInput) {
  testing::TempDir dir;
  const Environment env{{"KELVO_SOCKET", (dir / "none.sock").string()}, {"KELVO_AGENT", "a"}, {"KELVO_TURN", "t"}};
  // The empty line between the two messages must produce no output of its own.
  std::istringstream in(call("1", R"({"tool_name":"Bash","input":{"command":"ls"}})") + "\n\n" +
                        R"({"jsonrpc":"2.0","id":2,"method":"ping"})" + "\n");
  std::ostringstream out, err;
  EXPECT_EQ(MCPApprove::run(env, in, out, err), 0);
  // An absent daemon denies the call but does not silence the bridge: the ping after it is still
  // answered, unlike after a daemon that hung up.
  EXPECT_EQ(out.str(), content("1", {{"behavior", "deny"}, {"message", "Orvane is not running."}}) + "\n" +
                           R"({"jsonrpc":"2.0","id":2,"result":{}})" + "\n");
  EXPECT_EQ(err.str(), "");

  // Leaves out one variable at a time. The input is empty, so a run that missed the gap would end
  // with 0 instead of 2. The complaint goes to the error stream, as the output carries only
  // protocol replies.
  for (const char* missing : {"KELVO_SOCKET", "KELVO_AGENT", "KELVO_TURN"}) {
    Environment partial = env;
    partial.erase(missing);
    std::istringstream none;
    std::ostringstream o, e;
    EXPECT_EQ(MCPApprove::run(partial, none, o, e), 2);
    EXPECT_EQ(e.str(), "mcp-approve needs KELVO_SOCKET, KELVO_AGENT and KELVO_TURN\n");
    EXPECT_EQ(o.str(), "");
  }
}

}  // namespace
}  // namespace kelvo
