/*
 * Wraps one pocketsphinx decoder that is loaded once and then used for one utterance after
 * another. Loading picks either an n-gram model or a grammar and adds the extra words. `feed`
 * opens an utterance when none is open, reports changed text and the end of speech, and leaves it
 * to the caller to call `finish`. The flags that describe the open utterance are reset at both its
 * ends.
 */
#include "Orvane/dictation/recogniser.h"

#include <filesystem>

#include <pocketsphinx.h>

namespace orvane {

namespace {

constexpr const char* modelRoot = "/usr/share/pocketsphinx/model/en-us";

// A path that cannot be examined counts as missing and does not throw.
bool exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path, ec);
}

// Stops at the first word the decoder refuses, which makes the whole load fail.
bool addWords(ps_decoder_t* decoder, const SpeechModel& model, bool update) {
  for (const auto& [word, phones] : model.words) {
    if (ps_add_word(decoder, word.c_str(), phones.c_str(), update) < 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

SpeechModel SpeechModel::generalEnglish() {
  const std::string root = modelRoot;
  return {.acousticModel = root + "/en-us",
          .dictionary = root + "/cmudict-en-us.dict",
          .languageModel = root + "/en-us.lm.bin",
          .grammar = {},
          .words = {}};
}

// One file stands for the whole acoustic folder, so loading can still fail after this returns
// true. With a grammar given, the language model's file is not looked for.
bool SpeechModel::present() const {
  return exists(acousticModel + "/mdef") && exists(dictionary) &&
         (grammar.empty() ? exists(languageModel) : exists(grammar));
}

std::unique_ptr<Recogniser> Recogniser::load(const SpeechModel& model) {
  if (!model.present()) {
    return nullptr;
  }
  // Its log goes nowhere: the library writes pages of it to stderr.
  cmd_ln_t* config = nullptr;
  // With a grammar no language model is passed, so the decoder has no search until the grammar is
  // set below. The argument lists must end with a null pointer.
  if (model.grammar.empty()) {
    config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model.acousticModel.c_str(), "-dict",
                         model.dictionary.c_str(), "-lm", model.languageModel.c_str(), "-logfn",
                         "/dev/null", nullptr);
  } else {
    config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model.acousticModel.c_str(), "-dict",
                         model.dictionary.c_str(), "-logfn", "/dev/null", nullptr);
  }
  if (config == nullptr) {
    return nullptr;
  }
  ps_decoder_t* decoder = ps_init(config);
  cmd_ln_free_r(config);
  if (decoder == nullptr) {
    return nullptr;
  }
  // An n-gram search takes new words into its running model; a grammar must
  // find its words in the dictionary when it is compiled, so they go first.
  const bool ok = model.grammar.empty()
                      ? addWords(decoder, model, true)
                      : addWords(decoder, model, false) &&
                            ps_set_jsgf_file(decoder, "grammar", model.grammar.c_str()) == 0 &&
                            ps_set_search(decoder, "grammar") == 0;
  if (!ok) {
    // No Recogniser owns the decoder yet, so it is freed by hand.
    ps_free(decoder);
    return nullptr;
  }
  // The constructor is private, which rules out make_unique.
  return std::unique_ptr<Recogniser>(new Recogniser(decoder));
}

Recogniser::~Recogniser() {
  if (inUtterance_) {
    ps_end_utt(decoder_);
  }
  ps_free(decoder_);
}

void Recogniser::begin() {
  if (inUtterance_) {
    ps_end_utt(decoder_);
  }
  // If the utterance does not start, the flag stays false and the next `feed` tries again.
  inUtterance_ = ps_start_utt(decoder_) == 0;
  heardSpeech_ = false;
  last_.clear();
}

Recogniser::Heard Recogniser::feed(std::span<const std::int16_t> samples) {
  if (!inUtterance_) {
    begin();
  }
  // The two FALSE arguments ask for the search to run now and say that this block is only part of
  // an utterance.
  ps_process_raw(decoder_, samples.data(), samples.size(), FALSE, FALSE);
  const bool speech = ps_get_in_speech(decoder_) != 0;
  heardSpeech_ = heardSpeech_ || speech;
  Heard heard;
  // Hearing "go", "go", "go on" in turn gives two partials, as a repeated or empty hypothesis is
  // not reported.
  if (std::string now = hypothesis(); !now.empty() && now != last_) {
    last_ = now;
    heard.partial = std::move(now);
  }
  // Silence before the first word does not end anything: silence, speech, silence gives false,
  // false, true. It stays true through further silence until the utterance is finished or begun
  // anew.
  heard.ended = heardSpeech_ && !speech;
  return heard;
}

std::string Recogniser::finish() {
  if (!inUtterance_) {
    return {};
  }
  ps_end_utt(decoder_);
  inUtterance_ = false;
  heardSpeech_ = false;
  last_.clear();
  // Read after ps_end_utt, which completes the search, so the final text may differ from the last
  // partial.
  return hypothesis();
}

std::string Recogniser::hypothesis() const {
  const char* hyp = ps_get_hyp(decoder_, nullptr);
  // Copied at once, because the text belongs to the decoder; a null pointer means no hypothesis
  // and becomes an empty string.
  return hyp == nullptr ? std::string() : std::string(hyp);
}

}  // namespace orvane
