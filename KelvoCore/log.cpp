#include "KelvoCore/log.h"

#include <pwd.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <systemd/sd-journal.h>

#include "KelvoCore/brand.h"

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

bool journalAvailable() {
  static const bool available = access("/run/systemd/journal/socket", W_OK) == 0;
  return available;
}

std::string homeFolder() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

}  // namespace

void write(std::string_view category, Level level, std::string_view message) {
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
}

std::string abbreviateHome(std::string_view text) {
  static const std::string home = homeFolder();
  std::string out(text);
  if (home.empty() || home == "/") return out;
  for (size_t at = out.find(home); at != std::string::npos; at = out.find(home, at + 1))
    out.replace(at, home.size(), "~");
  return out;
}

}  // namespace kelvo::log
