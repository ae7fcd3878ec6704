#pragma once
// Audio and models for dictation tests: the fixture speech (espeak-ng saying
// "open the readme file", see fixtures/make_speech.sh), a small grammar that
// the synthetic voice is recognised against exactly (the general model
// garbles it), and inputs that play a file or fail.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QTimer>

#include "Orvane/dictation/audio_input.h"
#include "Orvane/dictation/recogniser.h"

namespace orvane::testing {

std::string fixturePath(const std::string& name);

// The samples of a 16 kHz mono 16-bit PCM WAV file; empty when it is not one.
std::vector<std::int16_t> readWav(const std::string& path);
std::vector<std::int16_t> speech();

// The general acoustic model with the fixture grammar and "readme" added.
SpeechModel commandGrammar();

// Plays samples in 1024-frame chunks, one per event-loop turn, then ends.
// `stopAfterChunks` cuts it short, as a device that fails mid-way.
class PlaybackInput final : public AudioInput {
 public:
  explicit PlaybackInput(std::vector<std::int16_t> samples, std::size_t stopAfterChunks = SIZE_MAX);
  bool start(Chunk chunk, std::function<void()> ended) override;

 private:
  std::vector<std::int16_t> samples_;
  std::size_t chunksLeft_;
  std::size_t at_ = 0;
  QTimer timer_;
};

class FailingInput final : public AudioInput {
 public:
  bool start(Chunk, std::function<void()>) override { return false; }
};

}  // namespace orvane::testing
