/*
 * Checks the recogniser and the chunk splitter directly, with no threads or event loop.
 * recognise() takes a loaded recogniser through one utterance, from begin() over the chunks to
 * finish(), and gathers what it reported. The tests then compare speech, silence and models that
 * cannot load, and the splitter is run on raw bytes cut at awkward places.
 */
#include "Orvane/dictation/recogniser.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include "Orvane/dictation/audio_input.h"
#include "Orvane/dictation/tests/speech_fixture.h"

namespace orvane {
namespace {

using testing::commandGrammar;
using testing::speech;

struct Utterance {
  std::vector<std::string> partials;
  std::string final;
  bool ended = false;
};

// Feeds the speech chunk by chunk, as dictation does, until the end of speech.
Utterance recognise(Recogniser& recogniser, const std::vector<std::int16_t>& samples) {
  Utterance run;
  recogniser.begin();
  for (std::size_t at = 0; at < samples.size() && !run.ended; at += AudioInput::chunkFrames) {
    // The last chunk may be short: 16000 samples make 15 chunks of 1024 and one of 640.
    const std::size_t size = std::min<std::size_t>(AudioInput::chunkFrames, samples.size() - at);
    Recogniser::Heard heard = recogniser.feed(std::span(samples).subspan(at, size));
    if (heard.partial) {
      run.partials.push_back(*heard.partial);
    }
    run.ended = heard.ended;
  }
  run.final = recogniser.finish();
  return run;
}

TEST(Recogniser, HearsTheGrammarSentenceWithPartialsAndTheEndOfSpeech) {
  const auto samples = speech();
  ASSERT_FALSE(samples.empty());
  auto recogniser = Recogniser::load(commandGrammar());
  ASSERT_NE(recogniser, nullptr);

  const Utterance run = recognise(*recogniser, samples);
  EXPECT_TRUE(run.ended) << "the trailing silence ends the utterance";
  EXPECT_FALSE(run.partials.empty());
  EXPECT_EQ(run.final, "open the readme file");

  // The loaded recogniser serves the next utterance alike.
  EXPECT_EQ(recognise(*recogniser, samples).final, "open the readme file");
}

TEST(Recogniser, GeneralModelHearsSomething) {
  auto recogniser = Recogniser::load(SpeechModel::generalEnglish());
  ASSERT_NE(recogniser, nullptr);
  const Utterance run = recognise(*recogniser, speech());
  EXPECT_TRUE(run.ended);
  EXPECT_FALSE(run.final.empty());
}

TEST(Recogniser, SilenceIsNoUtterance) {
  auto recogniser = Recogniser::load(commandGrammar());
  ASSERT_NE(recogniser, nullptr);
  // One second of zeros at 16 kHz. The end of speech must not be reported when none has begun, so
  // all of it is fed and finish() returns nothing.
  const Utterance run = recognise(*recogniser, std::vector<std::int16_t>(16000, 0));
  EXPECT_FALSE(run.ended);
  EXPECT_TRUE(run.partials.empty());
  EXPECT_EQ(run.final, "");
}

TEST(Recogniser, ModelsThatCannotLoad) {
  SpeechModel missingFiles = SpeechModel::generalEnglish();
  missingFiles.acousticModel = "/nonexistent/en-us";
  SpeechModel unknownWord = commandGrammar();
  unknownWord.words.clear();  // "readme" is not in the dictionary
  SpeechModel badPhones = commandGrammar();
  badPhones.words = {{"readme", "QQ ZZ"}};

  // The last two differ from the loadable command grammar only in their added words, so they fail
  // on the dictionary and not on missing files. Each failure must come back as null.
  for (const SpeechModel& model : {missingFiles, unknownWord, badPhones}) {
    EXPECT_EQ(Recogniser::load(model), nullptr) << model.acousticModel << " " << model.grammar;
  }
  EXPECT_FALSE(missingFiles.present());
}

TEST(ChunkSplitter, CutsAnyByteStreamIntoWholeChunks) {
  std::vector<std::int16_t> samples(2500);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The values wrap around in 16 bits, but as 37 is odd, no two of the 2500 are equal, so a
    // lost, repeated or swapped sample shows up in the comparison.
    samples[i] = static_cast<std::int16_t>(i * 37 - 20000);
  }
  const QByteArray bytes(reinterpret_cast<const char*>(samples.data()),
                         static_cast<qsizetype>(samples.size() * 2));

  // Reads of odd sizes split samples between two reads.
  for (const qsizetype piece : {qsizetype{1}, qsizetype{3}, qsizetype{2048}, qsizetype{5000}}) {
    std::vector<std::size_t> sizes;
    std::vector<std::int16_t> got;
    ChunkSplitter splitter([&](std::span<const std::int16_t> chunk) {
      sizes.push_back(chunk.size());
      got.insert(got.end(), chunk.begin(), chunk.end());
    });
    for (qsizetype at = 0; at < bytes.size(); at += piece) {
      splitter.append(bytes.mid(at, piece));
    }
    // 2500 samples are two chunks of 1024 and 452 left over, which the splitter must hold back
    // until flush().
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1024, 1024})) << "piece " << piece;
    splitter.flush();
    EXPECT_EQ(sizes.back(), 452u);
    EXPECT_EQ(got, samples) << "piece " << piece;
  }
}

}  // namespace
}  // namespace orvane
