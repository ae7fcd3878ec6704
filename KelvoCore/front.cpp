/*
 * Picks the folder, and where it can the session, that belongs to the window in front. choose()
 * turns the window class into a kind: a terminal is judged by the working folders of its
 * processes, an agent app by the live and recent sessions of its tool, an editor by its open
 * folders. The terminal and agent app paths share a Scene, answer with an index into the caller's
 * sessions and give an empty choice when several folders stay possible. Paths are compared as
 * strings, so they go through folder() first. The remaining functions read outside input: ask
 * links, process command lines and a JSON list of live sessions.
 */
#include "KelvoCore/front.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "KelvoCore/json.h"
#include "KelvoCore/utf8.h"

namespace kelvo::Front {
namespace {

// One exact, case-sensitive class name and its kind; kind() takes the first row that matches.
struct KindRow {
  std::string_view windowClass;
  Kind kind;
};

// X11 classes as each application ships them, with the instance name where
// it differs (some window managers report that one), and the macOS bundle
// identifiers, which Ghostty also uses as its class on Linux.
const KindRow kKindRows[] = {
    {"com.mitchellh.ghostty", Terminal{}},
    {"ghostty", Terminal{}},
    {"com.apple.Terminal", Terminal{}},
    {"com.googlecode.iterm2", Terminal{}},
    {"dev.warp.Warp-Stable", Terminal{}},
    {"com.github.wez.wezterm", Terminal{}},
    {"org.wezfurlong.wezterm", Terminal{}},
    {"gnome-terminal-server", Terminal{}},
    {"Gnome-terminal-server", Terminal{}},
    {"gnome-terminal", Terminal{}},
    {"Gnome-terminal", Terminal{}},
    {"konsole", Terminal{}},
    {"xterm", Terminal{}},
    {"XTerm", Terminal{}},
    {"kitty", Terminal{}},
    {"Alacritty", Terminal{}},
    {"alacritty", Terminal{}},
    {"xfce4-terminal", Terminal{}},
    {"Xfce4-terminal", Terminal{}},
    {"tilix", Terminal{}},
    {"Tilix", Terminal{}},
    {"foot", Terminal{}},
    {"footclient", Terminal{}},
    {"com.todesktop.230313mzl4w4u92", Editor{}},
    {"Cursor", Editor{}},
    {"cursor", Editor{}},
    {"com.anthropic.claudefordesktop", Agent{Harness::claudeCode}},
    {"com.openai.codex", Agent{Harness::codex}},
    {"com.anysphere.sand", Agent{Harness::grok}},
};

std::string homeFolder() {
  // An empty HOME counts as unset, and the password database is asked instead. An empty result
  // means that no home is known.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

std::string expandTilde(std::string_view path) {
  // Only "~" alone or before a slash is expanded: with the home /home/u, "~/src" becomes
  // "/home/u/src", while "~other/src" is returned unchanged.
  if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/')) return std::string(path);
  std::string home = homeFolder();
  if (home.empty()) return std::string(path);
  return home + std::string(path.substr(1));
}

// The order of first appearance is kept and the input need not be sorted: a, b, a gives a, b.
std::vector<std::string> unique(std::vector<std::string> items) {
  std::vector<std::string> out;
  for (auto& s : items)
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The inputs of one resolution; session subsets are lists of indices so the
// caller learns which of its sessions was chosen.
struct Scene {
  // Views of the caller's arrays, so a Scene must not outlive the call that builds it.
  std::span<const FrontSession> sessions;
  std::span<const FrontLive> live;
  // In the same clock and unit as the sessions' lastActive, since recent() subtracts the two.
  double now;

  std::vector<size_t> all() const {
    std::vector<size_t> out(sessions.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = i;
    return out;
  }
  // A session exactly as old as the window is no longer recent. One stamped later than `now` has a
  // negative age and counts as recent.
  bool recent(size_t i) const { return now - sessions[i].lastActive < recentWindow; }
  std::string workspaceOf(size_t i) const { return folder(sessions[i].workspace); }
};

// Gives none for an empty pool. The strict comparison keeps the session that comes first in the
// pool when two are equally new.
std::optional<size_t> newest(const Scene& s, const std::vector<size_t>& pool) {
  std::optional<size_t> best;
  for (size_t i : pool)
    if (!best || s.sessions[i].lastActive > s.sessions[*best].lastActive) best = i;
  return best;
}

// The ref alone does not identify a session; the tool has to agree as well.
std::optional<size_t> sessionFor(const Scene& s, const FrontLive& entry, const std::vector<size_t>& pool) {
  for (size_t i : pool)
    if (s.sessions[i].harness == entry.harness && s.sessions[i].ref == entry.ref) return i;
  return std::nullopt;
}

// The first live entry with a session in `pool` wins, so the order of `live` matters and not the
// age of the sessions. When `in` is set it must already be in folder()'s form, because it is
// compared with a normalised path.
std::optional<size_t> match(const Scene& s, const std::vector<const FrontLive*>& live, const std::vector<size_t>& pool,
                            const std::optional<std::string>& in) {
  for (const FrontLive* entry : live) {
    if (in && folder(entry->workspace) != *in) continue;
    if (auto found = sessionFor(s, *entry, pool)) return found;
  }
  return std::nullopt;
}

std::vector<const FrontLive*> pointers(std::span<const FrontLive> live) {
  std::vector<const FrontLive*> out;
  for (const auto& e : live) out.push_back(&e);
  return out;
}

// Names a session only when an agent process runs in the folder `in`. A live entry is preferred,
// since it names its session directly; failing that, the newest session in the folder whose tool
// is running there is taken.
std::optional<size_t> runningSession(const Scene& s, const std::string& in, const std::vector<FrontProcess>& agents,
                                     const std::vector<size_t>& pool) {
  std::vector<Harness> here;
  // The dereference relies on terminal(), which puts only processes with a known harness into
  // `agents`.
  for (const auto& p : agents)
    if (folder(p.cwd) == in) here.push_back(*harness(p.name));
  auto isHere = [&](size_t i) { return std::find(here.begin(), here.end(), s.sessions[i].harness) != here.end(); };
  if (here.empty()) return std::nullopt;
  if (auto m = match(s, pointers(s.live), pool, in); m && isHere(*m)) return m;
  std::vector<size_t> candidates;
  for (size_t i : pool)
    if (isHere(i) && s.workspaceOf(i) == in) candidates.push_back(i);
  return newest(s, candidates);
}

// Narrows the folders down by recent sessions, then by live entries; each step decides only when
// it leaves exactly one folder. With /a and /b open and recent sessions in /a alone, /a is chosen;
// with recent sessions in both, the live entries are asked.
FrontChoice severalFolders(const Scene& s, const std::vector<std::string>& folders,
                           const std::vector<FrontProcess>& agents) {
  std::vector<size_t> recent;
  std::vector<std::string> recentFolders;
  for (size_t i = 0; i < s.sessions.size(); ++i)
    if (contains(folders, s.workspaceOf(i)) && s.recent(i)) {
      recent.push_back(i);
      recentFolders.push_back(s.workspaceOf(i));
    }
  if (auto r = unique(recentFolders); r.size() == 1) {
    bool agentThere = std::any_of(agents.begin(), agents.end(), [&](const auto& p) { return folder(p.cwd) == r[0]; });
    // Without an agent process in the folder, the folder is still the answer but no session is
    // claimed. The search is limited to the recent sessions that led to it.
    return {r[0], agentThere ? runningSession(s, r[0], agents, recent) : std::nullopt};
  }
  std::vector<const FrontLive*> live;
  std::vector<std::string> liveFolders;
  for (const auto& e : s.live)
    if (contains(folders, folder(e.workspace))) {
      live.push_back(&e);
      liveFolders.push_back(folder(e.workspace));
    }
  // Here the folder counts only when one of its live entries also has a session. All sessions are
  // searched, as the recent ones did not settle the matter.
  if (auto l = unique(liveFolders); l.size() == 1)
    if (auto m = match(s, live, s.all(), l[0])) return {l[0], m};
  return {};
}

FrontChoice terminal(const Scene& s, std::span<const FrontProcess> processes) {
  std::vector<FrontProcess> agents, shells;
  // A process that is neither an agent tool nor a shell is left out, so its working folder has no
  // say.
  for (const auto& p : processes) {
    if (harness(p.name)) agents.push_back(p);
    if (isShell(p.name)) shells.push_back(p);
  }
  std::vector<std::string> folders;
  for (const auto& p : agents) folders.push_back(folder(p.cwd));
  for (const auto& p : shells) folders.push_back(folder(p.cwd));
  folders = unique(std::move(folders));
  if (folders.empty()) return {};
  // A single folder settles the choice even when only shells are in it; runningSession then finds
  // no agent and gives no session.
  if (folders.size() == 1) return {folders[0], runningSession(s, folders[0], agents, s.all())};
  return severalFolders(s, folders, agents);
}

// The window tells the tool but not the folder, so the folder is read back from the chosen
// session. Live entries are tried before recent sessions.
FrontChoice agentApp(const Scene& s, Harness h) {
  std::vector<const FrontLive*> live;
  std::vector<std::string> liveFolders;
  for (const auto& e : s.live)
    if (e.harness == h) {
      live.push_back(&e);
      liveFolders.push_back(folder(e.workspace));
    }
  // Several live entries may share the one folder; the first of them that has a session is taken.
  if (unique(liveFolders).size() == 1)
    if (auto m = match(s, live, s.all(), std::nullopt)) return {s.workspaceOf(*m), m};
  std::vector<size_t> recent;
  std::vector<std::string> recentFolders;
  for (size_t i = 0; i < s.sessions.size(); ++i)
    if (s.sessions[i].harness == h && s.recent(i)) {
      recent.push_back(i);
      recentFolders.push_back(s.workspaceOf(i));
    }
  if (unique(recentFolders).size() == 1) {
    // The dereference needs a non-empty pool. The single folder ensures that, because each folder
    // was added together with its session's index.
    size_t n = *newest(s, recent);
    return {s.workspaceOf(n), n};
  }
  return {};
}

// `v` is written only when the character is a hex digit, in either case of letters.
bool hexDigit(char c, int& v) {
  if (c >= '0' && c <= '9') v = c - '0';
  else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  else return false;
  return true;
}

// The host of an authority: without user-info and port, percent-decoded.
std::optional<std::string> hostOf(std::string_view authority) {
  // User-info goes first because it may hold a colon of its own: "u:x@ask:80" becomes "ask:80" and
  // then "ask". Cutting at the first colon before that would leave "u".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with("[")) return std::nullopt;  // an IP literal is never "ask"
  if (auto colon = authority.find(':'); colon != std::string_view::npos) authority = authority.substr(0, colon);
  return percentDecoded(authority);
}

// The raw value of the query's first item named "dir" (the name decoded);
// none when there is no such item or it has no "=".
std::optional<std::string_view> rawDirItem(std::string_view query) {
  while (true) {
    size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    size_t eq = item.find('=');
    // An escaped name such as "%64ir" matches too. A name with a broken escape decodes to none,
    // which does not equal "dir", so the search goes on. The value stays encoded for the caller to
    // decode.
    if (percentDecoded(item.substr(0, eq)) == "dir") {
      if (eq == std::string_view::npos) return std::nullopt;
      return item.substr(eq + 1);
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

// A JSON number that is a whole process id. Zero or below is refused: it
// would name a process group, or every process, to whoever signals it.
std::optional<int32_t> processID(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  double v = it->get<double>();
  // The negated range also refuses NaN, for which every comparison is false. It comes first so
  // that the cast sees only values that fit: 12.0 passes, while 12.5 is cut to 12, differs and is
  // refused.
  if (!(v >= 1 && v <= std::numeric_limits<int32_t>::max()) || v != static_cast<double>(static_cast<int64_t>(v)))
    return std::nullopt;
  return static_cast<int32_t>(v);
}

}  // namespace

std::optional<std::string> percentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Characters other than the percent sign are kept as they are; a plus stays a plus and is not
    // read as a space.
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    int hi = 0, lo = 0;
    // Two characters must follow the percent sign. In "a%4" it stands at 1, and 1 + 2 reaches the
    // size 3, so the text is refused; "a%41" has size 4 and gives "aA".
    if (i + 2 >= s.size()) return std::nullopt;
    if (!hexDigit(s[i + 1], hi) || !hexDigit(s[i + 2], lo)) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Checked on the decoded bytes, since escapes can produce what the text itself does not show:
  // %00 gives a NUL, and %FF is not valid UTF-8.
  if (out.find('\0') != std::string::npos || !isValidUTF8(out)) return std::nullopt;
  return out;
}

Kind kind(std::optional<std::string_view> windowClass) {
  // An absent class is treated like an unlisted one; for both, choose() gives an empty choice.
  if (!windowClass) return Other{};
  for (const auto& row : kKindRows)
    if (row.windowClass == *windowClass) return row.kind;
  return Other{};
}

// Expects a bare name, such as command() returns for a known tool: with a folder or an extension
// still on it, a name is not recognised.
std::optional<Harness> harness(std::string_view command) {
  if (command == "claude") return Harness::claudeCode;
  if (command == "codex") return Harness::codex;
  if (command == "grok") return Harness::grok;
  if (command == "agent" || command == "cursor-agent") return Harness::cursor;
  if (command == "ombrel") return Harness::ombrel;
  return std::nullopt;
}

bool isShell(std::string_view command) { return command == "zsh" || command == "bash" || command == "fish"; }

namespace {

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is kept.
std::string_view fileName(std::string_view path) { return path.substr(path.rfind('/') + 1); }

std::string_view without(std::string_view name, std::string_view extension) {
  // The size must be strictly greater, so a name that is only the extension does not become empty.
  return name.size() > extension.size() && name.ends_with(extension) ? name.substr(0, name.size() - extension.size())
                                                                     : name;
}

bool isNode(std::string_view name) { return name == "node" || name == "nodejs"; }

}  // namespace

// Tries the names a process goes by in turn and returns the first that is a known tool or shell. A
// tool run by Node would show only "node", so the script's name is tried as well: the arguments
// "node", "--flag", "/opt/bin/codex.js" give "codex".
std::string command(std::string_view comm, std::span<const std::string> arguments, std::string_view executable) {
  const std::string_view program = without(fileName(executable), ".exe");
  std::vector<std::string_view> names{without(comm, ".exe")};
  if (!arguments.empty()) names.push_back(without(fileName(arguments[0]), ".exe"));
  if (isNode(comm) || isNode(program)) {
    // Skips the program's own name and the options. The offset is 0 for an empty list, because
    // begin() + 1 would lie past its end.
    const auto script = std::find_if(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end(),
                                     [](const std::string& a) { return !a.empty() && a[0] != '-'; });
    if (script != arguments.end()) names.push_back(without(fileName(*script), ".js"));
  }
  names.push_back(program);
  for (std::string_view name : names)
    if (harness(name) || isShell(name)) return std::string(name);
  // With no known name the executable's file name is returned, which is empty when `executable`
  // is.
  return std::string(program);
}

// Normalises the text of a path without asking the file system, so the folder need not exist and
// symbolic links are not resolved. "/a/./b//../c/" becomes "/a/c"; an empty path stays empty.
std::string folder(std::string_view raw) {
  std::string path = expandTilde(raw);
  if (path.empty()) return path;
  bool absolute = path[0] == '/';
  std::vector<std::string_view> components;
  std::string_view rest(path);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view component = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (component.empty() || component == ".") continue;
    // In an absolute path ".." removes the component before it, and at the root it is dropped. In
    // a relative path it is kept as a component, so "a/../b" stays as it is.
    if (component == ".." && absolute) {
      if (!components.empty()) components.pop_back();
      continue;
    }
    components.push_back(component);
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < components.size(); ++i) {
    if (i > 0) out += '/';
    out += components[i];
  }
  // Only a relative path can be empty here: "./" has no components left and becomes ".", while the
  // root already holds its slash.
  return out.empty() ? "." : out;
}

// Has three results: none when the text is not an ask link with a non-empty "dir" item, a link
// without a folder when the path in it cannot be used, and a link with the normalised folder. A
// "dir" of %2Ftmp%2Fx gives /tmp/x.
std::optional<AskLink> askLink(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || url.substr(0, colon) != "orvane") return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  // The fragment is cut off first, so a question mark behind the "#" is not taken for the start of
  // the query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?");
  if (hostOf(rest.substr(0, end)) != "ask") return std::nullopt;
  // Searched from the start of the authority, so a path between the host and the question mark is
  // passed over.
  size_t question = rest.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  const std::optional<std::string_view> raw = rawDirItem(rest.substr(question + 1));
  if (!raw || raw->empty()) return std::nullopt;
  AskLink link;
  // A space or a control character anywhere means the link was never
  // escaped as a URL is: nothing in it is read as a path.
  if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
    return link;
  // Decoding comes before folder(), so that escaped slashes and dots are resolved as parts of the
  // path.
  if (std::optional<std::string> value = percentDecoded(*raw)) link.folder = folder(*value);
  return link;
}

std::optional<std::string> askFolder(std::string_view url) {
  std::optional<AskLink> link = askLink(url);
  // Merges two cases that askLink keeps apart: no ask link at all, and an ask link without a
  // usable folder.
  return link ? link->folder : std::nullopt;
}

std::vector<std::pair<FrontLive, int32_t>> grokLive(std::string_view bytes) {
  json::Value doc;
  try {
    doc = json::parse(bytes);
  } catch (const json::DecodeError&) {
    // Text that does not parse is treated like an empty list.
    return {};
  }
  if (!doc.is_array()) return {};
  // One element that is not an object discards the whole list, whereas an object with a missing or
  // unsuitable field is only skipped below.
  if (!std::all_of(doc.begin(), doc.end(), [](const auto& e) { return e.is_object(); })) return {};
  std::vector<std::pair<FrontLive, int32_t>> out;
  for (const auto& e : doc) {
    auto id = e.find("session_id"), cwd = e.find("cwd");
    if (id == e.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
    if (cwd == e.end() || !cwd->is_string() || cwd->get_ref<const std::string&>().empty()) continue;
    auto n = processID(e, "pid");
    if (!n) continue;
    // The folder is kept as it was written; the functions that compare live entries normalise it
    // themselves.
    out.push_back({FrontLive{Harness::grok, id->get<std::string>(), cwd->get<std::string>()}, *n});
  }
  return out;
}

// Each kind of window uses its own inputs: processes matter to a terminal, openFolders to an
// editor, where the first entry wins and no session is named, and sessions with live entries to a
// terminal or an agent app.
FrontChoice choose(std::optional<std::string_view> windowClass, std::span<const FrontProcess> processes,
                   std::span<const FrontSession> sessions, std::span<const std::string> openFolders,
                   std::span<const FrontLive> live, double now) {
  Scene scene{sessions, live, now};
  return std::visit(
      [&](const auto& k) -> FrontChoice {
        using K = std::decay_t<decltype(k)>;
        // A kind without a branch of its own ends in agentApp, which needs a `harness` member.
        if constexpr (std::is_same_v<K, Other>) return {};
        else if constexpr (std::is_same_v<K, Editor>)
          return openFolders.empty() ? FrontChoice{} : FrontChoice{folder(openFolders[0]), std::nullopt};
        else if constexpr (std::is_same_v<K, Terminal>) return terminal(scene, processes);
        else return agentApp(scene, k.harness);
      },
      kind(windowClass));
}

}  // namespace kelvo::Front
