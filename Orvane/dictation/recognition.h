#pragma once
// The recognition side of dictation, on its own thread: it loads the
// recogniser once (1-2 s for the general model), then takes one session at
// a time. Every call names its session, so audio or a stop that arrives after
// the session ended is dropped; results go out as signals, which reach the
// main thread queued.
#include <cstdint>
#include <memory>
#include <vector>

#include <QObject>
#include <QString>

#include "Orvane/dictation/recogniser.h"

namespace orvane {

class RecognitionWorker : public QObject {
  Q_OBJECT

 public:
  explicit RecognitionWorker(SpeechModel model);
  ~RecognitionWorker() override;

  // Loads the recogniser when needed and begins an utterance.
  void prepare(quint64 session);
  void feed(quint64 session, const std::vector<std::int16_t>& samples);
  // The audio ran out: the utterance ends with its final result.
  void finish(quint64 session);
  // The caller stopped: the utterance is dropped without a result.
  void cancel(quint64 session);

 Q_SIGNALS:
  void ready(quint64 session);
  void unavailable(quint64 session);
  void partial(quint64 session, const QString& text);
  void finished(quint64 session, const QString& text);

 private:
  void complete(quint64 session);

  SpeechModel model_;
  std::unique_ptr<Recogniser> recogniser_;
  quint64 session_ = 0;
};

}  // namespace orvane
