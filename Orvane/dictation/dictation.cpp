/*
 * Runs each dictation as a numbered session shared between the main thread and a worker on its own
 * thread. `start` has the worker prepare, its ready signal opens the audio input, chunks go over
 * as queued calls, and results come back with their session number. `session_` is the running
 * session and `finishing_` a stopped one still owed its final text, zero meaning none; results
 * that match neither are ignored.
 */
#include "Orvane/dictation/dictation.h"

#include <utility>
#include <vector>

#include "Orvane/dictation/recognition.h"

namespace orvane {

namespace {

const QString languageProblem = QStringLiteral("On-device dictation is not available for this language.");
const QString permissionProblem =
    QStringLiteral("Dictation needs Microphone and Speech Recognition in System Settings › Privacy.");
const QString microphoneProblem = QStringLiteral("The microphone did not start.");

// The only packaged model is English. The C locale (LANG unset) speaks
// English too.
bool hasModelFor(const QLocale& locale) {
  return locale.language() == QLocale::English || locale.language() == QLocale::C;
}

}  // namespace

Dictation::Dictation(QObject* parent) : Dictation(DictationSeams{}, parent) {}

// `seams_` is declared before `worker_`, so the model is already in place when the worker is built
// from it.
Dictation::Dictation(DictationSeams seams, QObject* parent)
    : QObject(parent), seams_(std::move(seams)), worker_(new RecognitionWorker(seams_.model)) {
  thread_.setObjectName(QStringLiteral("dictation"));
  // The worker gets no parent because Qt will not move an object that has one; the thread's
  // finished signal deletes it in place of a parent.
  worker_->moveToThread(&thread_);
  connect(&thread_, &QThread::finished, worker_, &QObject::deleteLater);
  connect(worker_, &RecognitionWorker::ready, this, &Dictation::recogniserReady);
  connect(worker_, &RecognitionWorker::unavailable, this, &Dictation::recogniserUnavailable);
  connect(worker_, &RecognitionWorker::partial, this, &Dictation::heardPartial);
  connect(worker_, &RecognitionWorker::finished, this, &Dictation::heardFinal);
  thread_.start();
}

Dictation::~Dictation() {
  cancel();
  thread_.quit();
  // The thread must have ended before its QThread member is destroyed, as Qt aborts on destroying
  // a running one.
  thread_.wait();
}

void Dictation::setText(const QString& text) {
  if (text != text_) {
    text_ = text;
    Q_EMIT textChanged();
  }
}

void Dictation::start(const QLocale& locale) {
  if (session_ != 0) {
    return;
  }
  // Cleared first, so failing again for the same reason still emits problemChanged.
  setProblem({});
  if (!hasModelFor(locale) || !seams_.model.present()) {
    setProblem(languageProblem);
    return;
  }
  if (!seams_.authorize()) {
    setProblem(permissionProblem);
    return;
  }
  // Numbers are not reused, so a late result of session 3 cannot pass for session 4. Counting up
  // before use keeps zero free to mean none.
  session_ = ++lastSession_;
  QMetaObject::invokeMethod(worker_, [worker = worker_, session = session_] { worker->prepare(session); });
}

void Dictation::stop() {
  if (session_ == 0) {
    return;
  }
  if (!listening_) {
    cancel();  // the recogniser is still loading: nothing was heard
    return;
  }
  // The audio already captured is queued ahead of the finish, so it counts.
  input_.reset();
  finishing_ = session_;
  QMetaObject::invokeMethod(worker_, [worker = worker_, session = session_] { worker->finish(session); });
  session_ = 0;
  setListening(false);
}

void Dictation::cancel() {
  // Cleared even when no session runs, because a stopped one may still owe its text: a stop
  // followed by a cancel drops it.
  finishing_ = 0;
  if (session_ == 0) {
    return;
  }
  input_.reset();
  QMetaObject::invokeMethod(worker_, [worker = worker_, session = session_] { worker->cancel(session); });
  session_ = 0;
  setListening(false);
}

void Dictation::recogniserReady(quint64 session) {
  // The start may have been cancelled while the model was loading; the microphone must then stay
  // closed.
  if (session != session_) {
    return;
  }
  RecognitionWorker* worker = worker_;
  auto chunk = [worker, session](std::span<const std::int16_t> samples) {
    // The span ends with this callback, so the queued call owns a copy of the samples.
    QMetaObject::invokeMethod(worker, [worker, session, audio = std::vector(samples.begin(), samples.end())] {
      worker->feed(session, audio);
    });
  };
  // Leaves the session and the input alone: the final result comes back queued and heardFinal
  // closes them, so the input is not destroyed inside its own callback.
  auto ended = [worker, session] {
    QMetaObject::invokeMethod(worker, [worker, session] { worker->finish(session); });
  };
  input_ = seams_.input();
  if (!input_ || !input_->start(std::move(chunk), std::move(ended))) {
    input_.reset();
    // The worker has already prepared this session, so it must be told that no audio will come.
    QMetaObject::invokeMethod(worker_, [worker, session] { worker->cancel(session); });
    session_ = 0;
    setProblem(microphoneProblem);
    return;
  }
  setListening(true);
}

void Dictation::recogniserUnavailable(quint64 session) {
  if (session == session_) {
    session_ = 0;
    setProblem(languageProblem);
  }
}

void Dictation::heardPartial(quint64 session, const QString& text) {
  // After a stop `session_` is zero or a newer number, so late partials are dropped and only the
  // final text counts.
  if (session == session_) {
    setText(text);
  }
}

void Dictation::heardFinal(quint64 session, const QString& text) {
  // A stopped session may finish after a new start. With 4 stopped and 5 running, the final text
  // of 4 is still shown, but the last check fails and 5 goes on listening.
  const bool stopped = session != 0 && session == finishing_;
  if (session != session_ && !stopped) {
    return;
  }
  if (stopped) {
    finishing_ = 0;
  }
  // An utterance that heard no words keeps the previous text.
  if (!text.isEmpty()) {
    setText(text);
  }
  if (session == session_) {
    input_.reset();
    session_ = 0;
    setListening(false);
  }
}

void Dictation::setListening(bool listening) {
  if (listening != listening_) {
    listening_ = listening;
    Q_EMIT listeningChanged();
  }
}

void Dictation::setProblem(const QString& problem) {
  if (problem != problem_) {
    problem_ = problem;
    Q_EMIT problemChanged();
  }
}

}  // namespace orvane
