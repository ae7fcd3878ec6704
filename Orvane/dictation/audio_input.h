#pragma once
// Where dictation's audio comes from: the default microphone through Qt
// Multimedia, or (in tests) a file. An input lives on the main thread, as Qt
// Multimedia's objects expect; it only hands chunks on, and the recognition
// runs elsewhere. Chunks are 16 kHz mono signed 16-bit, 1024 frames (64 ms)
// each; the last one of an input may be shorter.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <QByteArray>

namespace orvane {

class AudioInput {
 public:
  static constexpr int chunkFrames = 1024;
  using Chunk = std::function<void(std::span<const std::int16_t>)>;

  virtual ~AudioInput() = default;
  // Begins delivering chunks; false when it cannot. `ended` is called once
  // when the input runs out or fails after it began. Destroying the input
  // stops it, and no callback follows.
  virtual bool start(Chunk chunk, std::function<void()> ended) = 0;
};

// Cuts a byte stream of samples into whole chunks, keeping the remainder.
class ChunkSplitter {
 public:
  explicit ChunkSplitter(AudioInput::Chunk chunk) : chunk_(std::move(chunk)) {}
  void append(const QByteArray& bytes);
  // Hands on what is left, a short chunk.
  void flush();

 private:
  AudioInput::Chunk chunk_;
  std::vector<std::int16_t> pending_;
  char oddByte_ = 0;
  bool hasOddByte_ = false;
};

// The system's default audio input (PulseAudio or PipeWire's PulseAudio
// service), converted by the server to the recogniser's format.
std::unique_ptr<AudioInput> makeMicrophoneInput();

}  // namespace orvane
