/*
 * Keeps a mirror of the daemon in step and carries the user's operations to it. The connect loop
 * runs `subscribe`, which takes a snapshot, publishes the link in `client_` and folds pushed
 * frames until the link ends. Daemon operations go through `request`, which waits for `client_`
 * and turns a failed link into an error reply. The notice and the toast are cleared by spawned
 * tasks that first check the value is still theirs.
 */
#include "Orvane/app_model.h"

#include <utility>

#include "KelvoCore/brand.h"
#include "KelvoCore/heap_reserve.h"
#include "Orvane/announcer.h"
#include "Orvane/daemon_link.h"
#include "Orvane/supervision.h"
#include "Orvane/user_defaults.h"

namespace orvane {

using namespace kelvo;

namespace {

// True only when the value differed and was stored. The setters emit on that answer, so a view
// writing back the value it was just given starts no signal loop.
template <class T>
bool replace(T& field, T value) {
  if (field == value) return false;
  field = std::move(value);
  return true;
}

std::optional<std::string> nonEmpty(const QString& text) {
  if (text.isEmpty()) return std::nullopt;
  return text.toStdString();
}

QString orEmpty(const std::optional<std::string>& text) { return text ? QString::fromStdString(*text) : QString(); }

bool blank(std::string_view text) { return text.find_first_not_of(" \t") == std::string_view::npos; }

}  // namespace

AppModel::AppModel(Services services, QObject* parent) : QObject(parent), services_(std::move(services)) {
  workspace_ = services_.defaults->string(kWorkspaceKey);
}

// Defined here, where `Supervision` is a complete type: the header only declares it, and
// `unique_ptr` needs the full type to delete it.
AppModel::~AppModel() = default;

void AppModel::start() {
  if (started_) return;
  started_ = true;
  run(ensureHelper());
  run(connectLoop());
  Q_EMIT startedChanged();
}

void AppModel::run(Task<void> task) { scope_.spawn(std::move(task)); }

std::string AppModel::helperStartingSentence() { return std::string(Brand::name) + "'s helper is starting."; }

std::string AppModel::helperStoppedSentence() {
  return std::string(Brand::name) + "'s helper stopped. It restarts on its own.";
}

std::string AppModel::waitsForConnectSentence() {
  return std::string(Brand::name) + "'s helper starts when you press Connect my agents in the Welcome window.";
}

// ---- session

Task<void> AppModel::ensureHelper() {
  if (!supervision_) supervision_ = services_.makeSupervision();
  Supervision* supervision = supervision_.get();
  HelperOutcome outcome = co_await supervision->ensure();
  setHelper(std::move(outcome));
}

Task<void> AppModel::approveHelper() {
  if (!started_) {
    setNotice(waitsForConnectSentence());
    co_return;
  }
  if (!supervision_) supervision_ = services_.makeSupervision();
  Supervision* supervision = supervision_.get();
  co_await supervision->openLoginItems();
  co_await ensureHelper();
}

// The supervision is asked again by the connect loop and by each request
// that finds no session, so one failure is reported several times: its
// sentence is shown and said when the outcome changes, not at each report.
void AppModel::setHelper(HelperOutcome outcome) {
  std::optional<std::string> message = outcome.message();
  if (!replace(helper_, std::optional<HelperOutcome>(std::move(outcome)))) return;
  Q_EMIT helperChanged();
  if (message) setNotice(std::move(message));
}

Task<void> AppModel::connectLoop() {
  const std::string socket = services_.paths.socket().string();
  for (bool first = true;; first = false) {
    const bool wasLive = co_await subscribe(socket);
    if (wasLive || first) co_await ensureHelper();
    // The wait also follows a dropped connection, so a daemon that accepts and closes at once is
    // not called in a tight loop.
    co_await sleep(*services_.clock, seconds(retrySeconds));
  }
}

// Connects and follows one subscription. False when it never came up.
Task<bool> AppModel::subscribe(std::string socket) {
  std::shared_ptr<DaemonLink> link;
  Reply reply;
  try {
    link = co_await DaemonLink::open(*services_.engine, socket);
    Request subscribe = RequestSubscribe{};
    reply = co_await link->request(std::move(subscribe));
  } catch (const std::exception&) {
    link.reset();
  }
  auto* snapshot = link ? std::get_if<ReplySnapshot>(&reply) : nullptr;
  // An exception and a reply other than a snapshot end alike: no link is published, and the loop
  // tries again.
  if (!snapshot) {
    disconnected();
    co_return false;
  }
  connectedTo(link, std::move(snapshot->_0));
  // The snapshot's frame and its decoding peak are gone: hand their pages
  // back rather than keep them for the app's whole life, off the thread
  // that draws.
  reply = Reply{};
  HeapTrimmer::process().request();
  for (;;) {
    std::optional<ServerFrame> frame;
    try {
      frame = co_await link->nextEvent();
    } catch (const std::exception&) {
    }
    if (!frame) break;
    apply(std::move(*frame));
  }
  disconnected();
  co_return true;
}

void AppModel::connectedTo(std::shared_ptr<DaemonLink> link, FleetState state) {
  // Every field first, then the signals: observers never see half a connection.
  client_ = std::move(link);
  const bool connectedNow = replace(connected_, true);
  replaceState(std::move(state));
  if (connectedNow) Q_EMIT connectedChanged();
  // The pending notice is taken out as it is shown, so a later reconnection does not repeat it.
  // With none pending, this clears whatever notice was showing.
  setNotice(std::exchange(pendingNotice_, std::nullopt));
}

void AppModel::replaceState(FleetState state) {
  state_ = std::move(state);
  // With no save waiting, the next edit starts from the snapshot; a save still in flight keeps its
  // record as the base.
  if (savesInFlight_ == 0) sentSettings_.reset();
  Q_EMIT stateChanged(FleetChange{.everything = true, .agents = {}, .questions = {}});
}

void AppModel::disconnected() {
  // Requests made from now on wait for a new link, while one under way holds its own reference.
  // `state_` stays, so views can keep showing the last known fleet.
  client_.reset();
  if (replace(connected_, false)) Q_EMIT connectedChanged();
}

void AppModel::apply(ServerFrame frame) {
  if (auto* activity = std::get_if<FrameActivity>(&frame)) {
    if (activity->text)
      activity_[activity->agent] = std::move(*activity->text);
    else
      activity_.erase(activity->agent);
    Q_EMIT activityChanged(activity->agent);
  } else if (auto* event = std::get_if<FrameEvent>(&frame)) {
    applyEnvelope(std::move(event->_0));
  }
}

void AppModel::applyEnvelope(Envelope envelope) {
  if (envelope.seq <= state_.seq) return;  // in the snapshot, or applied before
  // Copied out now, because the envelope is moved into the state before they are used.
  std::optional<AgentID> asking, ended;
  if (auto* opened = std::get_if<EventQuestionOpened>(&envelope.event)) asking = opened->_0.agent;
  if (auto* turn = std::get_if<EventTurnEnded>(&envelope.event)) ended = turn->agent;
  const bool settings = std::holds_alternative<EventSettingsChanged>(envelope.event);
  const FleetChange change = state_.changeOf(envelope.event);
  state_.apply(std::move(envelope));
  // When the event arrives before the reply to its own save, the count is still 1 and the record
  // stays; `save` then finds it equal to the state and drops it.
  if (settings && savesInFlight_ == 0) sentSettings_.reset();
  Q_EMIT stateChanged(change);

  if (ended) {
    activity_.erase(*ended);
    Q_EMIT activityChanged(*ended);
  }
  const AgentID* agent = asking ? &*asking : ended ? &*ended : nullptr;
  if (!agent || !onAttention) return;
  // Looked up after the fold, so the shell gets the agent as the event left it; an agent no longer
  // in the state is not reported.
  auto it = state_.agents.find(*agent);
  if (it == state_.agents.end()) return;
  // A turn that ends with the agent in `needsYou` is not reported as finished.
  if (asking)
    onAttention(it->second, true);
  else if (it->second.phase() != AgentPhase::needsYou)
    onAttention(it->second, false);
}

// ---- observed fields

void AppModel::setToast(std::optional<Toast> toast) {
  if (replace(toast_, std::move(toast))) Q_EMIT toastChanged();
}

void AppModel::announce(const QString& text) {
  if (services_.announcer) services_.announcer->announce(text);
}

void AppModel::setNotice(std::optional<std::string> notice) {
  if (!replace(notice_, std::move(notice))) return;
  Q_EMIT noticeChanged();
  if (!notice_) return;
  services_.announcer->announce(QString::fromStdString(*notice_));
  // The number ties each timer to its notice. Notice A at 0 s gets 1 and B at 4 s gets 2: at 6 s
  // A's timer finds 2 and leaves B, which goes at 10 s. Setting the text already showing returns
  // above, so it is neither spoken again nor given more time.
  run(clearNoticeLater(++noticeCount_));
}

// Only one notice is held: while disconnected, a second replaces the first.
void AppModel::postNotice(std::string notice) {
  if (connected_)
    setNotice(std::move(notice));
  else
    pendingNotice_ = std::move(notice);
}

Task<void> AppModel::clearNoticeLater(uint64_t count) {
  co_await sleep(*services_.clock, seconds(noticeSeconds));
  if (noticeCount_ == count) setNotice(std::nullopt);
}

void AppModel::setFocus(std::optional<AgentID> focus) {
  if (replace(focus_, std::move(focus))) Q_EMIT focusChanged();
}

void AppModel::setWorkspace(std::optional<std::string> workspace) {
  if (!replace(workspace_, std::move(workspace))) return;
  services_.defaults->setString(kWorkspaceKey, workspace_);
  Q_EMIT workspaceChanged();
}

void AppModel::setFront(std::optional<OpenWork> front) {
  if (replace(front_, std::move(front))) Q_EMIT frontChanged();
}

QString AppModel::noticeText() const { return orEmpty(notice_); }
void AppModel::setNoticeText(const QString& text) { setNotice(nonEmpty(text)); }
QString AppModel::workspaceText() const { return orEmpty(workspace_); }
void AppModel::setWorkspaceText(const QString& text) { setWorkspace(nonEmpty(text)); }
QString AppModel::focusText() const { return focus_ ? QString::fromStdString(focus_->rawValue) : QString(); }
void AppModel::setFocusText(const QString& text) {
  setFocus(text.isEmpty() ? std::nullopt : std::optional<AgentID>(AgentID(text.toStdString())));
}

// ---- operations

Task<Reply> AppModel::request(Request request) {
  // The first run starts the helper from its window alone.
  if (!started_) co_return ReplyError{waitsForConnectSentence()};
  if (!client_) {
    co_await ensureHelper();
    // The connect loop sets `client_`, not this function, which only looks for it: up to 30 waits
    // of 0.1 s, about 3 s in all, after supervision has answered.
    for (int i = 0; i < polls && !client_; ++i) co_await sleep(*services_.clock, seconds(pollSeconds));
    if (!client_) {
      std::optional<std::string> message = helper_ ? helper_->message() : std::nullopt;
      co_return ReplyError{message ? *message : helperStartingSentence()};
    }
  }
  // This copy keeps the link alive across the wait, even when `disconnected` resets `client_`
  // meanwhile.
  std::shared_ptr<DaemonLink> link = client_;
  std::optional<Reply> reply;
  try {
    reply = co_await link->request(std::move(request));
  } catch (const std::exception&) {
  }
  if (!reply) co_return ReplyError{helperStoppedSentence()};
  co_return std::move(*reply);
}

Task<std::optional<RoutePlan>> AppModel::preview(std::string text, std::optional<Candidate> pinned) {
  if (blank(text)) co_return std::nullopt;
  Ask ask;
  ask.text = std::move(text);
  ask.workspace = workspace_;
  ask.pinned = std::move(pinned);
  ask.source = AskSource::text;
  Request route = RequestRoute{std::move(ask)};
  Reply reply = co_await request(std::move(route));
  if (auto* plan = std::get_if<ReplyPlan>(&reply)) co_return std::move(plan->_0);
  co_return std::nullopt;
}

std::function<void()> AppModel::followFront() {
  std::function<FrontContext()> asked;
  if (services_.frontProbe) asked = services_.frontProbe(services_.paths, services_.clock->now());
  // The function returned holds `this`, so it must not be called after the model is gone.
  return [this, asked = std::move(asked)] {
    FrontContext found = asked ? asked() : FrontContext{};
    if (!found.workspace) {
      setFront(std::nullopt);
      return;
    }
    setWorkspace(found.workspace);
    setFront(OpenWork{*found.workspace, std::move(found.session)});
  };
}

Task<std::optional<std::string>> AppModel::answer(Question question, Option option, std::optional<std::string> text,
                                                  bool announce) {
  Request send = RequestAnswer{Answer{question.id, option.choice, std::move(text)}};
  Reply reply = co_await request(std::move(send));
  if (auto* error = std::get_if<ReplyError>(&reply)) co_return error->message;

  // The window runs from the daemon's reply, not from the click, with the undo time the mirror
  // holds at that moment.
  const double window = state_.settings.undoSeconds;
  const std::string label = option.label();
  // `until` also tells apart two toasts with the same label and question. With a window of 5 s, an
  // answer at 100 ends at 105; undone and given again at 102, it ends at 107, so the first timer
  // finds a different toast and leaves it.
  Toast toast{label, question.id, services_.clock->now() + window};
  setToast(toast);
  if (announce) services_.announcer->announce(QString::fromStdString(label + ". Ctrl+Z to undo."));
  run(clearToastLater(std::move(toast), seconds(window)));
  co_return std::nullopt;
}

// Clears only the toast it was started for: a later answer, even to the same
// question after an undo, keeps its own full window.
Task<void> AppModel::clearToastLater(Toast toast, Duration after) {
  co_await sleep(*services_.clock, after);
  if (toast_ == toast) setToast(std::nullopt);
}

Task<void> AppModel::undo() {
  if (!toast_) co_return;
  // Copied first, because clearing the toast destroys it. The toast goes before the request is
  // sent, so a second undo during the wait finds none and sends nothing; a refusal shows a notice
  // but does not bring the toast back.
  const QuestionID question = toast_->question;
  setToast(std::nullopt);
  Request send = RequestUndo{question};
  Reply reply = co_await request(std::move(send));
  if (auto* error = std::get_if<ReplyError>(&reply))
    setNotice(error->message);
  else
    announce(QStringLiteral("Answer taken back."));
}

Task<std::vector<DiscoveredSession>> AppModel::terminalSessions() {
  Request send = RequestSessions{};
  Reply reply = co_await request(std::move(send));
  std::vector<DiscoveredSession> recent;
  auto* sessions = std::get_if<ReplySessions>(&reply);
  if (!sessions) co_return recent;
  // One reading serves the whole list. A session idle for 259,199 s stays; one idle for 259,200 s
  // is left out.
  const double now = services_.clock->now();
  for (auto& session : sessions->_0)
    if (now - session.lastActive < sessionWindowSeconds) recent.push_back(std::move(session));
  co_return recent;
}

Task<void> AppModel::runDoctor() {
  Request send = RequestDoctor{};
  Reply reply = co_await request(std::move(send));
  // Any other reply, an error included, leaves the previous report in place without a notice.
  if (auto* doctor = std::get_if<ReplyDoctor>(&reply))
    if (replace(doctor_, std::optional<DoctorReport>(std::move(doctor->_0)))) Q_EMIT doctorChanged();
}

Task<void> AppModel::loadWeek() {
  Request send = RequestWeek{};
  Reply reply = co_await request(std::move(send));
  if (auto* week = std::get_if<ReplyWeek>(&reply))
    if (replace(week_, std::optional<WeekReport>(std::move(week->_0)))) Q_EMIT weekChanged();
}

Task<std::optional<std::string>> AppModel::save(Settings settings) {
  sentSettings_ = settings;
  ++savesInFlight_;
  Request send = RequestSettings{std::move(settings)};
  Reply reply = co_await request(std::move(send));
  --savesInFlight_;
  if (auto* error = std::get_if<ReplyError>(&reply)) {
    // A refused record must not be the base of the next edit, but with another save in flight
    // `sentSettings_` may be that save's record, so it stays.
    if (savesInFlight_ == 0) sentSettings_.reset();
    setNotice(error->message);
    co_return error->message;
  }
  // Kept as the base of the next edit until the daemon's settingsChanged
  // confirms it (it may come after this reply); a save that changed nothing
  // brings no event.
  if (savesInFlight_ == 0 && sentSettings_ == state_.settings) sentSettings_.reset();
  co_return std::nullopt;
}

Task<std::optional<std::string>> AppModel::edit(std::function<void(Settings&)> change) {
  // Each save sends the whole record, so the base matters. With two fields at 1 and 1, a first
  // edit sends 2 and 1; a second edit made before the reply starts from that and sends 2 and 2.
  // Starting from the mirror it would send 1 and 2 and take the first edit back.
  Settings settings = sentSettings_ ? *sentSettings_ : state_.settings;
  change(settings);
  std::optional<std::string> failure = co_await save(std::move(settings));
  co_return failure;
}

}  // namespace orvane
