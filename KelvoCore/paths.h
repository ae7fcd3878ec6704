#pragma once
// Every file and folder the system reads or writes. The data root holds the
// journal, the socket, per-turn launch files, logs, task folders and
// attachments; on Linux it is $XDG_DATA_HOME/Orvane (default
// ~/.local/share/Orvane) unless KELVO_HOME names another folder. The agent
// tools' own files under the home folder are only read.
// The socket's path must fit a sockaddr_un: we keep the 103-byte limit of the
// most restrictive platform so a data root that works here works everywhere.
#include <cstddef>
#include <filesystem>
#include <functional>

#include "KelvoCore/environment.h"

namespace kelvo {

inline constexpr size_t kSocketPathLimit = 103;

struct Paths {
  std::filesystem::path root;
  std::filesystem::path home;

  // Home is HOME when present (even empty), else the account's home folder.
  // Root is KELVO_HOME when set and not empty (relative to the current
  // folder), else "Orvane" in the XDG data folder.
  static Paths current(const Environment& environment);

  // Creates root, launch, logs, workspaces and attachments (0700, missing
  // parents too) and narrows existing ones to 0700. Throws
  // std::filesystem::filesystem_error at the first folder that fails.
  void prepare() const;

  std::filesystem::path journal() const { return root / "journal.jsonl"; }
  std::filesystem::path socket() const { return root / "kelvod.sock"; }
  std::filesystem::path launch() const { return root / "launch"; }
  std::filesystem::path logs() const { return root / "logs"; }
  std::filesystem::path workspaces() const { return root / "workspaces"; }
  std::filesystem::path attachments() const { return root / "attachments"; }

  std::filesystem::path claudeProjects() const { return home / ".claude/projects"; }
  std::filesystem::path claudeUserSettings() const { return home / ".claude/settings.json"; }
  std::filesystem::path codexSessions() const { return home / ".codex/sessions"; }
  std::filesystem::path grokSessions() const { return home / ".grok/sessions"; }
  std::filesystem::path grokActive() const { return home / ".grok/active_sessions.json"; }
  std::filesystem::path cursorProjects() const { return home / ".cursor/projects"; }
  std::filesystem::path cursorChats() const { return home / ".cursor/chats"; }
  std::filesystem::path cursorACP() const { return home / ".cursor/acp-sessions"; }
  std::filesystem::path copilotSessions() const { return home / ".copilot/session-state"; }
  // Cursor is an Electron application: its user data lives in ~/.config/Cursor.
  std::filesystem::path cursorWorkspaces() const { return home / ".config/Cursor/User/workspaceStorage"; }
  std::filesystem::path cursorStorage() const { return home / ".config/Cursor/User/globalStorage/storage.json"; }

  friend bool operator==(const Paths&, const Paths&) = default;
};

// Throws UserError "socket path too long: " + path when the path exceeds
// kSocketPathLimit bytes.
void requireSocketPathFits(const std::filesystem::path& socket);

}  // namespace kelvo

template <>
struct std::hash<kelvo::Paths> {
  size_t operator()(const kelvo::Paths& p) const noexcept {
    size_t h = std::filesystem::hash_value(p.root);
    return h ^ (std::filesystem::hash_value(p.home) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};
