#include "Orvane/user_defaults.h"

#include <QStandardPaths>

namespace orvane {

QString UserDefaults::standardFile() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/Orvane/Orvane.conf";
}

UserDefaults::UserDefaults() : UserDefaults(standardFile()) {}

UserDefaults::UserDefaults(const QString& file) : settings_(std::make_unique<QSettings>(file, QSettings::IniFormat)) {}

std::optional<std::string> UserDefaults::string(const char* key) const {
  const QVariant value = settings_->value(key);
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
