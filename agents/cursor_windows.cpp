#include "agents/cursor_windows.h"

#include <algorithm>

#include "KelvoCore/front.h"
#include "KelvoCore/json.h"
#include "agents/session_file.h"

namespace kelvo::CursorWindows {
namespace {

using SessionFile::Json;

constexpr std::string_view kWorkspaceFile = ".code-workspace";

bool isSchemeChar(char c, bool first) {
  bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Spaces, controls and the characters a URL never holds unescaped.
bool hasForbiddenChar(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f || std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos;
  });
}

}  // namespace

std::optional<std::string> urlPath(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || hasForbiddenChar(url)) return std::nullopt;
  for (size_t i = 0; i < colon; ++i)
    if (!isSchemeChar(url[i], i == 0)) return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.starts_with("//")) {
    size_t slash = rest.find('/', 2);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  return Front::percentDecoded(rest);
}

std::optional<std::string> filePath(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  const std::string& s = value->get_ref<const std::string&>();
  if (s.starts_with("file:"))
    if (auto path = urlPath(s); path && !path->empty()) return path;
  if (s.starts_with("/") && !s.ends_with(kWorkspaceFile)) return s;
  return std::nullopt;
}

std::vector<std::string> fileFolders(const Json& window) {
  if (!window.is_object()) return {};
  if (auto path = filePath(SessionFile::member(window, "folder"))) return {*path};
  const Json* identifier = SessionFile::objectMember(window, "workspaceIdentifier");
  if (!identifier) return {};
  const Json* uri = SessionFile::member(*identifier, "uri");
  if (auto path = filePath(uri)) return {*path};
  if (!uri || !uri->is_object()) return {};
  const Json* external = SessionFile::member(*uri, "external");
  auto path = filePath(external ? external : SessionFile::member(*uri, "fsPath"));
  return path ? std::vector<std::string>{*path} : std::vector<std::string>{};
}

std::vector<std::string> folders(std::string_view bytes) {
  auto doc = SessionFile::object(bytes);
  const Json* state = doc ? SessionFile::objectMember(*doc, "windowsState") : nullptr;
  if (!state) return {};
  std::vector<std::string> all;
  if (const Json* last = SessionFile::member(*state, "lastActiveWindow")) all = fileFolders(*last);
  if (const Json* opened = SessionFile::member(*state, "openedWindows"); opened && opened->is_array())
    for (const auto& window : *opened)
      for (auto& f : fileFolders(window)) all.push_back(std::move(f));
  std::vector<std::string> out;
  for (auto& f : all)
    if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(std::move(f));
  return out;
}

}  // namespace kelvo::CursorWindows
