#pragma once
// The ask view's logic: the task field, the route preview, the receipt, the
// bottom bar, the keys, submission with its hand-off, and attachments. The
// QML view (AskView.qml) only draws these properties and forwards keys,
// clicks and drops. One controller lives for one showing of the panel.
//  - The route preview waits 0.28 s after the last change of the text on
//    the injected clock; every change cancels the pending one, and an
//    answer for an older text is dropped.
//  - A send is refused while another is in flight (a second Return sends
//    nothing); it adopts the open session first when one is continued.
//  - A screen reader hears the route once it settles and each pick on Tab,
//    and every failure, through the model's announcer; the focus stays in
//    the task field. A send is said after the panel has closed ("Sent to
//    Claude, Sonnet 5.5."), in whatever window of the app then shows.
//  - Everything runs on the main thread.
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "KelvoCore/protocol.h"
#include "Orvane/app_model.h"
#include "Orvane/ask/screen_capture.h"
#include "Orvane/clock.h"
#include "Orvane/folder_chooser.h"
#include "Orvane/task.h"

namespace orvane {

class Dictation;

class AskController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The ask panel makes one for each showing.")
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  // 0 nothing, 1 continuing the session, 2 a decision or a per-token pick,
  // 3 unavailable, 4 waiting.
  Q_PROPERTY(int receiptCase READ receiptCase NOTIFY changed)
  Q_PROPERTY(QString receiptTitle READ receiptTitle NOTIFY changed)
  Q_PROPERTY(QString receiptBilling READ receiptBilling NOTIFY changed)
  Q_PROPERTY(QString receiptNote READ receiptNote NOTIFY changed)
  // The receipt as assistive technology reads it: its texts that are there, joined.
  Q_PROPERTY(QString receiptSpoken READ receiptSpoken NOTIFY changed)
  Q_PROPERTY(bool showTabHint READ showTabHint NOTIFY changed)
  Q_PROPERTY(QString tabLabel READ tabLabel NOTIFY changed)
  Q_PROPERTY(bool settled READ settled NOTIFY changed)
  Q_PROPERTY(QString folderLabel READ folderLabel NOTIFY changed)
  Q_PROPERTY(QString attachmentLabel READ attachmentLabel NOTIFY changed)
  Q_PROPERTY(QString information READ information NOTIFY changed)
  Q_PROPERTY(bool sending READ sending NOTIFY changed)
  Q_PROPERTY(bool handoff READ handoff NOTIFY changed)
  // From the panel's closing after a send until the send has been said: a
  // window of the app must show then for a screen reader to hear it.
  Q_PROPERTY(bool sayingSent READ sayingSent NOTIFY changed)
  Q_PROPERTY(bool sendEnabled READ sendEnabled NOTIFY changed)
  Q_PROPERTY(QString dictateTitle READ dictateTitle NOTIFY changed)
  Q_PROPERTY(bool reduceMotion READ reduceMotion CONSTANT)
  Q_PROPERTY(QString folderKey READ folderKey CONSTANT)
  Q_PROPERTY(QString pointKey READ pointKey CONSTANT)
  Q_PROPERTY(QString tabKey READ tabKey CONSTANT)

 public:
  static constexpr double previewDelay = 0.28;
  static constexpr double handoffSeconds = 0.9;
  static constexpr double handoffReducedSeconds = 0.45;
  // From the panel's closing to the send's announcement, and from there
  // until the window that says it may go (a screen reader reads the
  // announcement from it after the event).
  static constexpr double sentPauseSeconds = 0.6;
  static constexpr double sentShownSeconds = 3;

  using CaptureDone = std::function<void(ScreenCapture::Result)>;
  // What the panel gives each view; none may be empty but `chooseFolder`
  // (no chooser: Ctrl+O does nothing).
  struct Callbacks {
    std::function<void()> close;
    std::function<void(CaptureDone)> capture;
    std::function<void(double)> onHeight;
    // Opens the folder-only chooser and returns; the answer comes later.
    std::function<void(FolderChosen)> chooseFolder;
    // Ctrl+, as in every window of the app; none: the key goes to the field.
    std::function<void()> openSettings;
    // Hands the pointer to the window manager to move the panel; false when
    // it cannot, and the view moves the panel itself.
    std::function<bool()> startMove;
  };

  AskController(AppModel& model, Clock& clock, Dictation* dictation, Callbacks callbacks, bool reduceMotion = false,
                QObject* parent = nullptr);
  ~AskController() override;

