#pragma once
// The byte layer of the event journal: one record per line, appended and
// synchronised to the storage device before the append returns.
//  - Opening cuts a torn tail (a last line without its line feed, left by a
//    crash or a full disk) back to the last line feed, so the next line never
//    glues onto a fragment.
//    A complete line without its line feed is cut too: its append never
//    returned, so nothing was folded or sent from it.
//  - A failed append (write or fsync) cuts the file back to its size before
//    that append: a line is in the file exactly when its append succeeded.
//    Where a cut itself fails, the next append starts with a line feed of its
//    own, so a fragment can cost a blank line but never the next record.
//  - A newly created file has its folder synchronised too, or a power cut
//    could lose the file's name along with every synced line in it.
//  - Reading streams the file in 1 MiB blocks; a journal of hundreds of MB is
//    never held twice in memory.
// Appends are not locked here; the journal above serialises them.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

class JournalFile {
 public:
  // Creates missing folders (0700) and the file (0600). Throws
  // std::system_error when the folder or the file cannot be made or opened.
  explicit JournalFile(const std::filesystem::path& path);
  ~JournalFile();
  JournalFile(const JournalFile&) = delete;
  JournalFile& operator=(const JournalFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes `line` and a line feed, then syncs. Throws std::system_error and
  // leaves the file as it was on any failure.
  void append(std::string_view line);
  // The same for several lines at once: one write and one sync for all of
  // them, and on failure none of them stays.
  void append(const std::vector<std::string>& lines);

  // Every line handed out is followed in memory by at least this many
  // readable bytes (of any value), so a parser that reads ahead in wide
  // blocks can take the line where it lies instead of copying it.
  static constexpr size_t kLinePadding = 64;

  // Calls `each` with every non-empty line of the file in order (without its
  // line feed; a torn last line is passed too). A missing or unreadable file
  // gives no lines; never throws of its own.
  static void forEachLine(const std::filesystem::path& path,
                          const std::function<void(std::string_view)>& each);

  // The file open for reading in ranges of lines, for a reader that splits
  // it among threads. A missing or unreadable file reads as empty.
  class Reader {
   public:
    explicit Reader(const std::filesystem::path& path);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    off_t size() const { return size_; }
    // The start of the first line at or after `at` (past 0), or -1 where
    // no line starts there.
    off_t lineStartFrom(off_t at) const;
    // The lines from byte `from` (a line's start) up to `to` (a line's
    // start, or -1: to the end), as forEachLine hands them out; safe to
    // call from several threads at once.
    void forEachLineIn(off_t from, off_t to, const std::function<void(std::string_view)>& each) const;

   private:
    int fd_;
    off_t size_ = 0;
  };

 private:
  void cutBack(off_t size);

  std::filesystem::path path_;
  int fd_ = -1;
  bool midLine_ = false;  // the file may end without a line feed
};

}  // namespace kelvo
