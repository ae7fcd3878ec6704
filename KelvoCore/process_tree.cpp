#include "KelvoCore/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "KelvoCore/utf8.h"

namespace kelvo::ProcessTree {
namespace {

constexpr size_t kPathBuffer = 4096;
constexpr std::string_view kDeleted = " (deleted)";

std::string procPath(int32_t pid, std::string_view rest) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(rest);
}

std::optional<std::string> readSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
  ::close(fd);
  if (n < 0) return std::nullopt;
  return text;
}

// The target of a /proc link. The kernel marks a file or folder removed
// since it was opened with " (deleted)"; the path it had is what we want.
std::optional<std::string> readLink(int32_t pid, std::string_view name) {
  if (pid <= 0) return std::nullopt;
  std::string buf(kPathBuffer, '\0');
  ssize_t n = ::readlink(procPath(pid, name).c_str(), buf.data(), buf.size());
  if (n <= 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  if (buf.empty()) return std::nullopt;
  return buf;
}

std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end == s.data()) return std::nullopt;
  return v;
}

std::optional<int64_t> pidName(const char* name) {
  std::string_view s(name);
  auto v = parseInt(s);
  if (!v || std::to_string(*v) != s) return std::nullopt;
  return v;
}

// The fields after "pid (comm) ": the name may hold spaces and parentheses,
// so the fields start after the last ')'.
std::optional<int32_t> parentFromStat(std::string_view stat) {
  auto close = stat.rfind(')');
  if (close == std::string_view::npos || close + 4 >= stat.size()) return std::nullopt;
  auto rest = stat.substr(close + 4);  // ") S " then the parent's pid
  auto ppid = parseInt(rest.substr(0, rest.find(' ')));
  if (!ppid || *ppid <= 0 || *ppid > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(*ppid);
}

void forEachEntry(const std::string& folder, const std::function<void(const char*)>& visit) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return;
  while (const dirent* e = ::readdir(dir.get()))
    if (e->d_name[0] != '.') visit(e->d_name);
}

void appendPids(std::string_view text, std::vector<int32_t>& out) {
  while (!text.empty() && out.size() < maxChildren) {
    auto space = text.find(' ');
    if (auto v = parseInt(text.substr(0, space)); v && *v > 0) out.push_back(static_cast<int32_t>(*v));
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
}

// Kernels built without the per-thread children lists: every process whose
// parent is `pid`.
std::vector<int32_t> childrenByScan(int32_t pid) {
  std::vector<int32_t> out;
  forEachEntry("/proc", [&](const char* name) {
    auto candidate = pidName(name);
    if (!candidate || out.size() >= maxChildren) return;
    auto stat = readSmallFile("/proc/" + std::string(name) + "/stat");
    if (stat && parentFromStat(*stat) == pid) out.push_back(static_cast<int32_t>(*candidate));
  });
  return out;
}

std::optional<Status> statusFromStat(std::string_view stat) {
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // From the state (field 3) on, space-separated; the start time is field 22.
  std::vector<std::string_view> fields;
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty() && fields.size() < 20) {
    const auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    const auto end = rest.find(' ');
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  Status out;
  out.state = fields[0][0];
  auto ppid = parseInt(fields[1]), pgrp = parseInt(fields[2]), sid = parseInt(fields[3]);
  uint64_t start = 0;
  auto [end, ec] = std::from_chars(fields[19].data(), fields[19].data() + fields[19].size(), start);
  if (!ppid || !pgrp || !sid || ec != std::errc() || end != fields[19].data() + fields[19].size()) return std::nullopt;
  if (*ppid < 0 || *ppid > INT32_MAX || *pgrp < 0 || *pgrp > INT32_MAX || *sid < 0 || *sid > INT32_MAX)
    return std::nullopt;
  out.parent = static_cast<int32_t>(*ppid);
  out.group = static_cast<int32_t>(*pgrp);
  out.session = static_cast<int32_t>(*sid);
  out.startTime = start;
  return out;
}

std::vector<std::string> nulSeparated(int32_t pid, std::string_view file) {
  if (pid <= 0) return {};
  auto raw = readSmallFile(procPath(pid, file));
  std::vector<std::string> out;
  if (!raw) return out;
  for (size_t start = 0; start < raw->size();) {
    const size_t nul = std::min(raw->find('\0', start), raw->size());
    out.push_back(raw->substr(start, nul - start));
    start = nul + 1;
  }
  return out;
}

}  // namespace

std::optional<int32_t> parent(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = readSmallFile(procPath(pid, "stat"));
  return stat ? parentFromStat(*stat) : std::nullopt;
}

std::vector<int32_t> children(int32_t pid) {
  if (pid <= 0) return {};
  std::vector<int32_t> out;
  bool listed = false, anyThread = false;
  forEachEntry(procPath(pid, "task"), [&](const char* tid) {
    anyThread = true;
    if (auto text = readSmallFile(procPath(pid, "task/" + std::string(tid) + "/children"))) {
      listed = true;
      appendPids(*text, out);
    }
  });
  if (anyThread && !listed) return childrenByScan(pid);
  return out;
}

bool hasChildren(int32_t pid) { return !children(pid).empty(); }

std::optional<std::string> command(int32_t pid) {
  auto path = readLink(pid, "exe");
  if (!path) return std::nullopt;
  auto name = sanitizeUTF8(path->substr(path->rfind('/') + 1));
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> name(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  auto text = readSmallFile(procPath(pid, "comm"));
  if (!text) return std::nullopt;
  if (text->ends_with('\n')) text->pop_back();
  if (text->empty()) return std::nullopt;
  return sanitizeUTF8(*text);
}

std::optional<std::string> executable(int32_t pid) { return readLink(pid, "exe"); }

std::optional<std::string> workingDirectory(int32_t pid) { return readLink(pid, "cwd"); }

std::optional<uint32_t> owner(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  auto status = readSmallFile(procPath(pid, "status"));
  if (!status) return std::nullopt;
  auto at = status->find("\nUid:\t");
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*status).substr(at + 6);
  auto uid = parseInt(rest.substr(0, rest.find('\t')));
  if (!uid || *uid < 0 || *uid > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*uid);
}

std::optional<Status> status(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = readSmallFile(procPath(pid, "stat"));
  return stat ? statusFromStat(*stat) : std::nullopt;
}

std::vector<std::string> arguments(int32_t pid) { return nulSeparated(pid, "cmdline"); }

std::vector<std::string> environment(int32_t pid) { return nulSeparated(pid, "environ"); }

std::vector<int32_t> all() {
  std::vector<int32_t> out;
  forEachEntry("/proc", [&](const char* name) {
    if (auto pid = pidName(name); pid && *pid <= INT32_MAX) out.push_back(static_cast<int32_t>(*pid));
  });
  return out;
}

std::vector<int32_t> groupMembers(int32_t group) {
  std::vector<int32_t> out;
  if (group <= 0) return out;
  for (int32_t pid : all()) {
    auto s = status(pid);
    if (s && s->group == group && s->state != 'Z' && s->state != 'X') out.push_back(pid);
  }
  return out;
}

bool descends(int32_t pid, const std::set<int32_t>& anyOf, const ParentLookup& parentOf) {
  if (anyOf.empty() || pid <= 1) return false;
  for (int tests = 0; tests < maxAncestorTests; ++tests) {
    if (anyOf.contains(pid)) return true;
    auto up = parentOf(pid);
    if (!up || *up <= 1) return false;
    pid = *up;
  }
  return false;
}

bool descends(int32_t pid, const std::set<int32_t>& anyOf) { return descends(pid, anyOf, parent); }

}  // namespace kelvo::ProcessTree