  // Follows `dictation`'s transcript and drives it from now on (none: no
  // dictation). A view made ahead of its showing gets it when shown, so a
  // hidden view never previews what the shown one hears.
  void setDictation(Dictation* dictation);

  // ---- state
  QString text() const { return text_; }
  void setText(const QString& text);
  const std::optional<kelvo::RoutePlan>& plan() const { return plan_; }
  // The text the plan was made for.
  const QString& planFor() const { return planFor_; }
  int pick() const { return pick_; }
  const std::optional<std::string>& error() const { return error_; }
  const std::vector<std::filesystem::path>& attachments() const { return attachments_; }
  bool sending() const { return sending_; }
  bool handoff() const { return handoff_; }
  bool sayingSent() const { return sayingSent_; }
  bool reduceMotion() const { return reduceMotion_; }
  // Nothing typed, dictated, attached, picked, sent or failed: as made.
  bool untouched() const;

  // ---- derived
  std::optional<kelvo::RouteDecision> decision() const;
  std::optional<kelvo::DiscoveredSession> openSession() const;
  // With nothing runnable unpicked: the per-token candidates the daemon offers.
  std::vector<kelvo::Candidate> perTokenOffer() const;
  std::vector<kelvo::Candidate> overrides() const;
  std::optional<kelvo::Candidate> pinned() const;
  std::optional<std::string> capNote() const;

  int receiptCase() const;
  QString receiptTitle() const;
  QString receiptBilling() const;
  QString receiptNote() const;
  QString receiptSpoken() const;
  // Where the task goes, as spoken when the route settles or Tab picks:
  // the agent, model, effort and bill without the why. Empty when there is
  // nothing to say.
  QString routeSpoken() const;
  bool showTabHint() const;
  QString tabLabel() const;
  bool settled() const;
  QString folderLabel() const;
  QString attachmentLabel() const;
  QString information() const;
  bool sendEnabled() const;
  QString dictateTitle() const;
  QString folderKey() const { return QStringLiteral("Ctrl+O"); }
  QString pointKey() const { return QStringLiteral("Ctrl+P"); }
  QString tabKey() const { return QStringLiteral("Tab"); }

  // ---- actions
  // A key press before the field sees it; false lets it go on (into the field,
  // or to focus handling for Tab).
  Q_INVOKABLE bool key(int key, int modifiers);
  Q_INVOKABLE void send();
  Q_INVOKABLE void pointAtIt();
  Q_INVOKABLE void chooseFolder();
  Q_INVOKABLE void close();
  Q_INVOKABLE void toggleDictation();
  // Dropped URLs: local files are added once each, anything else ignored.
  Q_INVOKABLE void drop(const QList<QUrl>& urls);
  Q_INVOKABLE void reportHeight(double height);
  // A press on the panel's ground: the window manager moves the panel.
  Q_INVOKABLE bool startMove();

 Q_SIGNALS:
  void textChanged();
  void changed();
  // The task field should take keyboard focus again.
  void focusField();

 private:
  Task<void> previewAfterPause(uint64_t generation);
  Task<void> submit(std::string text);
  Task<void> handOff(QString sent);
  // "Sent to Claude, Sonnet 5.5.": who took the task, by the daemon's plan.
  static QString sentSpoken(const kelvo::RoutePlan& plan);
  // The receipt's candidate: the pick, else the router's choice.
  kelvo::Candidate shown() const;
  void setError(std::optional<std::string> error);
  void fail(std::string sentence);
  // Speaks the route; a settled preview that says what was said last
  // stays quiet, so more words for the same route are not spoken again.
  void sayRoute(bool again);

  AppModel& model_;
  Clock& clock_;
  QPointer<Dictation> dictation_;
  Callbacks callbacks_;
  bool reduceMotion_;

  QString text_;
  std::optional<kelvo::RoutePlan> plan_;
  QString planFor_;
  int pick_ = 0;
  std::optional<std::string> error_;
  bool sending_ = false;
  bool handoff_ = false;
  bool sayingSent_ = false;
  QString routeSaid_;
  std::vector<std::filesystem::path> attachments_;

  uint64_t textGeneration_ = 0;  // every change of the text; older previews are dropped
  TimerHandle previewTimer_;
  TaskScope scope_;  // last: its tasks end before the fields they use
};

}  // namespace orvane
