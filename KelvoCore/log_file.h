#pragma once
// Without a system journal, a process may also keep its log lines in a file
// of its own: a daemon started by the app has its standard error nowhere a
// person can read it.
#include <cstdint>
#include <filesystem>

namespace kelvo::log {

// From now on, when there is no system journal, every line is also appended
// to `file` (made 0600, its folder 0700), with the time and level. A file
// that passes `limit` bytes is renamed to `file` + ".1", replacing the one
// before, and a new one is begun. A line that cannot be written is lost
// without a word. False when the journal is there (the file is not used)
// or the file cannot be opened. An empty path stops keeping lines.
bool keepInFile(const std::filesystem::path& file, uint64_t limit = 1 << 20);
// Whether lines go to the system journal.
bool toJournal();
// From now on every line goes to standard error, journal or not: for a test
// that reads what a process of its own logged (a death test's child).
void toStandardError();

}  // namespace kelvo::log
