#include "KelvoCore/log.h"
#include "KelvoCore/log_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <systemd/sd-journal.h>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <system_error>

#include "KelvoCore/brand.h"
#include "KelvoCore/utf8.h"

namespace kelvo::log {
namespace {

int priority(Level level) {
  switch (level) {
    case Level::debug: return LOG_DEBUG;
    case Level::info: return LOG_INFO;
    case Level::notice: return LOG_NOTICE;
    case Level::error: return LOG_ERR;
    case Level::fault: return LOG_CRIT;
  }
  return LOG_INFO;
}

std::atomic<bool> standardErrorOnly = false;

bool journalAvailable() {
  static const bool available = access("/run/systemd/journal/socket", W_OK) == 0;
  return available && !standardErrorOnly;
}

const char* levelName(Level level) {
  switch (level) {
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::notice: return "notice";
    case Level::error: return "error";
    case Level::fault: return "fault";
  }
  return "info";
}

// The file lines are kept in, once a process asked for one.
class LogFile {
 public:
  bool open(const std::filesystem::path& file, uint64_t limit) {
    std::lock_guard guard(lock_);
    path_ = file;
    limit_ = limit;
    if (!file.empty()) return reopen();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return false;
  }

  void write(std::string_view category, Level level, std::string_view message) {
    std::lock_guard guard(lock_);
    if (fd_ < 0) return;
    std::string line = stamp() + " " + levelName(level) + " [" + std::string(category) + "] " + std::string(message);
    line.push_back('\n');
    if (size_ > 0 && size_ + line.size() > limit_) rotate();
    if (fd_ < 0) return;
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n > 0) size_ += static_cast<uint64_t>(n);
  }

 private:
  static std::string stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return out;
  }

  bool reopen() {
    if (fd_ >= 0) ::close(fd_);
    std::error_code ec;
    const auto folder = path_.parent_path();
    if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
      std::filesystem::create_directories(folder, ec);
      ::chmod(folder.c_str(), 0700);
    }
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return false;
    ::fchmod(fd_, 0600);  // one made earlier by hand keeps no wider mode
    struct stat st {};
    size_ = ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return true;
  }

  void rotate() {
    std::string older = path_.string() + ".1";
    ::rename(path_.c_str(), older.c_str());
    reopen();
  }

  std::mutex lock_;
  std::filesystem::path path_;
  uint64_t limit_ = 0;
  uint64_t size_ = 0;
  int fd_ = -1;
};

LogFile& logFile() {
  static LogFile* file = new LogFile();  // never destroyed: lines may come during exit
  return *file;
}

std::string homeFolder() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

uint32_t codePoint(std::string_view bytes) {
  const auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  switch (bytes.size()) {
    case 2: return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3: return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default: return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

// Characters a log reader would not see, or would see break, join or turn
// the line around: C1 controls, the Arabic letter mark, zero-width spaces
// and joiners, the direction marks, embeddings, overrides and isolates,
// the line and paragraph separators, the invisible operators and the
// byte-order mark.
bool hidden(uint32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

std::string hex(uint32_t value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, value >>= 4) out[static_cast<size_t>(i)] = kDigits[value & 0xF];
  return out;
}

// The escape or the bytes that show the well-formed sequence `bytes`.
std::string shown(std::string_view bytes) {
  if (bytes.size() > 1) {
    const uint32_t c = codePoint(bytes);
    return hidden(c) ? "\\u" + hex(c, 4) : std::string(bytes);
  }
  switch (const char c = bytes[0]) {
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default:
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return "\\x" + hex(static_cast<unsigned char>(c), 2);
      return std::string(1, c);
  }
}

}  // namespace

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kMaxMessageBytes) + 16);
  for (size_t at = 0; at < text.size();) {
    const size_t length = utf8SequenceLength(text, at);
    const std::string piece = length == 0 ? "\\x" + hex(static_cast<unsigned char>(text[at]), 2)
                                          : shown(text.substr(at, length));
    if (out.size() + piece.size() > kMaxMessageBytes) {
      out += " [" + std::to_string(text.size() - at) + " more bytes not logged]";
      break;
    }
    out += piece;
    at += std::max<size_t>(length, 1);
  }
  return out;
}

void write(std::string_view category, Level level, std::string_view raw) {
  const std::string message = escaped(raw);
  if (journalAvailable()) {
    std::string id(Brand::bundlePrefix);
    sd_journal_send("MESSAGE=%.*s", static_cast<int>(message.size()), message.data(),
                    "PRIORITY=%d", priority(level), "SYSLOG_IDENTIFIER=%s", id.c_str(),
                    "CATEGORY=%.*s", static_cast<int>(category.size()), category.data(), nullptr);
    return;
  }
  std::fprintf(stderr, "%.*s [%.*s] %.*s\n", static_cast<int>(Brand::bundlePrefix.size()),
               Brand::bundlePrefix.data(), static_cast<int>(category.size()), category.data(),
               static_cast<int>(message.size()), message.data());
  logFile().write(category, level, message);
}

bool keepInFile(const std::filesystem::path& file, uint64_t limit) {
  if (journalAvailable()) return false;
  return logFile().open(file, limit);
}

bool toJournal() { return journalAvailable(); }

void toStandardError() { standardErrorOnly = true; }

std::string abbreviateHome(std::string_view text) {
  static const std::string home = homeFolder();
  std::string out(text);
  if (home.empty() || home == "/") return out;
  for (size_t at = out.find(home); at != std::string::npos; at = out.find(home, at + 1))
    out.replace(at, home.size(), "~");
  return out;
}

}  // namespace kelvo::log
