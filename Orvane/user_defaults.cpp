/*
 * Keeps the app's preferences in an INI file that only its owner can read. The constructor first
 * narrows the folder and the file, then opens QSettings on it, and the getters and setters go
 * through that one object. Each setter syncs at once, so a change does not wait for a later write.
 */
#include "Orvane/user_defaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QStandardPaths>

#include <filesystem>

#include "KelvoCore/log.h"
#include "KelvoCore/private_folder.h"

namespace orvane {
namespace {

// An existing file is narrowed too: earlier versions left it to the umask.
void makePrivate(const QString& file) {
  const std::filesystem::path path = file.toStdString();
  try {
    // The folder comes first, since O_CREAT makes the file but not its parents.
    kelvo::preparePrivateFolder(path.parent_path());
  } catch (const std::filesystem::filesystem_error& e) {
    kelvo::log::error("app", std::string("the settings folder could not be made private: ") + e.what());
    return;
  }
  // The mode given here counts only when the file is created, so fchmod follows for one already
  // there. Without O_TRUNC its contents stay.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::fchmod(fd, 0600) != 0)
    kelvo::log::error("app", "the settings file could not be made private: " + kelvo::log::abbreviateHome(path.string()));
  if (fd >= 0) ::close(fd);
}

}  // namespace

QString UserDefaults::standardFile() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/Orvane/Orvane.conf";
}

UserDefaults::UserDefaults() : UserDefaults(standardFile()) {}

UserDefaults::UserDefaults(const QString& file) {
  makePrivate(file);
  settings_ = std::make_unique<QSettings>(file, QSettings::IniFormat);
}

std::optional<std::string> UserDefaults::string(const char* key) const {
  const QVariant value = settings_->value(key);
  // Only an absent key gives none; a stored empty string comes back as a value.
  if (!value.isValid()) return std::nullopt;
  return value.toString().toStdString();
}

void UserDefaults::setString(const char* key, const std::optional<std::string>& value) {
  if (value)
    settings_->setValue(key, QString::fromStdString(*value));
  else
    settings_->remove(key);
  settings_->sync();
}

bool UserDefaults::flag(const char* key, bool fallback) const { return settings_->value(key, fallback).toBool(); }

void UserDefaults::setFlag(const char* key, bool value) {
  settings_->setValue(key, value);
  settings_->sync();
}

}  // namespace orvane
