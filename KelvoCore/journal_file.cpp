#include "KelvoCore/journal_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "KelvoCore/write_fully.h"

namespace kelvo {
namespace {

[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Best effort: makes a new name in `folder` durable.
void syncFolder(const std::filesystem::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void makeFolders(const std::filesystem::path& folder) {
  if (folder.empty()) return;
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) return;
  makeFolders(folder.parent_path());
  if (::mkdir(folder.c_str(), 0700) == 0)
    syncFolder(folder.parent_path());
  else if (errno != EEXIST)
    throwErrno("cannot create " + folder.string());
}

// Opens the file for appending, creating it 0600 when missing.
int openOrCreate(const std::filesystem::path& path) {
  constexpr int kFlags = O_RDWR | O_APPEND | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags);
  if (fd >= 0 || errno != ENOENT) return fd;
  fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
  if (fd >= 0) syncFolder(path.parent_path());
  if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), kFlags);
  return fd;
}

// Cuts the file back to just after its last line feed. False when the file
// may still end inside a line (it could not be read or cut).
bool cutTornTail(int fd) {
  off_t size = ::lseek(fd, 0, SEEK_END);
  if (size < 0) return false;
  if (size == 0) return true;
  constexpr off_t kBlock = 64 * 1024;
  std::vector<char> buf(kBlock);
  off_t end = size;
  while (end > 0) {
    off_t start = end > kBlock ? end - kBlock : 0;
    ssize_t n = ::pread(fd, buf.data(), static_cast<size_t>(end - start), start);
    if (n != end - start) return false;
    for (ssize_t i = n - 1; i >= 0; --i) {
      if (buf[static_cast<size_t>(i)] == '\n') {
        off_t keep = start + i + 1;
        return keep == size || (::ftruncate(fd, keep) == 0 && ::fsync(fd) == 0);
      }
    }
    end = start;
  }
  return ::ftruncate(fd, 0) == 0 && ::fsync(fd) == 0;  // no complete line at all
}

}  // namespace

JournalFile::JournalFile(const std::filesystem::path& path) : path_(path) {
  makeFolders(path_.parent_path());
  fd_ = openOrCreate(path_);
  if (fd_ < 0) throwErrno("cannot open " + path_.string());
  midLine_ = !cutTornTail(fd_);
}

JournalFile::~JournalFile() {
  if (fd_ >= 0) ::close(fd_);
}

void JournalFile::cutBack(off_t size) {
  // A fragment that cannot be cut keeps the next record off its line.
  if (::ftruncate(fd_, size) != 0 || ::fsync(fd_) != 0) midLine_ = true;
}

void JournalFile::append(std::string_view line) { append(std::vector<std::string>{std::string(line)}); }

void JournalFile::append(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  off_t before = ::lseek(fd_, 0, SEEK_END);
  if (before < 0) throwErrno("cannot find the end of " + path_.string());
  std::string bytes;
  size_t size = 1;
  for (const auto& line : lines) size += line.size() + 1;
  bytes.reserve(size);
  if (midLine_) bytes.push_back('\n');
  for (const auto& line : lines) {
    bytes.append(line);
    bytes.push_back('\n');
  }
  if (const int err = writeFully(fd_, bytes)) {
    cutBack(before);
    throw std::system_error(err, std::generic_category(), "cannot write to " + path_.string());
  }
  if (::fsync(fd_) != 0) {
    int err = errno;
    cutBack(before);
    throw std::system_error(err, std::generic_category(), "cannot synchronise " + path_.string());
  }
  midLine_ = false;
}

void JournalFile::forEachLine(const std::filesystem::path& path,
                              const std::function<void(std::string_view)>& each) {
  Reader(path).forEachLineIn(0, -1, each);
}

JournalFile::Reader::Reader(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
  struct stat st {};
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0) size_ = st.st_size;
}

JournalFile::Reader::~Reader() {
  if (fd_ >= 0) ::close(fd_);
}

off_t JournalFile::Reader::lineStartFrom(off_t at) const {
  char buf[16 << 10];
  for (off_t from = at - 1; fd_ >= 0;) {
    const ssize_t n = ::pread(fd_, buf, sizeof buf, from);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (const void* lf = std::memchr(buf, '\n', static_cast<size_t>(n)))
      return from + (static_cast<const char*>(lf) - buf) + 1;
    from += n;
  }
  return -1;
}

void JournalFile::Reader::forEachLineIn(off_t from, off_t to, const std::function<void(std::string_view)>& each) const {
  if (fd_ < 0) return;
  constexpr size_t kBlock = 1 << 20;
  std::string pending;  // the start of a line that crosses a block boundary
  // A small file (a new journal, a replay in a test) needs no whole block;
  // one byte more than its size sees the end in one read.
  const off_t end = to >= 0 ? to : size_;
  size_t size = kBlock;
  if (end >= from && static_cast<uint64_t>(end - from) < kBlock) size = static_cast<size_t>(end - from) + 1;
  // Not zeroed: every byte a line is read from comes from the file.
  const auto buf = std::make_unique_for_overwrite<char[]>(size + kLinePadding);
  for (off_t at = from;;) {
    size_t want = size;
    if (to >= 0) {
      if (at >= to) break;
      want = static_cast<size_t>(std::min<uint64_t>(want, static_cast<uint64_t>(to - at)));
    }
    const ssize_t n = ::pread(fd_, buf.get(), want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += n;
    std::string_view block(buf.get(), static_cast<size_t>(n));
    size_t start = 0;
    for (size_t lf = block.find('\n'); lf != std::string_view::npos; lf = block.find('\n', start)) {
      std::string_view piece = block.substr(start, lf - start);
      if (!pending.empty()) {
        pending.reserve(pending.size() + piece.size() + kLinePadding);
        pending.append(piece);
        each(pending);
        pending.clear();
      } else if (!piece.empty()) {
        each(piece);
      }
      start = lf + 1;
    }
    pending.append(block.substr(start));
  }
  if (!pending.empty()) {
    pending.reserve(pending.size() + kLinePadding);
    each(pending);
  }
}

}  // namespace kelvo
