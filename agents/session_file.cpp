#include "agents/session_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "KelvoCore/json.h"
#include "KelvoCore/utf8.h"

namespace kelvo {
namespace {

class RegularFile {
 public:
  // O_NONBLOCK keeps the open itself from waiting on a FIFO's writer;
  // fstat then refuses anything that is not a regular file.
  explicit RegularFile(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)) {
    struct stat st {};
    if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) close();
    if (fd_ >= 0) size_ = static_cast<size_t>(st.st_size);
  }
  ~RegularFile() { close(); }
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  size_t size() const { return size_; }

  // Up to `count` bytes from `offset`; fewer at the end of the file. Nothing
  // on a read error.
  std::optional<std::string> read(size_t offset, size_t count) const {
    std::string out(count, '\0');
    size_t got = 0;
    while (got < count) {
      ssize_t n = ::pread(fd_, out.data() + got, count - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
  }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
  size_t size_ = 0;
};

// A piece the window may have cut is dropped before it is copied: it can be
// the bulk of the window.
std::vector<std::string> split(std::string_view bytes, bool dropFirst, bool dropLast) {
  std::vector<std::string_view> pieces;
  while (!bytes.empty()) {
    size_t lf = bytes.find('\n');
    if (std::string_view piece = bytes.substr(0, lf); !piece.empty()) pieces.push_back(piece);
    if (lf == std::string_view::npos) break;
    bytes.remove_prefix(lf + 1);
  }
  size_t first = dropFirst && !pieces.empty() ? 1 : 0;
  size_t last = dropLast && pieces.size() > first ? pieces.size() - 1 : pieces.size();
  return std::vector<std::string>(pieces.begin() + static_cast<ptrdiff_t>(first),
                                  pieces.begin() + static_cast<ptrdiff_t>(last));
}

}  // namespace

namespace Lines {

std::optional<std::vector<std::string>> head(const std::filesystem::path& file, size_t bytes) {
  RegularFile f(file);
  if (!f.isOpen()) return std::nullopt;
  auto data = f.read(0, std::min(bytes, f.size()));
  if (!data || data->empty()) return std::nullopt;
  return split(*data, false, data->size() == bytes);
}

std::optional<std::vector<std::string>> tail(const std::filesystem::path& file, size_t bytes) {
  RegularFile f(file);
  if (!f.isOpen()) return std::nullopt;
  const size_t start = f.size() > bytes ? f.size() - bytes : 0;
  // Bounded by the window even when the tool appends while we read.
  auto data = f.read(start, f.size() - start);
  if (!data || data->empty()) return std::nullopt;
  return split(*data, start > 0, false);
}

// Lines grow at their front as earlier blocks are read; `line` holds the
// bytes after the latest line feed seen, unless the line is already too long.
bool backward(const std::filesystem::path& file, size_t maxLine,
              const std::function<bool(std::string_view line)>& visit) {
  constexpr size_t kBlock = 64 << 10;
  RegularFile f(file);
  if (!f.isOpen()) return false;
  std::string line;
  size_t length = 0;
  auto take = [&]() {
    const bool done = length > 0 && length < maxLine && visit(line);
    line.clear();
    length = 0;
    return done;
  };
  auto prepend = [&](std::string_view piece) {
    length += piece.size();
    if (length < maxLine) line.insert(0, piece);
    else line.clear();
  };
  for (size_t end = f.size(); end > 0;) {
    const size_t start = end > kBlock ? end - kBlock : 0;
    auto data = f.read(start, end - start);
    if (!data || data->size() != end - start) return false;
    std::string_view block(*data);
    for (size_t lf; (lf = block.rfind('\n')) != std::string_view::npos; block.remove_suffix(block.size() - lf)) {
      prepend(block.substr(lf + 1));
      if (take()) return true;
    }
    prepend(block);
    end = start;
  }
  return take();
}

}  // namespace Lines

namespace SessionFile {

std::optional<std::string> readWhole(const std::filesystem::path& file) {
  RegularFile f(file);
  if (!f.isOpen() || f.size() > kWholeLimit) return std::nullopt;
  // What the file holds beyond its size at the open was written since: a
  // document caught halfway fails to parse like any damaged one.
  return f.read(0, f.size());
}

std::optional<Status> statusOf(const std::filesystem::path& entry) {
  struct stat st {};
  if (::lstat(entry.c_str(), &st) != 0) return std::nullopt;
  return Status{S_ISREG(st.st_mode), S_ISDIR(st.st_mode),
                static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9};
}

std::optional<double> modified(const std::filesystem::path& entry) {
  auto s = statusOf(entry);
  return s ? std::optional<double>(s->modified) : std::nullopt;
}

std::vector<std::string> entries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return names;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<Json> object(std::string_view bytes) {
  Json doc = Json::parse(sanitizeUTF8(bytes), nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  return doc;
}

std::optional<Json> objectFile(const std::filesystem::path& file) {
  auto bytes = readWhole(file);
  return bytes ? object(*bytes) : std::nullopt;
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* text(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

const Json* objectMember(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v && v->is_object() ? v : nullptr;
}

bool flag(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v && v->is_boolean() && v->get<bool>();
}

}  // namespace SessionFile
}  // namespace kelvo
