#pragma once
// On-device dictation for the ask view: speech from the default audio input
// becomes text, offline, with partial results while the user speaks. The
// view binds to `listening`, `text` and `problem` and toggles with start()
// and stop(). A dictation ends by itself at the end of the utterance (about
// half a second of silence after speech) or when the input fails.
//
// Everything here runs on the main thread; recognition runs on the object's
// own thread and its results come back queued. Keep one instance for the
// application's life: it keeps the loaded recogniser (1-2 s to load) for the
// next start.
#include <functional>
#include <memory>

#include <QLocale>
#include <QObject>
#include <QString>
#include <QThread>

#include "Orvane/dictation/audio_input.h"
#include "Orvane/dictation/recogniser.h"

namespace orvane {

class RecognitionWorker;

// What a dictation is built from; tests replace each part.
struct DictationSeams {
  SpeechModel model = SpeechModel::generalEnglish();
  // Called on the main thread at each start.
  std::function<std::unique_ptr<AudioInput>()> input = makeMicrophoneInput;
  // Permission to record; nothing asks for it on a Linux desktop.
  std::function<bool()> authorize = [] { return true; };
};

class Dictation : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool listening READ listening NOTIFY listeningChanged)
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  Q_PROPERTY(QString problem READ problem NOTIFY problemChanged)

 public:
  explicit Dictation(QObject* parent = nullptr);
  explicit Dictation(DictationSeams seams, QObject* parent = nullptr);
  ~Dictation() override;

  bool listening() const { return listening_; }
  // The latest transcription. A start keeps the previous one until the
  // first result arrives; the view clears it when it wants.
  QString text() const { return text_; }
  void setText(const QString& text);
  // Why the last start failed, one sentence; empty when it did not.
  QString problem() const { return problem_; }

  // Starts recording and recognition for the user's language, or sets
  // `problem`. Ignored while a start is under way or listening.
  Q_INVOKABLE void start(const QLocale& locale = QLocale::system());
  // Ends recording; the words heard so far still arrive as the final text
  // (listening is false at once, the text follows). While the recogniser
  // is still loading it cancels the start. Harmless when idle.
  Q_INVOKABLE void stop();
  // Ends recording and recognition, dropping any result still to come: the
  // panel went away, or the text was sent.
  Q_INVOKABLE void cancel();

 Q_SIGNALS:
  void listeningChanged();
  void textChanged();
  void problemChanged();

 private:
  void recogniserReady(quint64 session);
  void recogniserUnavailable(quint64 session);
  void heardPartial(quint64 session, const QString& text);
  void heardFinal(quint64 session, const QString& text);
  void setListening(bool listening);
  void setProblem(const QString& problem);

  DictationSeams seams_;
  QThread thread_;
  RecognitionWorker* worker_;  // lives on thread_, deleted when it ends
  std::unique_ptr<AudioInput> input_;
  quint64 session_ = 0;    // nonzero from start until stop
  quint64 finishing_ = 0;  // a stopped session whose final text is still to come
  quint64 lastSession_ = 0;
  bool listening_ = false;
  QString text_;
  QString problem_;
};

}  // namespace orvane
