#include "Orvane/settings/rules_tab.h"

#include <QVariantMap>

#include "Orvane/app_model.h"
#include "Orvane/settings/settings_edit.h"
#include "router/rule_compiler.h"

namespace orvane::settings {

using kelvo::Strategy;

namespace {

constexpr Strategy kStrategies[] = {Strategy::thrifty, Strategy::balanced, Strategy::best};
// What an unread line is told to name, in the preview and when it is said.
constexpr auto kUnreadHint = "Name an agent, a model, or cheap or strong.";

QVariantMap entry(const std::string& source, const QString& reading, bool understood) {
  return {{QStringLiteral("source"), QString::fromStdString(source)},
          {QStringLiteral("reading"), reading},
          {QStringLiteral("understood"), understood}};
}

}  // namespace

RulesTab::RulesTab(AppModel& model, QObject* parent)
    : SettingsTab(SettingsController::rules, model, parent),
      text_(QString::fromStdString(model.state().settings.rulesText)),
      unread_(kelvo::RuleCompiler::compile(text_.toStdString()).unparsed) {
  connect(this, &RulesTab::textChanged, this, &SettingsTab::changed);
}

QStringList RulesTab::strategies() {
  QStringList out;
  for (Strategy s : kStrategies) out << QString::fromUtf8(kelvo::label(s).data(), int(kelvo::label(s).size()));
  return out;
}

int RulesTab::strategy() const {
  for (int i = 0; i < int(std::size(kStrategies)); ++i)
    if (kStrategies[i] == model_.state().settings.strategy) return i;
  return -1;
}

void RulesTab::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  pause_ = model_.clock().after(seconds(readingPauseSeconds), [this] { sayUnread(); });
  Q_EMIT textChanged();
}

// The preview shows the reading as it is typed; a screen reader hears the
// unread lines once typing pauses, and that they are gone once fixed.
void RulesTab::sayUnread() {
  std::vector<std::string> unread = kelvo::RuleCompiler::compile(text_.toStdString()).unparsed;
  if (unread == unread_) return;
  unread_ = std::move(unread);
  if (unread_.empty()) {
    model_.announce(QStringLiteral("Every line understood."));
    return;
  }
  QStringList quoted;
  for (const std::string& line : unread_)
    quoted << QStringLiteral("\u201C") + QString::fromStdString(line) + QStringLiteral("\u201D");
  model_.announce(QStringLiteral("Not understood: ") + quoted.join(QStringLiteral(", ")) + QStringLiteral(". ") +
                  QLatin1String(kUnreadHint));
}

QVariantList RulesTab::preview() const {
  const auto compiled = kelvo::RuleCompiler::compile(text_.toStdString());
  QVariantList out;
  for (const kelvo::Rule& rule : compiled.rules)
    out << entry(rule.source, QString::fromStdString(kelvo::RuleCompiler::describe(rule)), true);
  for (const std::string& line : compiled.unparsed)
    out << entry(line, QStringLiteral("Not understood. ") + QLatin1String(kUnreadHint), false);
  return out;
}

bool RulesTab::canSave() const { return text_.toStdString() != model_.state().settings.rulesText; }

void RulesTab::chooseStrategy(int index) {
  if (index < 0 || index >= int(std::size(kStrategies))) return;
  write(model_, &kelvo::Settings::strategy, kStrategies[index]);
}

// Only the text travels, never the preview's rules: the daemon compiles it.
// The rules go out empty rather than as the old text's: the daemon keeps
// sent rules whose text it already holds, so an edit of another field sent
// before this save's event (built on this record) would otherwise store the
// old text's rules under the new text.
// A refused save is said as the model's notice; a taken one here, also
// when the user has gone on to another tab meanwhile.
void RulesTab::save() {
  send(
      model_,
      [text = text_.toStdString()](kelvo::Settings& s) {
        s.rulesText = text;
        s.rules.clear();
      },
      nullptr,
      [&model = model_](const std::optional<std::string>& refused) {
        if (!refused) model.announce(QStringLiteral("Rules saved."));
      });
}

}  // namespace orvane::settings
