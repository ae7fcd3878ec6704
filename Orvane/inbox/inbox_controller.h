#pragma once
// The inbox window's logic: which rows exist and which one is current, the
// key map, answering, clearing, the continue field, opening folders, and the
// texts of the header, the empty state and the footer. The view (QML) only
// draws what this says and forwards keys and clicks; tests drive it without
// a window.
//  - Row ids are compared whole, never parsed: "q:" a question, "r:" a
//    result, "s:" a terminal session.
//  - `selected` may name a row that is gone; `current` then falls back to
//    the first card without rewriting it.
//  - The model is the only door to the daemon; the rows change only when
//    its mirror changes.
//  - Folders open only when the path resolves to an existing directory:
//    a workspace read from a session file must never launch a program.
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "KelvoCore/fleet_state.h"
#include "KelvoCore/reports.h"
#include "Orvane/inbox/drafts.h"
#include "Orvane/inbox/inbox_format.h"
#include "Orvane/inbox/inbox_rows.h"
#include "Orvane/task.h"

namespace orvane {

class AppModel;
class Clock;

class InboxController final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The inbox window gets the app's one.")
  Q_PROPERTY(QObject* rows READ rowsObject CONSTANT)
  Q_PROPERTY(QString selected READ selectedText NOTIFY selectedChanged)
  Q_PROPERTY(QString currentRow READ currentRowText NOTIFY currentChanged)
  // The index of the row drawn selected, -1 with none: the list's current
  // item, which gets the focus whenever the list hands it on.
  Q_PROPERTY(int selectedRow READ selectedRow NOTIFY selectedRowChanged)
  Q_PROPERTY(QString reply READ replyText WRITE setReplyText NOTIFY replyChanged)
  // The continue field's text: its own owner's draft, and only that.
  Q_PROPERTY(QString continueText READ continueText WRITE setContinueText NOTIFY replyChanged)
  // The row whose Reply field has the keys; empty when none does.
  Q_PROPERTY(QString fieldRow READ fieldRow NOTIFY replyingChanged)
  Q_PROPERTY(QString error READ errorText NOTIFY errorChanged)
  Q_PROPERTY(bool continuing READ continuing NOTIFY continuingChanged)
  Q_PROPERTY(bool replying READ replying WRITE setReplying NOTIFY replyingChanged)
  Q_PROPERTY(bool listFocused READ listFocused WRITE setListFocused NOTIFY listFocusedChanged)
  Q_PROPERTY(QString continuePlaceholder READ continuePlaceholder NOTIFY currentChanged)
  // What a screen reader names the open continue field by: whose card it continues.
  Q_PROPERTY(QString continueName READ continueName NOTIFY replyChanged)
  // Texts whose card or agent went before they were sent, newest first:
  // [{id, text, note, name}], each kept to be copied until the user puts it
  // away; `name` is what a screen reader names it by, with the text as it
  // was then (made again as the text grows, each letter would be said).
  Q_PROPERTY(QVariantList kept READ keptList NOTIFY keptChanged)
  // A kept text took the keys from a field whose owner went: what is typed
  // goes on into it.
  Q_PROPERTY(bool keysHeld READ keysHeld NOTIFY keysHeldChanged)
  // The kept text that has the keys (held or clicked into); 0 with none.
  Q_PROPERTY(int keptWithKeys READ keptWithKeys NOTIFY keysHeldChanged)
  // Each kept text's text by its id: it grows while held, without the list
  // of kept texts (and the view's items for them) being made again.
  Q_PROPERTY(QVariantMap keptTexts READ keptTexts NOTIFY keptTextsChanged)
  // header and empty state
  Q_PROPERTY(QString brand READ brand CONSTANT)
  Q_PROPERTY(bool inboxEmpty READ inboxEmpty NOTIFY headerChanged)
  Q_PROPERTY(QVariantList counters READ counters NOTIFY headerChanged)
  Q_PROPERTY(QString summary READ summaryText NOTIFY headerChanged)
  Q_PROPERTY(QString still READ still NOTIFY headerChanged)
  Q_PROPERTY(QString emptySentence READ emptySentence NOTIFY headerChanged)
  Q_PROPERTY(QString emptyLine READ emptyLine NOTIFY headerChanged)
  // footer
  Q_PROPERTY(QString footerMode READ footerMode NOTIFY footerChanged)
  Q_PROPERTY(QString footerText READ footerText NOTIFY footerChanged)
  Q_PROPERTY(QString keyMap READ keyMap CONSTANT)

