#pragma once
// The application's one model: a read-only mirror of the daemon's fleet
// state, the connection to the daemon, the outcome of supervision, and the
// few values the windows share. It changes the fleet only by sending
// requests; the change comes back as an event folded with the daemon's own
// reducer.
//  - Observed fields notify only when their value changes; folding a pushed
//    frame always notifies. `apply` works in place: only a snapshot replaces
//    the whole state.
//  - The connection loop retries every 0.4 s; supervision runs on the first
//    attempt and after each dropped subscription, not on every retry.
//  - Everything runs on the main thread; waits are tasks of the model's
//    scope on the injected clock, so tests never sleep.
// Windows start the model's operations with `run(...)` or await them from
// their own tasks. Until `start()` (the first run's Connect, or a launch
// past the first run) nothing asks for the helper: a request is answered at
// once with `waitsForConnectSentence()`, so no window, tab or menu entry
// starts the daemon behind the welcome window's back.
#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KelvoCore/front.h"
#include "KelvoCore/paths.h"
#include "KelvoCore/protocol.h"
#include "KelvoCore/supervision/helper_health.h"
#include "Orvane/task.h"

namespace orvane {

class Announcer;
class DaemonLink;
class Engine;
class Supervision;
class UserDefaults;

// The undo toast of the last answer.
struct Toast {
  std::string text;  // the chosen option's label
  kelvo::QuestionID question;
  double until = 0;  // when the undo window closes, seconds since 1970
  friend bool operator==(const Toast&, const Toast&) = default;
};

// A folder, with the live agent session found there, in the front-most application.
struct OpenWork {
  std::string workspace;
  std::optional<kelvo::DiscoveredSession> session;
  friend bool operator==(const OpenWork&, const OpenWork&) = default;
};

class AppModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool connected READ connected NOTIFY connectedChanged)
  Q_PROPERTY(bool started READ started NOTIFY startedChanged)
  Q_PROPERTY(QString notice READ noticeText WRITE setNoticeText NOTIFY noticeChanged)
  Q_PROPERTY(QString workspace READ workspaceText WRITE setWorkspaceText NOTIFY workspaceChanged)
  Q_PROPERTY(QString focus READ focusText WRITE setFocusText NOTIFY focusChanged)

 public:
  static constexpr double retrySeconds = 0.4;
  static constexpr double noticeSeconds = 6;
  static constexpr double pollSeconds = 0.1;
  static constexpr int polls = 30;
  static constexpr double sessionWindowSeconds = 259'200;  // 3 days

  struct Services {
    Engine* engine = nullptr;
    Clock* clock = nullptr;
    Announcer* announcer = nullptr;
    UserDefaults* defaults = nullptr;
    // Built on first need and kept for the life of the model.
    std::function<std::unique_ptr<Supervision>()> makeSupervision;
    // What the front-most application works on, asked at once and read by
    // the function returned (the probe arrives with the desktop services;
    // until then nothing is found).
    std::function<std::function<kelvo::FrontContext()>(const kelvo::Paths&, double now)> frontProbe;
    kelvo::Paths paths;
  };

  // Reads the "workspace" default; touches no socket and no daemon.
  explicit AppModel(Services services, QObject* parent = nullptr);
  ~AppModel() override;

  // Starts supervision and the connection loop; a second call does nothing.
  void start();
  // Whether `start()` ran: before it, nothing asks for the helper.
  bool started() const { return started_; }

  // ---- observed fields
  const kelvo::FleetState& state() const { return state_; }
  bool connected() const { return connected_; }
  const std::map<kelvo::AgentID, std::string>& activity() const { return activity_; }
  const std::optional<kelvo::DoctorReport>& doctor() const { return doctor_; }
  const std::optional<kelvo::WeekReport>& week() const { return week_; }
  const std::optional<Toast>& toast() const { return toast_; }
  void setToast(std::optional<Toast> toast);
  // Speaks a short text to assistive technology now, leaving the focus.
  void announce(const QString& text);
  // Setting a new text announces it and clears it after 6 s.
  const std::optional<std::string>& notice() const { return notice_; }
  void setNotice(std::optional<std::string> notice);
  // A notice about the app itself (a refused hot key) that must not be lost
  // to the connection, which clears the notice: shown now when connected,
  // else just after the next connection.
  void postNotice(std::string notice);
  const std::optional<kelvo::AgentID>& focus() const { return focus_; }
  void setFocus(std::optional<kelvo::AgentID> focus);
  const std::optional<std::string>& workspace() const { return workspace_; }
  void setWorkspace(std::optional<std::string> workspace);
  const std::optional<OpenWork>& front() const { return front_; }
  void setFront(std::optional<OpenWork> front);
  const std::optional<kelvo::HelperOutcome>& helper() const { return helper_; }
  const kelvo::Paths& paths() const { return services_.paths; }
  // The model's clock, for the waits of the views' controllers.
  Clock& clock() const { return *services_.clock; }
  // None until the first supervision pass.
  Supervision* supervision() const { return supervision_.get(); }

  // Called when an agent needs the user (true) or finished without needing
  // them (false); installed by the shell.
  std::function<void(const kelvo::Agent&, bool)> onAttention;

  // The QML faces of the optional text fields: empty means none.
  QString noticeText() const;
  void setNoticeText(const QString& text);
  QString workspaceText() const;
  void setWorkspaceText(const QString& text);
  QString focusText() const;
  void setFocusText(const QString& text);

  // ---- operations; none throws
  // The daemon's reply; every failure is an `error` reply with a sentence.
  // Before `start()` that sentence is `waitsForConnectSentence()`, at once.
  Task<kelvo::Reply> request(kelvo::Request request);
  // The route of a text with words; none for blank text or any other reply.
  Task<std::optional<kelvo::RoutePlan>> preview(std::string text, std::optional<kelvo::Candidate> pinned);
  // Takes in what the front-most application works on, in two steps: the
  // probe asks now, and the function returned reads its answer into the
  // model. The ask panel asks before it maps its window and reads while
  // the window manager maps it.
  std::function<void()> followFront();
  // None on success (the undo toast shows), else the daemon's sentence.
  // `announce` false leaves saying it to the caller, who names the card.
  Task<std::optional<std::string>> answer(kelvo::Question question, kelvo::Option option,
                                          std::optional<std::string> text, bool announce = true);
  Task<void> undo();
  // The sessions active in the last 3 days, in the daemon's order.
  Task<std::vector<kelvo::DiscoveredSession>> terminalSessions();
  Task<void> runDoctor();
  Task<void> loadWeek();
  // Sends the whole record; none when the daemon took it, else its sentence
  // (also shown as the notice). The mirror changes only with the daemon's
  // `settingsChanged`.
  Task<std::optional<std::string>> save(kelvo::Settings settings);
  // Changes one field of the settings and saves them. While an earlier save
  // is unanswered or unconfirmed the change applies to the record last sent,
  // so two quick edits of different fields never undo each other.
  Task<std::optional<std::string>> edit(std::function<void(kelvo::Settings&)> change);

  // The user's click on the helper's approval: allows the background
  // service, then supervises again, so `helper` says what is true now.
  // Before `start()` it only says, as the notice, that the helper waits.
  Task<void> approveHelper();

  // Starts a task in the model's scope (it ends with the model).
  void run(Task<void> task);

  // The connection loop's two ways into the mirror, public so that tests and
  // benchmarks can feed the daemon's frames without a daemon. Views never
  // call them: the fleet changes only by the daemon's events.
  void replaceState(kelvo::FleetState state);
  void apply(kelvo::ServerFrame frame);

  // The product's fallback sentences.
  static std::string helperStartingSentence();
  static std::string helperStoppedSentence();
  // Why nothing reached the helper during the first run, before its Connect.
  static std::string waitsForConnectSentence();

 Q_SIGNALS:
  // What changed, for views that redo only those agents: the ids an event
  // names, or everything after a snapshot.
  void stateChanged(const kelvo::FleetChange& change);
  void connectedChanged();
  void startedChanged();
  // The agent whose activity line changed or went (a turn's end takes it away).
  void activityChanged(const kelvo::AgentID& agent);
  void doctorChanged();
  void weekChanged();
  void toastChanged();
  void noticeChanged();
  void focusChanged();
  void workspaceChanged();
  void frontChanged();
  void helperChanged();

 private:
  Task<void> ensureHelper();
  Task<void> connectLoop();
  Task<bool> subscribe(std::string socket);
  void connectedTo(std::shared_ptr<DaemonLink> link, kelvo::FleetState state);
  void disconnected();
  void applyEnvelope(kelvo::Envelope envelope);
  void setHelper(kelvo::HelperOutcome outcome);
  Task<void> clearNoticeLater(uint64_t count);
  Task<void> clearToastLater(Toast toast, Duration after);

  Services services_;
  kelvo::FleetState state_;
  bool connected_ = false;
  std::map<kelvo::AgentID, std::string> activity_;
  std::optional<kelvo::DoctorReport> doctor_;
  std::optional<kelvo::WeekReport> week_;
  std::optional<Toast> toast_;
  uint64_t noticeCount_ = 0;
  std::optional<std::string> notice_;
  std::optional<std::string> pendingNotice_;
  std::optional<kelvo::AgentID> focus_;
  std::optional<std::string> workspace_;
  std::optional<OpenWork> front_;
  std::optional<kelvo::HelperOutcome> helper_;
  std::shared_ptr<DaemonLink> client_;
  bool started_ = false;
  std::unique_ptr<Supervision> supervision_;
  // Settings edits: the record last sent while it is not yet confirmed.
  std::optional<kelvo::Settings> sentSettings_;
  int savesInFlight_ = 0;
  // Last: its tasks are destroyed before the fields they use.
  TaskScope scope_;
};

}  // namespace orvane
