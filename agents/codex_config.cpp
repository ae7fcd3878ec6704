#include "agents/codex_config.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "KelvoCore/text.h"
#include "KelvoCore/utf8.h"

namespace kelvo::CodexConfig {
namespace {

namespace fs = std::filesystem;

// Only a regular file: a folder or device at the path reads as missing.
std::optional<std::string> readRegularFile(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!in.good() && !in.eof()) return std::nullopt;
  return content;
}

// A TOML value as text: a quoted string's contents (so a trailing comment
// stays out), else the text trimmed of spaces and quotes.
std::string tomlText(std::string_view value) {
  value = text::trimmed(value);
  if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
    const size_t close = value.find(value.front(), 1);
    if (close != std::string_view::npos) return std::string(value.substr(1, close - 1));
  }
  return std::string(text::trimmedOf(value, " \"'"));
}

}  // namespace

std::optional<std::string> setting(const Paths& paths, std::string_view key) {
  const auto content = readRegularFile(paths.home / ".codex/config.toml");
  if (!content || !isValidUTF8(*content)) return std::nullopt;
  for (std::string_view line : text::lines(*content)) {
    line = text::trimmed(line);
    if (line.starts_with('[')) return std::nullopt;
    const size_t equals = line.find('=');
    // The key itself, so "model_providers.x = ..." is not taken for it.
    if (equals == std::string_view::npos || text::trimmed(line.substr(0, equals)) != key) continue;
    return tomlText(line.substr(equals + 1));
  }
  return std::nullopt;
}

}  // namespace kelvo::CodexConfig