 public:
  // Opens an existing directory for the user.
  using FolderOpener = std::function<void(const std::string& directory)>;

  InboxController(AppModel& model, Clock& clock, FolderOpener opener = {}, QObject* parent = nullptr);
  ~InboxController() override;

  // ---- rows and selection
  InboxRows& rows() { return rows_; }
  QObject* rowsObject() { return &rows_; }
  // Copies, in inbox order.
  std::vector<kelvo::InboxItem> items() const;
  const std::vector<kelvo::DiscoveredSession>& sessions() const { return sessions_; }
  std::vector<kelvo::DiscoveredSession> shownSessions() const;
  std::vector<std::string> rowIDs() const;
  const std::optional<std::string>& selected() const { return selected_; }
  void setSelected(std::optional<std::string> id);
  std::optional<kelvo::DiscoveredSession> currentSession() const;
  // Points into the rows: valid until the next change of the mirror.
  const kelvo::InboxItem* current() const;

  // ---- the window's life and the shell's requests
  // The window was shown: focus the list, follow the model's focus request,
  // load the week and the terminal sessions.
  Q_INVOKABLE void show();
  // The view dropped cards (the window closed, or a fast read through the
  // list stopped): the memory they held goes back to the system once they
  // are deleted.
  Q_INVOKABLE void handBackMemory();
  // Points the inbox at an agent's card (the tray and notifications use it).
  Q_INVOKABLE void focusAgent(const QString& agent);

  // ---- keys: true when handled (the key is consumed)
  Q_INVOKABLE bool key(int key, int modifiers, const QString& text, bool autoRepeat = false);

  // ---- operations of the view
  Q_INVOKABLE void select(const QString& rowId);
  Q_INVOKABLE void move(int step);
  Q_INVOKABLE void clear();
  Q_INVOKABLE void openContinue();
  Q_INVOKABLE void closeContinue();
  Q_INVOKABLE void sendContinue();
  Q_INVOKABLE void openFolder();
  Q_INVOKABLE void undo();
  // A button of the selected question, by its option key.
  Q_INVOKABLE void answerOption(const QString& rowId, int key);
  // Return in the Reply field: the first reply or send-back option.
  Q_INVOKABLE void submitReply(const QString& rowId);
  // Whether the button of this option is enabled now.
  Q_INVOKABLE bool optionEnabled(const QString& rowId, int key) const;
  // A card's own buttons: each selects its card, then acts on it.
  Q_INVOKABLE void continueCard(const QString& rowId);
  Q_INVOKABLE void clearCard(const QString& rowId);
  Q_INVOKABLE void openCardFolder(const QString& rowId);
  // The countdown bar's width in points now; 0 without a toast.
  Q_INVOKABLE double toastBarWidth() const;
  Q_INVOKABLE QString toastText() const;
  // The user moved on purpose without a key the controller sees (Tab, a
  // click): the keys act on the selected card again.
  Q_INVOKABLE void userMoved();
  // The window was hidden: a field open in it is left, its text kept.
  Q_INVOKABLE void hide();
  // A question card's Reply field took the keys, or its text was edited.
  Q_INVOKABLE void enterField(const QString& rowId);
  Q_INVOKABLE void writeDraft(const QString& rowId, const QString& text);
  // A kept text put away on purpose: the keys go back to the cards.
  Q_INVOKABLE void putAway(int id);
  // A kept text took the focus: handed on by the view, or by a move of the
  // user's own (a click, Tab), which ends a sentence typed on into it.
  Q_INVOKABLE void enterKept(int id, bool moved);
  // A key in a kept text: true when handled. No key here acts on a card.
  Q_INVOKABLE bool keptKey(int id, int key, int modifiers, const QString& text);
  // The keys go back to the cards (Escape, Tab on from a kept text).
  Q_INVOKABLE void backToCards();

  void answer(const kelvo::Question& question, const kelvo::Option& option);

