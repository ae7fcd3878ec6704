/*
 * Opens the default microphone as a stream of bytes and cuts that stream into chunks of samples.
 * Each readyRead passes whatever has arrived to a splitter, which calls the chunk callback once
 * for each full chunk and keeps the rest for the next read. Reads may end anywhere, even in the
 * middle of a sample.
 */
#include "Orvane/dictation/audio_input.h"

#include <cstring>

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSource>
#include <QIODevice>
#include <QMediaDevices>

namespace orvane {

// With nothing held, 2051 bytes make 1025 samples and one odd byte: one chunk of 1024 goes out,
// one sample stays pending, and the byte waits to be joined with the first byte of the next read.
void ChunkSplitter::append(const QByteArray& bytes) {
  qsizetype at = 0;
  if (hasOddByte_ && !bytes.isEmpty()) {
    const char pair[2] = {oddByte_, bytes[0]};
    std::int16_t sample = 0;
    // Copied and not cast, since the bytes have no guaranteed alignment for a 16-bit sample. They
    // are in the machine's own byte order.
    std::memcpy(&sample, pair, sizeof sample);
    pending_.push_back(sample);
    hasOddByte_ = false;
    at = 1;
  }
  if (const qsizetype whole = (bytes.size() - at) / 2; whole > 0) {
    const std::size_t old = pending_.size();
    pending_.resize(old + static_cast<std::size_t>(whole));
    std::memcpy(pending_.data() + old, bytes.constData() + at, static_cast<std::size_t>(whole) * 2);
    at += whole * 2;
  }
  if (at < bytes.size()) {
    oddByte_ = bytes[at];
    hasOddByte_ = true;
  }
  const std::size_t frames = AudioInput::chunkFrames;
  std::size_t done = 0;
  for (; pending_.size() - done >= frames; done += frames) {
    // The span points into `pending_` and is valid only during the call, so a receiver that needs
    // the samples later must copy them. Erasing once after the loop avoids shifting the buffer for
    // each chunk.
    chunk_(std::span(pending_).subspan(done, frames));
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));
}

void ChunkSplitter::flush() {
  if (!pending_.empty()) {
    chunk_(pending_);
    pending_.clear();
  }
}

namespace {

class MicrophoneInput final : public AudioInput {
 public:
  ~MicrophoneInput() override {
    if (source_) {
      // Disconnected first, because stopping changes the state and would otherwise call back into
      // an object that is being destroyed.
      source_->disconnect();
      source_->stop();
    }
  }

  bool start(Chunk chunk, std::function<void()> ended) override {
    const QAudioDevice device = QMediaDevices::defaultAudioInput();
    if (device.isNull()) {
      return false;
    }
    QAudioFormat format;
    format.setSampleRate(16000);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Int16);
    // Nothing in this class resamples, so a device that cannot deliver this exact format is
    // refused.
    if (!device.isFormatSupported(format)) {
      return false;
    }
    source_ = std::make_unique<QAudioSource>(device, format);
    splitter_ = std::make_unique<ChunkSplitter>(std::move(chunk));
    // Started without a device of our own, the source returns one that it owns; it is read from
    // but not deleted here.
    QIODevice* io = source_->start();
    if (io == nullptr || source_->error() != QAudio::NoError) {
      source_.reset();
      return false;
    }
    QObject::connect(io, &QIODevice::readyRead, source_.get(),
                     [this, io] { splitter_->append(io->readAll()); });
    QObject::connect(source_.get(), &QAudioSource::stateChanged, source_.get(),
                     [this, ended = std::move(ended)](QAudio::State state) {
                       // Only a stop with an error counts as an end; going idle or stopping
                       // normally is not reported.
                       if (state == QAudio::StoppedState && source_->error() != QAudio::NoError) {
                         ended();
                       }
                     });
    return true;
  }

 private:
  // Declared before the source and so destroyed after it: the readyRead handler is tied to the
  // source and uses the splitter.
  std::unique_ptr<ChunkSplitter> splitter_;
  std::unique_ptr<QAudioSource> source_;
};

}  // namespace

std::unique_ptr<AudioInput> makeMicrophoneInput() {
  return std::make_unique<MicrophoneInput>();
}

}  // namespace orvane
