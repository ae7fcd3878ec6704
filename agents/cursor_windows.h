#pragma once
// The folders open in Cursor's windows, read from the bytes of its global
// storage file (~/.config/Cursor/User/globalStorage/storage.json): the last
// active window's folder first, then every opened window's, each path once.
// Bytes that are not the expected JSON give an empty list; nothing fails.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kelvo::CursorWindows {

std::vector<std::string> folders(std::string_view bytes);
// One window entry's folder: its "folder", else its workspace identifier's
// "uri" (a string, or an object's "external" when present, else "fsPath").
std::vector<std::string> fileFolders(const nlohmann::ordered_json& window);
// A "file:" URL's decoded path (even a ".code-workspace" file), or a plain
// absolute path that is not a ".code-workspace" file.
std::optional<std::string> filePath(const nlohmann::ordered_json* value);

// The percent-decoded path of a URL of any scheme, possibly empty; nothing
// when the text is not a URL.
std::optional<std::string> urlPath(std::string_view url);

}  // namespace kelvo::CursorWindows
