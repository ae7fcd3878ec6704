#pragma once
// The offline recogniser: pocketsphinx 0.8 (the only one Debian packages)
// with the en-us model from pocketsphinx-en-us. Nothing is downloaded.
// Audio is 16 kHz mono signed 16-bit, the model's own rate. Loading the
// general model takes 1-2 s, a small grammar 0.05 s, so a loaded recogniser
// is kept and reused for every utterance; it is used by one thread at a time.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

struct ps_decoder_s;

namespace orvane {

// What the recogniser loads. The product uses the general English model; a
// grammar (JSGF file) replaces the language model where only a few
// sentences may be heard.
struct SpeechModel {
  std::string acousticModel;  // folder of the acoustic model
  std::string dictionary;     // pronunciation dictionary
  std::string languageModel;  // n-gram model, used when no grammar is given
  std::string grammar;        // JSGF grammar file
  // Words missing from the dictionary, with their phones ("R IY D M IY").
  std::vector<std::pair<std::string, std::string>> words;

  static SpeechModel generalEnglish();
  // Whether the files it names exist.
  bool present() const;

  bool operator==(const SpeechModel&) const = default;
};

class Recogniser {
 public:
  static constexpr int sampleRate = 16000;

  // Null when the model cannot be loaded (files missing or damaged).
  static std::unique_ptr<Recogniser> load(const SpeechModel& model);
  ~Recogniser();
  Recogniser(const Recogniser&) = delete;
  Recogniser& operator=(const Recogniser&) = delete;

  struct Heard {
    std::optional<std::string> partial;  // the hypothesis, when it changed
    bool ended = false;                  // speech began and has now stopped
  };

  // Starts an utterance; any unfinished one is dropped.
  void begin();
  Heard feed(std::span<const std::int16_t> samples);
  // Ends the utterance and returns its final hypothesis ("" when nothing).
  std::string finish();

 private:
  explicit Recogniser(ps_decoder_s* decoder) : decoder_(decoder) {}
  std::string hypothesis() const;

  ps_decoder_s* decoder_;
  bool inUtterance_ = false;
  bool heardSpeech_ = false;
  std::string last_;
};

}  // namespace orvane