  // ---- view state
  QString selectedText() const;
  QString currentRowText() const;
  int selectedRow() const { return selectedRow_; }
  // The text of the field open now (the continue field, or the Reply field
  // that has the keys); empty with none. Setting it writes that field's draft.
  const std::string& reply() const;
  QString replyText() const;
  void setReplyText(const QString& text);
  void setReply(std::string text);
  QString continueText() const;
  void setContinueText(const QString& text);
  QString fieldRow() const;
  // Who has the keys now.
  inbox::Keys keys() const;
  // The draft of a card's Reply field ("q:…"), of an agent's continue field
  // ("a:" and its id), of a session's ("s:…") or of a new task ("new").
  const std::string& draft(const std::string& owner) const { return drafts_.text(owner); }
  const std::optional<std::string>& error() const { return error_; }
  QString errorText() const;
  bool continuing() const { return continuing_; }
  bool replying() const { return replying_; }
  void setReplying(bool on);
  bool listFocused() const { return listFocused_; }
  void setListFocused(bool on);
  QString continuePlaceholder() const;
  QString continueName() const;
  const std::vector<inbox::KeptText>& kept() const { return drafts_.kept(); }
  QVariantList keptList() const;
  bool keysHeld() const { return keptKeys_ && held_; }
  int keptWithKeys() const { return keptKeys_ ? static_cast<int>(*keptKeys_) : 0; }
  QVariantMap keptTexts() const;

  QString brand() const;
  bool inboxEmpty() const;
  QVariantList counters() const;
  QString summaryText() const;
  QString still() const;
  QString emptySentence() const;
  QString emptyLine() const;
  // What opens the ask panel now, for the empty state's line: the hot key
  // that works, or empty when none does. Until set, the settings' hot key.
  void setWorkingShortcut(const QString& shortcut);

  QString footerMode() const;
  QString footerText() const;
  QString keyMap() const;

  // Tasks started by the view (answers, continues, loads) still running.
  size_t running() const { return scope_.live(); }
  // Whether a screen reader may be listening now; by default whether the
  // desktop's accessibility bus has asked for the app's tree.
  void setScreenReaderProbe(std::function<bool()> probe);

 Q_SIGNALS:
  void selectedChanged();
  void currentChanged();
  void selectedRowChanged();
  void replyChanged();
  void errorChanged();
  void continuingChanged();
  void replyingChanged();
  void listFocusedChanged();
  void headerChanged();
  void footerChanged();
  void keptChanged();
  void keptTextsChanged();
  void keysHeldChanged();
  // The keys went back to the cards from a kept text: the view focuses the
  // selected card.
  void cardsWanted();
  // A key reached the list while a field has the keys: the view puts the
  // focus back in the open field, its cursor at the end.
  void fieldWanted();
  // The list should bring this row into view.
  void scrollTo(int row);

 private:
  // Every row again: at the start and after a snapshot.
  void refresh();
  void refreshSessions();
  // Only the rows of the agents a change names.
  void follow(const kelvo::FleetChange& change);
  void redo(const kelvo::AgentID& agent, std::vector<InboxRow> rows);
  std::vector<InboxRow> rowsOf(const kelvo::AgentID& agent) const;
  std::vector<InboxRow> sessionRows(bool withCards) const;
  void settled();
  inbox::Counts counts() const;
  void followSelection();
  void focusRequested();
  void setError(std::optional<std::string> error);
  // Shows the sentence in the error line and says it.
  void refuse(const std::string& why);
  // Shows a notice and says it, also when it shows already.
  void say(const std::string& notice);
  void setContinuing(bool on);
  const kelvo::InboxItem* itemWithID(const std::string& id) const;
  std::vector<const kelvo::InboxItem*> cards() const;
  std::vector<kelvo::DiscoveredSession> shownSessions(bool withCards) const;
  Task<void> answerTask(kelvo::Question question, kelvo::Option option, std::optional<std::string> text);
  Task<void> seenTask(kelvo::AgentID agent);
  Task<void> sendTask(std::string text, std::string owner, std::optional<kelvo::DiscoveredSession> session,
                      std::optional<kelvo::AgentID> card, std::string sent);
  Task<void> loadSessions();
  void openPath(const std::string& path);
  // Says an answer's sentence, once, ahead of the card the focus goes to
  // next: as its card leaves, or as the daemon takes it, whichever is first.
  void sayAnswer(const kelvo::QuestionID& question);
  void sayAnswersTaken();
  // A Ctrl+Z with no answer left to take back.
  void sayUndoTooLate();

