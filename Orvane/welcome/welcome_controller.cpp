#include "Orvane/welcome/welcome_controller.h"

#include <QStringList>

#include "KelvoCore/brand.h"
#include "Orvane/app_model.h"
#include "Orvane/user_defaults.h"

#include <utility>

namespace orvane {

namespace {
QString brandName() { return QString::fromUtf8(kelvo::Brand::name.data(), qsizetype(kelvo::Brand::name.size())); }
}  // namespace

WelcomeController::WelcomeController(AppModel& model, Clock& clock, UserDefaults& defaults, StillLibrary library,
                                     QObject* parent)
    : QObject(parent),
      model_(model),
      clock_(clock),
      defaults_(defaults),
      backdrop_(Still::horsehead, clock, library),
      credit_(Still::horsehead, library),
      appearance_(true) {
  agents_.setReport(model.doctor());
  hadReport_ = showAgents();
  QObject::connect(&model, &AppModel::doctorChanged, this, [this] {
    agents_.setReport(model_.doctor());
    Q_EMIT agentsSpokenChanged();
    if (std::exchange(hadReport_, showAgents()) != showAgents()) Q_EMIT showAgentsChanged();
  });
  QObject::connect(&agents_, &AgentList::anyUsableChanged, this, &WelcomeController::canStartChanged);
  QObject::connect(&model, &AppModel::helperChanged, this, &WelcomeController::noteChanged);
}

WelcomeController::~WelcomeController() = default;

QString WelcomeController::brand() const { return brandName(); }

QString WelcomeController::connectLabel() const {
  if (checking_) return QStringLiteral("Looking\u2026");
  return stuck_ ? QStringLiteral("Try again") : QStringLiteral("Connect my agents");
}

QString WelcomeController::note() const {
  if (!stuck_) return QStringLiteral("No permissions needed. Everything stays on this computer.");
  if (const auto& helper = model_.helper())
    if (auto message = helper->message()) return QString::fromStdString(*message);
  return QStringLiteral("The helper did not start. If this happens again, quit ") + brandName() +
         QStringLiteral(" and open it again.");
}

bool WelcomeController::showAgents() const { return model_.doctor().has_value(); }

QString WelcomeController::agentsSpoken() const {
  QStringList sentences;
  for (int row = 0; row < agents_.count(); ++row)
    sentences << agents_.data(agents_.index(row), AgentList::AccessibleRole).toString() + QLatin1Char('.');
  sentences << agents_.routedAround();
  return sentences.join(QLatin1Char(' '));
}

void WelcomeController::connect() {
  if (checking_) return;
  setChecking(true);
  std::optional<kelvo::HelperOutcome> before = model_.helper();
  model_.start();
  scope_.spawn(connectRun(std::move(before)));
}

Task<void> WelcomeController::connectRun(std::optional<kelvo::HelperOutcome> before) {
  for (int step = 0; step < connectSteps; ++step)
    if (!model_.connected()) co_await sleep(clock_, seconds(stepSeconds));
  co_await model_.runDoctor();
  setStuck(!model_.doctor().has_value());
  setChecking(false);
  // A supervision sentence new in this run was announced as the model's
  // notice; the same one again (Try again) is said here, once.
  const bool told = model_.helper() && model_.helper()->message() && model_.helper() != before;
  if (stuck_ && !told) model_.announce(note());
}

void WelcomeController::start() {
  defaults_.setFlag(kOnboardedKey, true);
  Q_EMIT askPanelRequested();
  Q_EMIT closeRequested();
}

void WelcomeController::setChecking(bool checking) {
  if (checking_ == checking) return;
  checking_ = checking;
  Q_EMIT checkingChanged();
}

void WelcomeController::setStuck(bool stuck) {
  if (stuck_ == stuck) return;
  stuck_ = stuck;
  Q_EMIT stuckChanged();
  Q_EMIT noteChanged();
}

}  // namespace orvane
