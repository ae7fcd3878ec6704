#pragma once
// Reading the agent tools' session files, which are outside input of any
// size and kind. Every open refuses what is not a regular file (a FIFO would
// block the caller forever, a device could stream without end) and does not
// follow a symbolic link in the last component, like the folder walks, which
// never follow links either. Every read is bounded: a transcript is read as a
// window at its start or end (`Lines`), and small JSON documents whole only up
// to kWholeLimit, so a 700 MB file costs what a small one does. Bytes become
// text through sanitizeUTF8, so one stray byte never loses a whole line.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kelvo {

// The lines of a window of a file: split at every line feed, empty pieces
// dropped, a carriage return kept; a piece that the window may have cut in
// the middle is dropped. Nothing when the file cannot be read or the window
// holds no bytes.
namespace Lines {
// The first `bytes` bytes; when the file is at least that long the last
// piece is dropped, even if it happens to be a whole line.
std::optional<std::vector<std::string>> head(const std::filesystem::path& file, size_t bytes);
// The last `bytes` bytes; when the window starts after the file's first
// byte, its first piece is dropped.
std::optional<std::vector<std::string>> tail(const std::filesystem::path& file, size_t bytes);
// Calls `visit` with each non-empty line (split at line feeds) from the last
// to the first, reading the file backwards in blocks, until `visit` returns
// true; a line of `maxLine` bytes or more is passed over without being kept.
// Only the bytes the file held at the open are read. False when the file
// cannot be read or no line was taken.
bool backward(const std::filesystem::path& file, size_t maxLine,
              const std::function<bool(std::string_view line)>& visit);
}  // namespace Lines

namespace SessionFile {

using Json = nlohmann::ordered_json;

// Larger documents than any tool's metadata file count as unreadable.
inline constexpr size_t kWholeLimit = 4 << 20;

// The whole file; nothing when it is not a regular file, cannot be read or
// is larger than kWholeLimit.
std::optional<std::string> readWhole(const std::filesystem::path& file);
// What a walk needs of an entry, of the link itself for a symbolic link.
struct Status {
  bool regular = false;
  bool folder = false;
  double modified = 0;  // seconds since 1970
};
// Nothing when the entry's attributes cannot be read.
std::optional<Status> statusOf(const std::filesystem::path& entry);
std::optional<double> modified(const std::filesystem::path& entry);
// The names of a folder's direct entries in byte order, hidden ones too;
// empty when it cannot be listed.
std::vector<std::string> entries(const std::filesystem::path& folder);

// A JSON document whose top level is an object; nothing for anything else.
std::optional<Json> object(std::string_view bytes);
std::optional<Json> objectFile(const std::filesystem::path& file);

// A member of an object of the asked type; null when absent, of another type
// or when `object` is not an object.
const std::string* text(const Json& object, std::string_view key);
const Json* member(const Json& object, std::string_view key);
const Json* objectMember(const Json& object, std::string_view key);
// Set only by the JSON value true.
bool flag(const Json& object, std::string_view key);

}  // namespace SessionFile
}  // namespace kelvo
