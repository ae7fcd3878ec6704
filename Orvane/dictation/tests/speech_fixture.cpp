/*
 * Supplies the recorded speech, the small command model and an input that plays samples from the
 * event loop. readWav() walks the file's chunks and returns samples only in the one format the
 * tests use; anything else gives an empty vector, which tests can assert on.
 */
#include "Orvane/dictation/tests/speech_fixture.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace orvane::testing {

std::string fixturePath(const std::string& name) {
  return std::string(ORVANE_DICTATION_FIXTURES) + "/" + name;
}

namespace {

std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    // Starts from the highest byte, so 80 3E 00 00 gives 0x3E80, which is 16000. Without the
    // unsigned cast, a byte from 0x80 up could be sign-extended and spoil the upper bits.
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return value;
}

std::uint16_t le16(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

}  // namespace

std::vector<std::int16_t> readWav(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
    return {};
  }
  bool format = false;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id = bytes.substr(at, 4);
    const std::size_t size = le32(bytes, at + 4);
    const std::size_t body = at + 8;
    if (body + size > bytes.size()) {
      return {};
    }
    if (id == "fmt " && size >= 16) {
      // Uncompressed PCM, one channel, 16000 Hz, 16 bits. A data chunk counts only after a format
      // chunk that passes this.
      format = le16(bytes, body) == 1 && le16(bytes, body + 2) == 1 && le32(bytes, body + 4) == 16000 &&
               le16(bytes, body + 14) == 16;
    } else if (id == "data" && format) {
      std::vector<std::int16_t> samples(size / 2);
      std::memcpy(samples.data(), bytes.data() + body, samples.size() * 2);
      return samples;
    }
    // Chunks are padded to even length and the size leaves the padding out: a 5-byte body at 20
    // puts the next header at 26.
    at = body + size + (size & 1);
  }
  return {};
}

std::vector<std::int16_t> speech() {
  return readWav(fixturePath("open-the-readme-file.wav"));
}

SpeechModel commandGrammar() {
  SpeechModel model = SpeechModel::generalEnglish();
  model.languageModel.clear();
  model.grammar = fixturePath("commands.gram");
  model.words = {{"readme", "R IY D M IY"}};
  return model;
}

PlaybackInput::PlaybackInput(std::vector<std::int16_t> samples, std::size_t stopAfterChunks)
    : samples_(std::move(samples)), chunksLeft_(stopAfterChunks) {}

bool PlaybackInput::start(Chunk chunk, std::function<void()> ended) {
  timer_.setInterval(0);
  QObject::connect(&timer_, &QTimer::timeout, [this, chunk = std::move(chunk), ended = std::move(ended)] {
    // Tested before a chunk is sent, so the end is reported one timer turn after the last chunk,
    // and on the first turn when there are no samples.
    if (at_ >= samples_.size() || chunksLeft_ == 0) {
      timer_.stop();
      ended();
      return;
    }
    const std::size_t size = std::min<std::size_t>(chunkFrames, samples_.size() - at_);
    chunk(std::span(samples_).subspan(at_, size));
    at_ += size;
    --chunksLeft_;
  });
  timer_.start();
  return true;
}

}  // namespace orvane::testing