  // ---- typed text never acts on a card
  // The owner of the field that has the keys, or none.
  std::optional<std::string> typingIn() const;
  // Before the rows change: the field with the keys goes with its owner,
  // its text kept and its note in view before the field is taken down.
  void beforeRowsChange(const std::function<bool(const std::string& row)>& rowStays);
  // After: drafts whose owner went are kept, and said.
  void afterRowsChange();
  bool ownerStays(const std::string& owner, const std::function<bool(const std::string& row)>& rowStays) const;
  // Whom the owner's text is for, as sentences name it ("Claude (Fix it)").
  std::string whoOf(const std::string& owner) const;
  // What went, for the sentences: "the card of Claude (Fix it) closed".
  std::string wentAway(const std::string& owner) const;
  // The kept text that had the keys lets them go; empty notes go with it.
  void leaveKept();
  void keepDraft(const std::string& owner, bool holding);
  // A key for the kept text that has the keys, wherever Qt delivered it.
  bool keyForKept(uint64_t id, int key, int modifiers, const std::string& chars);
  // A kept text was added or put away: added at once, so it can take the
  // keys before the field goes; put away once the key or click that did it
  // has been handled, so its view is never destroyed inside its own handler.
  void keptAdded();
  void keptGone();
  // A key that reached the list while a field has the keys.
  bool keyForField(int key, int modifiers, const std::string& chars);
  // Whether a key that acts on the selected row may: not while a selection
  // that moved by itself is new; a refused key is said, at most once a second.
  bool mayAct();
  void refuseKey(const std::string& why);
  // The Reply field of this card has the keys: it is what they answer.
  void replyOn(const kelvo::InboxItem* item);
  void replyHere();
  // The row drawn selected becomes the selected one, the text kept, so a
  // card arriving above does not take its place.
  void pinSelection();
  void draftWritten(const std::string& owner);

  AppModel& model_;
  Clock& clock_;
  FolderOpener opener_;
  InboxRows rows_;
  // Every open question by its agent, shown or not (answered, or its agent
  // absent), so an agent's cards are found without scanning them all.
  std::map<kelvo::AgentID, std::set<kelvo::QuestionID>> asked_;
  std::map<kelvo::QuestionID, kelvo::AgentID> askedBy_;
  // The rows each agent has now: its cards and its working row.
  std::map<kelvo::AgentID, std::vector<std::string>> rowsByAgent_;
  bool sessionsWithCards_ = false;  // how many sessions the rows hold now
  std::vector<kelvo::DiscoveredSession> sessions_;
  std::optional<std::string> selected_;
  std::string drawn_;  // the row drawn selected
  int selectedRow_ = -1;
  void placeSelectedRow();
  inbox::Drafts drafts_;
  // The kept text that has the keys, and whether it took them from a field
  // whose owner went (then what is typed goes on into it).
  std::optional<uint64_t> keptKeys_;
  bool held_ = false;
  std::string heldWho_;    // whose text it is, while held
  bool keptSaid_ = false;  // a letter typed there was answered, since it took the keys
  // The text of each answer on its way or taken, by its row: an undo gives
  // it back to the card's field.
  std::map<std::string, std::pair<std::string, std::string>> answeredDrafts_;
  std::optional<std::string> error_;
  bool continuing_ = false;
  bool replying_ = false;
  bool listFocused_ = false;
  bool sending_ = false;
  // Where the Reply field was opened (its row and the agent's tool), and
  // what the continue field sends to, fixed when it opened: whatever
  // arrives or leaves meanwhile.
  struct ReplyTo {
    std::string row;
    std::string who;  // the agent, as sentences name it
  };
  std::optional<ReplyTo> replyTo_;
  struct ContinueTo {
    std::string owner = "new";  // whose draft the field holds
    std::optional<kelvo::DiscoveredSession> session;
    std::optional<kelvo::AgentID> agent;
    std::string who;  // named in the sentences; empty for a new task
  };
  ContinueTo continueTo_;
  // Cards this inbox answered or cleared: their leaving moves the
  // selection on as the user asked, not by itself.
  std::set<std::string> leftByUser_;
  std::string comingBack_;  // the card of an answer taken back, until it is back
  // When the selection last moved by itself, until the user moves, and
  // when a key was last refused: on the clock that never steps back.
  std::optional<double> movedAt_;
  std::optional<double> keyRefusedAt_;
  bool shown_ = false;
  std::optional<std::string> workingShortcut_;
  uint64_t sessionLoads_ = 0;
  // The sentence of each answer on its way, until it is said, and the
  // choice that tells its own answer from one made elsewhere.
  struct Unsaid {
    std::string sentence;
    kelvo::Choice choice;
  };
  std::map<kelvo::QuestionID, Unsaid> unsaid_;
  // Set once an answer took effect; unset when it is taken back.
  bool answerStands_ = false;
  bool undoTipSaid_ = false;  // once per run
  std::function<bool()> screenReader_;
  // Last: its tasks die before the fields they use.
  TaskScope scope_;
};

// Opens a directory in the desktop's file manager (xdg-open through Qt).
void openDirectoryOnDesktop(const std::string& directory);

}  // namespace orvane
