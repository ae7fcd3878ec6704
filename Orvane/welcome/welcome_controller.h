#pragma once
// The first-run window's state: the welcome page over the horsehead still
// until a detection report arrives, then the agents page.
//  - connect(): starts the model (a second start does nothing), waits up to
//    50 x 0.2 s on the app's clock for the session (a step with the session
//    up passes at once), then asks for a detection report, even when the
//    session never came up. No report afterwards: "Try again" and the
//    supervision's sentence (the model announces it as its notice when it
//    is new, else it is announced here), or the fallback sentence, once:
//    the focus stays on the button, so a screen reader would hear only its
//    new name.
//  - start(): the first run is complete: "onboarded" is stored, then the
//    window asks for the ask panel and for its own closing (the shell wires
//    both signals).
// A connect attempt cannot overlap another: it does nothing while one runs.
#include <optional>

#include <QObject>
#include <QString>
#include <QtQml/qqml.h>

#include "KelvoCore/supervision/helper_health.h"
#include "Orvane/agent_list.h"
#include "Orvane/clock.h"
#include "Orvane/task.h"
#include "Orvane/user_defaults.h"
#include "Orvane/welcome/night_appearance.h"
#include "Orvane/welcome/night_still.h"
#include "Orvane/welcome/still_credit.h"

namespace orvane {

class AppModel;
class UserDefaults;

// The app's agent list, as QML sees it: WelcomeAgentList.qml shows it here
// and in the settings window's Agents tab.
struct AgentListForeign {
  Q_GADGET
  QML_FOREIGN(orvane::AgentList)
  QML_NAMED_ELEMENT(AgentList)
  QML_UNCREATABLE("The agents' controllers hold the list.")
};

class WelcomeController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The welcome window gets the app's one.")
  Q_PROPERTY(QString brand READ brand CONSTANT)
  Q_PROPERTY(bool checking READ checking NOTIFY checkingChanged)
  Q_PROPERTY(bool stuck READ stuck NOTIFY stuckChanged)
  Q_PROPERTY(QString connectLabel READ connectLabel NOTIFY checkingChanged)
  Q_PROPERTY(QString note READ note NOTIFY noteChanged)
  Q_PROPERTY(bool showAgents READ showAgents NOTIFY showAgentsChanged)
  Q_PROPERTY(bool canStart READ canStart NOTIFY canStartChanged)
  Q_PROPERTY(orvane::AgentList* agents READ agents CONSTANT)
  Q_PROPERTY(QString agentsSpoken READ agentsSpoken NOTIFY agentsSpokenChanged)
  Q_PROPERTY(orvane::NightStill* backdrop READ backdrop CONSTANT)
  Q_PROPERTY(orvane::StillCredit* credit READ credit CONSTANT)
  Q_PROPERTY(orvane::NightAppearance* appearance READ appearance CONSTANT)

 public:
  static constexpr int connectSteps = 50;
  static constexpr double stepSeconds = 0.2;

  WelcomeController(AppModel& model, Clock& clock, UserDefaults& defaults, StillLibrary library = {},
                    QObject* parent = nullptr);
  ~WelcomeController() override;

  QString brand() const;
  bool checking() const { return checking_; }
  bool stuck() const { return stuck_; }
  // "Looking…", "Try again" or "Connect my agents".
  QString connectLabel() const;
  // Under the connect button; the supervision's sentence when stuck.
  QString note() const;
  bool showAgents() const;
  bool canStart() const { return agents_.anyUsable(); }
  // The agents page's list as a screen reader hears it with the focused
  // button: each row's texts as a sentence, then the report's notes.
  QString agentsSpoken() const;

  AgentList* agents() { return &agents_; }
  NightStill* backdrop() { return &backdrop_; }
  StillCredit* credit() { return &credit_; }
  NightAppearance* appearance() { return &appearance_; }

  // "Connect my agents", "Try again" and "Check again".
  Q_INVOKABLE void connect();
  // "Start".
  Q_INVOKABLE void start();

 Q_SIGNALS:
  void checkingChanged();
  void stuckChanged();
  void noteChanged();
  void showAgentsChanged();
  void canStartChanged();
  void agentsSpokenChanged();
  void askPanelRequested();
  void closeRequested();

 private:
  Task<void> connectRun(std::optional<kelvo::HelperOutcome> before);
  void setChecking(bool checking);
  void setStuck(bool stuck);

  AppModel& model_;
  Clock& clock_;
  UserDefaults& defaults_;
  AgentList agents_;
  NightStill backdrop_;
  StillCredit credit_;
  NightAppearance appearance_;
  bool checking_ = false;
  bool stuck_ = false;
  bool hadReport_ = false;  // the agents page was shown: doctorChanged comes after the change
  TaskScope scope_;  // last: the connect run ends before the fields it uses
};

}  // namespace orvane
