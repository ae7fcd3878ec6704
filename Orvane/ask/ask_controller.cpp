/*
 * Turns what is typed, dictated, picked or attached into one request to the model, and into the
 * texts the view shows and speaks. A text change starts a timer, the timer spawns a preview, and
 * the answer fills plan_, from which the receipt, labels and Tab choices are worked out afresh at
 * each read. receiptCase() decides which of these texts apply, and the getters that dereference a
 * session or a decision rely on its answer. send() spawns submit(), which may first adopt the open
 * session, then sends the task and ends in handOff() or fail(). The changed signal tells the view
 * to read everything again, so code that alters state must emit it.
 */
#include "Orvane/ask/ask_controller.h"

#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <utility>

#include "KelvoCore/model_catalog.h"
#include "KelvoCore/plans.h"
#include "KelvoCore/provider.h"
#include "Orvane/dictation/dictation.h"

namespace orvane {

using namespace kelvo;

namespace {

// The length goes along explicitly because a string_view need not end in a null character.
QString q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Trimmed of spaces and tabs only: what enables Send and the waiting line.
bool blankOfSpaces(const QString& text) {
  for (QChar c : text)
    if (c != ' ' && c != '\t') return false;
  return true;
}

std::string trimmedText(const QString& text) { return text.trimmed().toStdString(); }

// Trailing slashes go first, or the part after the last slash would be empty: "/home/work//"
// becomes "/home/work" and gives "work". A name without a slash comes back whole.
std::string lastComponent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

AskController::AskController(AppModel& model, Clock& clock, Dictation* dictation, Callbacks callbacks,
                             bool reduceMotion, QObject* parent)
    : QObject(parent),
      model_(model),
      clock_(clock),
      callbacks_(std::move(callbacks)),
      reduceMotion_(reduceMotion) {
  // The derived getters read the model directly and keep no copy, so passing its signals on as
  // changed is enough to refresh them.
  connect(&model_, &AppModel::workspaceChanged, this, &AskController::changed);
  connect(&model_, &AppModel::frontChanged, this, &AskController::changed);
  connect(&model_, &AppModel::connectedChanged, this, &AskController::changed);
  setDictation(dictation);
}

void AskController::setDictation(Dictation* dictation) {
  if (dictation_ == dictation) return;
  // Cuts every connection from the old dictation to this object, the lambda below included since
  // it has this as its context. Otherwise the old transcript would go on overwriting the text.
  if (dictation_) disconnect(dictation_, nullptr, this, nullptr);
  dictation_ = dictation;
  if (dictation_) {
    connect(dictation_, &Dictation::textChanged, this, [this] {
      if (dictation_) setText(dictation_->text());
    });
    connect(dictation_, &Dictation::listeningChanged, this, &AskController::changed);
    connect(dictation_, &Dictation::problemChanged, this, &AskController::changed);
  }
  Q_EMIT changed();
}

AskController::~AskController() = default;

// ---- state

void AskController::setText(const QString& text) {
  // An unchanged text must not restart the pause or signal again; this also ends the round trip
  // when a view or dictation hands back the text it was just given.
  if (text == text_) return;
  text_ = text;
  ++textGeneration_;
  // The new handle replaces the pending timer, while the captured generation covers a preview that
  // is already waiting for its reply. plan_ and pick_ are left alone, so the receipt keeps the old
  // route until the new answer arrives.
  previewTimer_ = clock_.after(seconds(previewDelay),
                               [this, generation = textGeneration_] { scope_.spawn(previewAfterPause(generation)); });
  Q_EMIT textChanged();
  Q_EMIT changed();
}

Task<void> AskController::previewAfterPause(uint64_t generation) {
  // A copy, because text_ can change while the preview is awaited and planFor_ must name the text
  // that was really asked about.
  const QString asked = text_;
  std::optional<RoutePlan> plan = co_await model_.preview(asked.toStdString(), std::nullopt);
  if (generation != textGeneration_) co_return;  // the text moved on meanwhile
  plan_ = std::move(plan);
  // Recorded even when no plan came back: receiptCase() then sees planFor_ equal to text_ and
  // leaves the waiting case.
  planFor_ = asked;
  // pick_ is a position in the list made from the old plan and would point at some other candidate
  // in the new one.
  pick_ = 0;
  Q_EMIT changed();
  sayRoute(false);
}

void AskController::sayRoute(bool again) {
  const QString spoken = routeSpoken();
  // An empty route leaves routeSaid_ as it was, so a route that vanishes and comes back the same
  // is not repeated.
  if (spoken.isEmpty() || (!again && spoken == routeSaid_)) return;
  routeSaid_ = spoken;
  model_.announce(spoken);
}

void AskController::setError(std::optional<std::string> error) {
  // The same error twice is neither signalled nor spoken. Callers that want a repeat heard clear
  // the error first, as pointAtIt() does, or use fail().
  if (error == error_) return;
  error_ = std::move(error);
  Q_EMIT changed();
  if (error_) model_.announce(q(*error_));
}

// ---- derived

std::optional<RouteDecision> AskController::decision() const {
  return plan_ ? kelvo::decision(*plan_) : std::nullopt;
}

std::optional<DiscoveredSession> AskController::openSession() const {
  const auto& front = model_.front();
  const auto& workspace = model_.workspace();
  // The front session counts only while the chosen workspace is its own; after another folder is
  // chosen the task must not land in the old session.
  if (!front || !workspace || front->workspace != *workspace) return std::nullopt;
  return front->session;
}

std::vector<Candidate> AskController::perTokenOffer() const {
  const auto* none = plan_ ? std::get_if<RouteUnavailable>(&*plan_) : nullptr;
  return none && none->perToken ? *none->perToken : std::vector<Candidate>{};
}

// The list that pick_ counts through from 1; 0 means no pick. With router choice A and
// alternatives B and C, it is B, C when no session is open, as 0 already stands for A. With an
// open session 0 means continuing it, so A has to be listed too: A, B, C.
std::vector<Candidate> AskController::overrides() const {
  auto d = decision();
  if (!d) return perTokenOffer();
  if (!openSession()) return d->alternatives;
  std::vector<Candidate> out{d->candidate};
  out.insert(out.end(), d->alternatives.begin(), d->alternatives.end());
  return out;
}

std::optional<Candidate> AskController::pinned() const {
  const auto all = overrides();
  // The list can shrink under a standing pick, for instance when the open session goes away. A
  // pick of 3 with two entries left counts as no pick instead of reading past the end.
  if (pick_ < 1 || static_cast<size_t>(pick_) > all.size()) return std::nullopt;
  return all[static_cast<size_t>(pick_) - 1];
}

std::optional<std::string> AskController::capNote() const {
  if (!plan_) return std::nullopt;
  const auto* ask = std::get_if<RouteAsk>(&*plan_);
  if (!ask) return std::nullopt;
  return ask->plan.name + " is at its limit. Sending puts a question in your Inbox first.";
}

// The order of the tests matters. An open session wins only while nothing is picked; a per-token
// pick gives 2 although the plan itself is unavailable; and a route still held from the previous
// text gives 2, not 4, while the next preview is pending.
int AskController::receiptCase() const {
  if (pick_ == 0 && openSession()) return 1;
  if (decision() || pinned()) return 2;
  if (plan_ && std::holds_alternative<RouteUnavailable>(*plan_)) return 3;
  if (!blankOfSpaces(text_) && planFor_ != text_) return 4;
  return 0;
}

QString AskController::receiptTitle() const {
  switch (receiptCase()) {
    case 1: {
      // Safe to dereference below, since case 1 is returned only when openSession() has a value.
      const auto session = openSession();
      const ModelSpec* spec = session->model ? ModelCatalog::spec(*session->model) : nullptr;
      if (spec) return q(shortName(session->harness)) + q(kMiddleDot) + QString::fromStdString(spec->displayName);
      return q(displayName(session->harness));
    }
    case 2: return QString::fromStdString(shown().description());
    default:
      return {};
  }
}

QString AskController::receiptBilling() const {
  if (receiptCase() != 2) return {};
  return QString::fromStdString(label(shown().billing));
}

// Call only when receiptCase() is 2: without a pick, decision() is dereferenced unchecked.
Candidate AskController::shown() const {
  if (auto p = pinned()) return *p;
  return decision()->candidate;
}

QString AskController::receiptSpoken() const {
  QStringList parts{receiptTitle(), receiptBilling(), receiptNote()};
  // Qt treats null and empty strings as equal, so this removes both kinds and no stray comma is
  // left in the joined text.
  parts.removeAll(QString());
  return parts.join(QStringLiteral(", "));
}

QString AskController::routeSpoken() const {
  // Commas for the middle dots, which a speech synthesiser may name.
  auto spoken = [](QString text) { return text.replace(q(kMiddleDot), QStringLiteral(", ")); };
  // The waiting case falls to the default and stays silent, so speech starts only when there is a
  // route or a reason for having none.
  switch (receiptCase()) {
    case 1: return spoken(receiptTitle()) + QStringLiteral(". Continuing the open session.");
    case 2: {
      QString out = spoken(receiptTitle()) + QStringLiteral(", ") + receiptBilling() + QStringLiteral(".");
      if (pinned()) return QStringLiteral("Your pick: ") + out;
      if (auto note = capNote()) out += QStringLiteral(" ") + QString::fromStdString(*note);
      return out;
    }
    case 3: return receiptNote();
    default: return {};
  }
}

QString AskController::receiptNote() const {
  switch (receiptCase()) {
    case 1:
      return QStringLiteral("Continuing the open session.");
    case 2: {
      const auto d = decision();
      // Has to come before the next test, which dereferences d: a pick without a decision comes
      // from the per-token offer.
      if (pinned() && !d) return QStringLiteral("You picked this. It bills per token.");
      if (pinned())
        return QStringLiteral("You picked this. The router's pick was ") +
               QString::fromStdString(ModelCatalog::displayName(d->candidate.model)) + ".";
      if (auto note = capNote()) return QString::fromStdString(*note);
      return QString::fromStdString(d->why);
    }
    case 3:
      return QString::fromStdString(std::get<RouteUnavailable>(*plan_).reason);
    case 4:
      return model_.connected() ? QStringLiteral("Choosing the agent\u2026") : QStringLiteral("Starting the helper\u2026");
    default:
      return {};
  }
}

bool AskController::showTabHint() const {
  const int shownCase = receiptCase();
  if (shownCase == 3) return !perTokenOffer().empty();
  if (shownCase != 2) return false;
  if (const auto d = decision()) return !d->alternatives.empty();
  return true;  // a per-token pick
}

QString AskController::tabLabel() const {
  if (pick_ != 0) return QStringLiteral("your pick");
  return decision() ? QStringLiteral("other agent") : QStringLiteral("pick one");
}

bool AskController::settled() const { return !handoff_ && (decision() || pinned() || (pick_ == 0 && openSession())); }

QString AskController::folderLabel() const {
  const auto& workspace = model_.workspace();
  if (!workspace) return QStringLiteral("In a new folder");
  return QStringLiteral("In ") + QString::fromStdString(lastComponent(*workspace));
}

QString AskController::attachmentLabel() const {
  if (attachments_.empty()) return QStringLiteral("Point at it");
  if (attachments_.size() == 1) return QStringLiteral("With ") + QString::fromStdString(attachments_[0].filename().string());
  return QStringLiteral("With %1 files").arg(attachments_.size());
}

QString AskController::information() const {
  // A dictation problem hides the error for as long as it lasts; the error is kept and shows again
  // afterwards.
  if (dictation_ && !dictation_->problem().isEmpty()) return dictation_->problem();
  return error_ ? QString::fromStdString(*error_) : QString();
}

bool AskController::untouched() const {
  return text_.isEmpty() && attachments_.empty() && pick_ == 0 && !error_ && !sending_ && !handoff_;
}

bool AskController::sendEnabled() const { return !sending_ && !blankOfSpaces(text_); }

QString AskController::dictateTitle() const {
  return dictation_ && dictation_->listening() ? QStringLiteral("Stop") : QStringLiteral("Dictate");
}

// ---- keys

bool AskController::key(int key, int modifiers) {
  const bool control = (modifiers & Qt::ControlModifier) != 0;
  switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      send();
      // True even when send() refuses, so Return never goes on into the field.
      return true;
    case Qt::Key_Escape:
      close();
      return true;
    case Qt::Key_O:
      if (!control) return false;
      chooseFolder();
      return true;
    case Qt::Key_P:
      if (!control) return false;
      pointAtIt();
      return true;
    case Qt::Key_Comma:
      if (!control || !callbacks_.openSettings) return false;
      callbacks_.openSettings();
      return true;
    case Qt::Key_Backspace:
      // With nothing attached the key goes on to the field; otherwise it takes off the attachment
      // added last.
      if (!control || attachments_.empty()) return false;
      attachments_.pop_back();
      Q_EMIT changed();
      return true;
    case Qt::Key_Tab:
    case Qt::Key_Backtab: {
      if (modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
      const auto n = static_cast<int>(overrides().size());
      if (n == 0) return false;
      // Shift+Tab (Backtab on X11) goes round the other way.
      const bool back = key == Qt::Key_Backtab || (modifiers & Qt::ShiftModifier) != 0;
      // Goes round n + 1 positions, the extra one being 0 for no pick. Adding n is a step back
      // without going negative: with n = 2, forward runs 0, 1, 2, 0, and back from 0 gives (0 + 2)
      // % 3 = 2.
      pick_ = (pick_ + (back ? n : 1)) % (n + 1);
      Q_EMIT changed();
      // Passes true so that each press is heard, even if it lands on the route spoken last.
      sayRoute(true);
      return true;
    }
    default:
      return false;
  }
}

// ---- actions

void AskController::close() {
  if (callbacks_.close) callbacks_.close();
}

void AskController::chooseFolder() {
  if (!callbacks_.chooseFolder) return;
  callbacks_.chooseFolder([self = QPointer<AskController>(this)](std::optional<QString> folder) {
    // The answer comes later, when this controller may be gone; no folder or an empty one leaves
    // the workspace as it was.
    if (!self || !folder || folder->isEmpty()) return;
    self->model_.setWorkspace(folder->toStdString());
    // Without a front session openSession() is empty, so the task starts afresh in the folder even
    // if the session that was in front belongs to that same folder.
    self->model_.setFront(std::nullopt);
    Q_EMIT self->changed();
  });
}

void AskController::toggleDictation() {
  if (!dictation_) return;
  if (dictation_->listening())
    dictation_->stop();
  else
    dictation_->start();
}

void AskController::drop(const QList<QUrl>& urls) {
  bool added = false;
  for (const QUrl& url : urls) {
    // Only files on this computer: a file URL naming another host is not one.
    if (!url.isLocalFile() || !(url.host().isEmpty() || url.host() == QLatin1String("localhost"))) continue;
    const std::filesystem::path path = url.toLocalFile().toStdString();
    // Paths are compared as written, so two spellings of one file count as two attachments.
    if (path.empty() || std::find(attachments_.begin(), attachments_.end(), path) != attachments_.end()) continue;
    attachments_.push_back(path);
    added = true;
  }
  if (added) Q_EMIT changed();
}

bool AskController::startMove() { return callbacks_.startMove && callbacks_.startMove(); }

void AskController::reportHeight(double height) {
  if (height > 0 && callbacks_.onHeight) callbacks_.onHeight(height);
}

void AskController::pointAtIt() {
  // Cleared before the capture so that the same problem, met a second time, differs from the
  // stored error and is announced again.
  setError(std::nullopt);
  if (!callbacks_.capture) return;
  QPointer<AskController> self(this);
  callbacks_.capture([self](ScreenCapture::Result result) {
    if (!self) return;
    if (const auto* file = std::get_if<std::filesystem::path>(&result)) {
      self->attachments_.push_back(*file);
      Q_EMIT self->changed();
    } else if (auto problem = pointProblem(std::get<PointError>(result))) {
      self->setError(std::move(*problem));
    }
    // Asked for after either outcome, so typing can go on whether or not a file was attached.
    Q_EMIT self->focusField();
  });
}

void AskController::send() {
  std::string text = trimmedText(text_);
  if (text.empty() || sending_) return;
  // Set before the task is spawned, so a second Return is refused from this moment on.
  sending_ = true;
  if (dictation_) dictation_->cancel();
  Q_EMIT changed();
  scope_.spawn(submit(std::move(text)));
}

void AskController::fail(std::string sentence) {
  // Written directly, not through setError(), so that a repeated failure is spoken each time. The
  // text and attachments stay, and with sending_ cleared the user can send again.
  error_ = std::move(sentence);
  sending_ = false;
  Q_EMIT changed();
  model_.announce(q(*error_));
}

Task<void> AskController::submit(std::string text) {
  Ask ask;
  ask.text = std::move(text);
  // Read before the first co_await, so a Tab pressed while a request is under way does not change
  // what is sent.
  ask.pinned = pinned();
  ask.source = dictation_ && !dictation_->text().isEmpty() ? AskSource::voice : AskSource::text;
  for (const auto& file : attachments_) ask.attachments.push_back(file.string());
  // A pick overrides the open session: the task then goes to the workspace with the picked
  // candidate and nothing is adopted.
  const std::optional<DiscoveredSession> session = pick_ == 0 ? openSession() : std::nullopt;

  if (!session) {
    ask.workspace = model_.workspace();
  } else {
    // Named, not a temporary inside co_await: g++ 12 destroys such
    // temporaries twice.
    Request adopt = RequestAdopt{*session};
    const Reply adopted = co_await model_.request(std::move(adopt));
    if (const auto* error = std::get_if<ReplyError>(&adopted)) {
      fail(error->message);
      co_return;
    }
    const auto* agent = std::get_if<ReplyAgent>(&adopted);
    if (!agent) {
      fail("Could not pick up that session.");
      co_return;
    }
    ask.target = agent->_0;
  }

  // Named for the same reason as the adopt request above.
  Request send = RequestAsk{std::move(ask)};
  const Reply reply = co_await model_.request(std::move(send));
  if (const auto* error = std::get_if<ReplyError>(&reply)) {
    fail(error->message);
    co_return;
  }
  const auto* asked = std::get_if<ReplyAsked>(&reply);
  if (!asked) {
    fail("Unexpected reply.");
    co_return;
  }
  // Uses the plan in the reply, not plan_, which may be older or belong to another text.
  QString sent = sentSpoken(asked->plan);
  co_await handOff(std::move(sent));
}

QString AskController::sentSpoken(const RoutePlan& plan) {
  const auto d = kelvo::decision(plan);
  if (!d) return QStringLiteral("Sent.");
  QString out = QStringLiteral("Sent to ") + q(shortName(d->candidate.harness)) + QStringLiteral(", ") +
                QString::fromStdString(ModelCatalog::displayName(d->candidate.model)) + QStringLiteral(".");
  if (const auto* cap = std::get_if<RouteAsk>(&plan))
    out += QStringLiteral(" ") + QString::fromStdString(cap->plan.name) +
           QStringLiteral(" is at its limit: its question is in your Inbox.");
  return out;
}

Task<void> AskController::handOff(QString sent) {
  // sending_ is still true during this wait, so nothing can be sent twice before the panel closes.
  handoff_ = true;
  Q_EMIT changed();
  co_await sleep(clock_, seconds(reduceMotion_ ? handoffReducedSeconds : handoffSeconds));
  // Closes before the text is cleared, so the field is not seen emptying. After a reply the panel
  // goes at 0.9 s, the sentence is spoken at 1.5 s and sayingSent_ falls at 4.5 s; with reduced
  // motion that is 0.45, 1.05 and 4.05 s. The controller has to live on through these waits,
  // because its end also ends the tasks in scope_.
  close();
  setText(QString());
  attachments_.clear();
  handoff_ = false;
  sending_ = false;
  // The transcript is emptied too, since submit() takes any text left in it as a sign that the
  // next task was spoken.
  if (dictation_) dictation_->setText(QString());
  sayingSent_ = true;
  Q_EMIT changed();
  // Said once the panel has gone and the desktop has said where the focus
  // went, which would cut the sentence short if it came first.
  co_await sleep(clock_, seconds(sentPauseSeconds));
  model_.announce(sent);
  co_await sleep(clock_, seconds(sentShownSeconds));
  sayingSent_ = false;
  Q_EMIT changed();
}

}  // namespace orvane
