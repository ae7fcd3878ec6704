/*
 * Runs dictation sessions one after another on a recogniser that the first successful prepare
 * loads and later ones reuse. session_ holds the open session's id and goes back to 0 when it
 * completes, is cancelled or cannot be prepared.
 */
#include "Orvane/dictation/recognition.h"

namespace orvane {

RecognitionWorker::RecognitionWorker(SpeechModel model) : model_(std::move(model)) {}

RecognitionWorker::~RecognitionWorker() = default;

void RecognitionWorker::prepare(quint64 session) {
  if (!recogniser_) {
    recogniser_ = Recogniser::load(model_);
  }
  if (!recogniser_) {
    session_ = 0;
    Q_EMIT unavailable(session);
    return;
  }
  session_ = session;
  recogniser_->begin();
  Q_EMIT ready(session);
}

void RecognitionWorker::feed(quint64 session, const std::vector<std::int16_t>& samples) {
  if (session != session_) {
    return;
  }
  const Recogniser::Heard heard = recogniser_->feed(samples);
  if (heard.partial) {
    Q_EMIT partial(session, QString::fromStdString(*heard.partial));
  }
  if (heard.ended) {
    complete(session);
  }
}

void RecognitionWorker::finish(quint64 session) {
  if (session == session_) {
    complete(session);
  }
}

void RecognitionWorker::cancel(quint64 session) {
  if (session == session_) {
    session_ = 0;
    recogniser_->finish();
  }
}

void RecognitionWorker::complete(quint64 session) {
  // Cleared before the signal goes out, so a later finish or cancel for this session no longer
  // matches and its result is sent once.
  session_ = 0;
  Q_EMIT finished(session, QString::fromStdString(recogniser_->finish()));
}

}  // namespace orvane
