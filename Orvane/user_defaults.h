#pragma once
// The application's own preferences (not the daemon's settings): an INI file
// at $XDG_CONFIG_HOME/Orvane/Orvane.conf (default ~/.config). Keys are the
// ones every part of the app shares; each later part adds its own here.
// The file is private: its folder and any missing parent are made 0700 and
// the file 0600 before Qt first writes it (Qt's atomic save keeps the mode
// of the file it replaces, and would otherwise follow the umask).
#include <QSettings>
#include <QString>

#include <memory>
#include <optional>
#include <string>

namespace orvane {

// Keys several parts of the app share.
inline constexpr const char* kOnboardedKey = "onboarded";  // the first run is complete
inline constexpr const char* kNotifyKey = "notify";        // notifications wanted (true when absent)

inline constexpr const char* kWorkspaceKey = "workspace";  // the folder for new asks

class UserDefaults {
 public:
  // The XDG location above.
  UserDefaults();
  // Another file (tests; the same privacy).
  explicit UserDefaults(const QString& file);

  static QString standardFile();

  std::optional<std::string> string(const char* key) const;
  // None removes the key.
  void setString(const char* key, const std::optional<std::string>& value);
  bool flag(const char* key, bool fallback) const;
  void setFlag(const char* key, bool value);

 private:
  std::unique_ptr<QSettings> settings_;
};

}  // namespace orvane
