#include "KelvoCore/server.h"

#include <algorithm>

#include "KelvoCore/text.h"

namespace kelvo {

namespace {

char32_t firstScalar(std::string_view character) {
  size_t i = 0;
  return text::nextScalar(character, i);
}

bool allBytes(std::string_view s, bool (*allowed)(char)) { return std::all_of(s.begin(), s.end(), allowed); }

bool isNameByte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

bool isHostByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '@' || c == '-';
}

bool isControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

Server Server::forHost(std::string host, std::string folder) {
  std::string name = defaultName(host);
  return Server{std::move(name), std::move(host), std::move(folder)};
}

std::string Server::defaultName(std::string_view host) {
  std::string_view machine = host;
  if (auto users = text::pieces(machine, '@'); !users.empty()) machine = users.back();
  if (auto labels = text::pieces(machine, '.'); !labels.empty()) machine = labels.front();
  std::string kept;
  text::forEachCharacter(text::lowercased(machine), [&](std::string_view character) {
    const char32_t c = firstScalar(character);
    if (c == U'-' || text::isLetter(c) || text::isNumber(c)) kept += character;
    return true;
  });
  return std::string(text::prefixCharacters(kept, maxName));
}

bool Server::validName(std::string_view name) {
  return !name.empty() && name.size() <= maxName && allBytes(name, isNameByte);
}

bool Server::validHost(std::string_view host) {
  return !host.empty() && host.size() <= maxHost && host.front() != '-' && allBytes(host, isHostByte);
}

bool Server::validFolder(std::string_view folder) {
  if (folder.empty() || text::characterCount(folder, maxFolder + 1) > maxFolder) return false;
  for (size_t i = 0; i < folder.size();)
    if (isControl(text::nextScalar(folder, i))) return false;
  return true;
}

std::optional<std::pair<Server, std::string>> Server::split(std::string_view text,
                                                            const std::vector<Server>& servers) {
  if (!text.starts_with('@')) return std::nullopt;
  const std::string_view afterAt = text.substr(1);
  size_t tokenEnd = afterAt.size();
  text::forEachCharacter(afterAt, [&](std::string_view character) {
    if (!text::isWhiteSpaceOrLineBreak(firstScalar(character))) return true;
    tokenEnd = static_cast<size_t>(character.data() - afterAt.data());
    return false;
  });
  const std::string wanted = text::lowercased(afterAt.substr(0, tokenEnd));
  auto it = std::find_if(servers.begin(), servers.end(), [&](const Server& s) { return s.name == wanted; });
  if (it == servers.end()) return std::nullopt;
  return std::pair{*it, std::string(text::trimmed(afterAt.substr(tokenEnd)))};
}

}  // namespace kelvo
