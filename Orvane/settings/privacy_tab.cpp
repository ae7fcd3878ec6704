#include "Orvane/settings/privacy_tab.h"

#include <string.h>

#include <algorithm>

#include "KelvoCore/brand.h"
#include "KelvoCore/text.h"
#include "Orvane/app_model.h"
#include "Orvane/settings/settings_edit.h"

namespace orvane::settings {

using kelvo::Provider;

namespace {

constexpr double kThresholds[] = {0.8, 0.9, 0.95, 1.0};
constexpr Provider kKeyProviders[] = {Provider::anthropic, Provider::openai, Provider::google, Provider::xai,
                                      Provider::openrouter};

QString qstring(std::string_view s) { return QString::fromUtf8(s.data(), int(s.size())); }
QString product() { return qstring(kelvo::Brand::name); }

// A key's bytes are overwritten before their memory goes back to the heap.
// A buffer another string shares is not ours to overwrite: the text field's
// own copies are beyond our reach.
void wipe(QString& s) {
  if (!s.isEmpty() && s.isDetached()) ::explicit_bzero(s.data(), size_t(s.size()) * sizeof(QChar));
  s.clear();
}

void wipe(std::string& s) {
  ::explicit_bzero(s.data(), s.size());
  s.clear();
}

// The key as UTF-8 without surrounding blanks and line breaks.
std::string trimmedKey(const QString& key) {
  QByteArray utf8 = key.toUtf8();
  std::string out(kelvo::text::trimmed(std::string_view(utf8.constData(), size_t(utf8.size()))));
  ::explicit_bzero(utf8.data(), size_t(utf8.size()));
  return out;
}

}  // namespace

PrivacyTab::PrivacyTab(AppModel& model, QObject* parent) : SettingsTab(SettingsController::privacy, model, parent) {
  connect(this, &PrivacyTab::keyChanged, this, &SettingsTab::changed);
}

PrivacyTab::~PrivacyTab() { wipe(key_); }

QString PrivacyTab::introduction() {
  return product() + QStringLiteral(
                         " has no analytics and no account. It sends nothing about you anywhere. Agents talk only "
                         "to their own provider, on your own sign-in.");
}

QString PrivacyTab::keysHelp() {
  return QStringLiteral("Optional. A key bills per token, so ") + product() +
         QStringLiteral(
             " uses it only when you pick that agent before you send, or choose to pay at a plan limit. Keys stay "
             "in this computer's keyring. Plan sign-ins are never read.");
}

QStringList PrivacyTab::thresholdLabels() {
  QStringList out;
  for (double t : kThresholds) out << QString::number(static_cast<long long>(t * 100)) + QLatin1Char('%');
  return out;
}

QStringList PrivacyTab::providerNames() {
  QStringList out;
  for (Provider p : kKeyProviders) out << qstring(kelvo::displayName(p));
  return out;
}

bool PrivacyTab::privacyMode() const { return model_.state().settings.privacyMode; }
bool PrivacyTab::learnedRouting() const { return model_.state().settings.learnedRouting; }

int PrivacyTab::threshold() const {
  for (int i = 0; i < int(std::size(kThresholds)); ++i)
    if (kThresholds[i] == model_.state().settings.planCapThreshold) return i;
  return -1;
}

void PrivacyTab::setProvider(int index) {
  if (index < 0 || index >= int(std::size(kKeyProviders)) || index == provider_) return;
  provider_ = index;
  Q_EMIT changed();
}

QString PrivacyTab::keyLabel() const {
  return qstring(kelvo::displayName(kKeyProviders[provider_])) + QStringLiteral(" API key");
}

void PrivacyTab::setKey(const QString& key) {
  if (key == key_) return;
  wipe(key_);
  key_ = QString(key.constData(), key.size());  // a copy of our own, to wipe
  ++edits_;
  Q_EMIT keyChanged();
}

// Blanks and line breaks alike: a key of nothing else would reach the daemon
// as an empty key, which deletes the stored one.
bool PrivacyTab::canSave() const {
  std::string key = trimmedKey(key_);
  const bool any = !key.empty();
  wipe(key);
  return any;
}

bool PrivacyTab::canRemove() const {
  const auto& listed = model_.state().settings.apiKeyProviders;
  return std::find(listed.begin(), listed.end(), kKeyProviders[provider_]) != listed.end();
}

QString PrivacyTab::result() const { return message_ ? *message_ : savedNote(); }

QString PrivacyTab::savedNote() const {
  const auto& listed = model_.state().settings.apiKeyProviders;
  QStringList names;
  for (Provider p : kKeyProviders)
    if (std::find(listed.begin(), listed.end(), p) != listed.end()) names << qstring(kelvo::displayName(p));
  if (names.isEmpty()) return {};
  return QStringLiteral("Saved: ") + names.join(QStringLiteral(", ")) + QLatin1Char('.');
}

void PrivacyTab::setPrivacyMode(bool on) { write(model_, &kelvo::Settings::privacyMode, on); }
void PrivacyTab::setLearnedRouting(bool on) { write(model_, &kelvo::Settings::learnedRouting, on); }

void PrivacyTab::chooseThreshold(int index) {
  if (index < 0 || index >= int(std::size(kThresholds))) return;
  write(model_, &kelvo::Settings::planCapThreshold, kThresholds[index]);
}

// The field keeps the key until the keyring has it, so that a refused key
// can be tried again without pasting it anew.
void PrivacyTab::saveKey() {
  std::string key = trimmedKey(key_);
  if (key.empty()) return;
  save(std::move(key));
}

void PrivacyTab::removeKey() { save(std::nullopt); }

void PrivacyTab::save(std::optional<std::string> key) { scope_.spawn(sendKey(provider_, std::move(key), edits_)); }

Task<void> PrivacyTab::sendKey(int provider, std::optional<std::string> key, unsigned edit) {
  const bool saving = key.has_value();
  kelvo::Request request = kelvo::RequestSetAPIKey{kKeyProviders[provider], std::move(key)};
  const kelvo::Reply reply = co_await model_.request(std::move(request));
  if (auto* error = std::get_if<kelvo::ReplyError>(&reply)) {
    message_ = QString::fromStdString(error->message);
  } else {
    message_ = saving ? QStringLiteral("Saved to the keyring.") : QStringLiteral("Removed.");
    if (saving && edit == edits_ && !key_.isEmpty()) {
      wipe(key_);
      Q_EMIT keyChanged();
      Q_EMIT keyForgotten();
    }
  }
  Q_EMIT changed();
  // The line answers the user's Save or Remove: said once, as it shows.
  model_.announce(*message_);
}

}  // namespace orvane::settings
