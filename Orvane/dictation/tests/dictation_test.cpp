/*
 * Drives Dictation through whole sessions with the speech recogniser running, while DictationSeams
 * replaces the microphone and the permission question. playing() supplies a recording that ends by
 * itself, holding() one that stays open until a stop. Recogniser results reach the main thread as
 * queued signals, so the tests must spin the event loop with qWaitFor or qWait before they look at
 * the outcome. TextLog and the signal spies are connected before the start they observe, and fixed
 * waits after an expected result give an unwanted late one time to show up.
 */
#include "Orvane/dictation/dictation.h"

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "Orvane/dictation/tests/speech_fixture.h"

namespace orvane {
namespace {

using testing::commandGrammar;
using testing::FailingInput;
using testing::PlaybackInput;
using testing::speech;

const QLocale english(QLocale::English, QLocale::UnitedStates);
// An upper bound, not a delay: qWaitFor returns as soon as its condition holds, so only a failing
// test spends the full 20 s.
constexpr int waitMs = 20000;

// Records every value `text` takes.
struct TextLog {
  explicit TextLog(Dictation& dictation) {
    // The lambda holds this log's address, so the log must stay where it is and no text may change
    // after it is gone; declaring it after the Dictation and letting both end with the test keeps
    // to that.
    QObject::connect(&dictation, &Dictation::textChanged, &dictation,
                     [this, &dictation] { values.push_back(dictation.text()); });
  }
  QStringList values;
};

// Counts how often Dictation asks for an input and for permission. The seams keep a pointer to it,
// so it has to outlive the Dictation that uses them.
struct Counted {
  int inputs = 0;
  int authorizations = 0;
};

DictationSeams playing(std::vector<std::int16_t> samples, Counted* counted = nullptr,
                       std::size_t stopAfterChunks = SIZE_MAX) {
  DictationSeams seams;
  seams.model = commandGrammar();
  // The factory keeps its own samples and hands a copy to each input it makes, so a second start
  // on the same Dictation plays the speech from the beginning again.
  seams.input = [samples = std::move(samples), counted, stopAfterChunks] {
    if (counted != nullptr) {
      ++counted->inputs;
    }
    return std::make_unique<PlaybackInput>(samples, stopAfterChunks);
  };
  seams.authorize = [counted] {
    if (counted != nullptr) {
      ++counted->authorizations;
    }
    return true;
  };
  return seams;
}

TEST(Dictation, SpeechBecomesTextAndDictationEndsByItself) {
  struct Case {
    const char* name;
    SpeechModel model;
    QString exact;  // empty: any words
  };
  const Case cases[] = {
      {"grammar", commandGrammar(), QStringLiteral("open the readme file")},
      {"general model", SpeechModel::generalEnglish(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh seams and a fresh Dictation per case, so the text and signals counted below belong to
    // one model only.
    DictationSeams seams = playing(speech());
    seams.model = c.model;
    Dictation dictation(seams);
    TextLog log(dictation);
    QSignalSpy listeningChanged(&dictation, &Dictation::listeningChanged);

    dictation.start(english);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dictation.listening(); }, waitMs));
    // No stop is called here: the end of the utterance alone has to turn listening off.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dictation.listening(); }, waitMs));

    // One change to listening and one back; a third would mean the state flickered on the way.
    EXPECT_EQ(listeningChanged.size(), 2);
    EXPECT_EQ(dictation.problem(), QString());
    ASSERT_GE(log.values.size(), 2) << "a partial before the final: " << log.values.join('|').toStdString();
    EXPECT_FALSE(dictation.text().isEmpty());
    // The general model's wording is not pinned down, so its case only has to yield some text.
    if (!c.exact.isEmpty()) {
      EXPECT_EQ(dictation.text(), c.exact);
    }
  }
}

TEST(Dictation, EachFailedStartSaysWhyInOneSentence) {
  const QString language = QStringLiteral("On-device dictation is not available for this language.");
  const QString microphone = QStringLiteral("The microphone did not start.");
  const QString permission =
      QStringLiteral("Dictation needs Microphone and Speech Recognition in System Settings › Privacy.");
  SpeechModel missing = commandGrammar();
  missing.acousticModel = "/nonexistent/en-us";
  SpeechModel damaged = commandGrammar();
  damaged.words.clear();  // the grammar names a word the dictionary lacks

  // The last field is how often permission may be asked. An unsupported language or absent model
  // files must be noticed first, giving 0; the damaged model has its files and fails only on
  // loading, so its case expects 1.
  struct Case {
    const char* name;
    QLocale locale;
    SpeechModel model;
    bool failingInput;
    bool authorized;
    QString problem;
    int authorizations;
  };
  const Case cases[] = {
      {"German", QLocale(QLocale::German, QLocale::Germany), commandGrammar(), false, true, language, 0},
      {"model files missing", english, missing, false, true, language, 0},
      {"model does not load", english, damaged, false, true, language, 1},
      {"input fails", english, commandGrammar(), true, true, microphone, 1},
      {"not authorised", english, commandGrammar(), false, false, permission, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Counted counted;
    DictationSeams seams = playing(speech(), &counted);
    seams.model = c.model;
    if (c.failingInput) {
      // Replaces the playing input, which would have started without trouble.
      seams.input = [] { return std::make_unique<FailingInput>(); };
    }
    // Replaces the seam set by playing(), so the counting is repeated here along with the answer
    // each case wants.
    seams.authorize = [&counted, authorized = c.authorized] {
      ++counted.authorizations;
      return authorized;
    };
    Dictation dictation(seams);
    QSignalSpy listeningChanged(&dictation, &Dictation::listeningChanged);

    dictation.start(c.locale);
    // Waits for the problem, not for listening, because a failed start must never report that it
    // listens; the spy's count of 0 below checks the same for a brief flicker.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dictation.problem().isEmpty(); }, waitMs));
    EXPECT_EQ(dictation.problem(), c.problem);
    EXPECT_EQ(counted.authorizations, c.authorizations) << "no permission is asked for a language without a model";
    EXPECT_FALSE(dictation.listening());
    EXPECT_EQ(listeningChanged.size(), 0);
    dictation.stop();
    EXPECT_EQ(dictation.problem(), c.problem) << "the problem stays until the next start";
  }
}

TEST(Dictation, NoSoundServerMeansTheMicrophoneDidNotStart) {
  // Each test runs in a process of its own, so the sound server it finds
  // (none here) is its alone.
  ASSERT_EQ(::setenv("PULSE_SERVER", "unix:/nonexistent/orvane-test/native", 1), 0);
  DictationSeams seams;  // the default microphone
  seams.model = commandGrammar();
  Dictation dictation(seams);
  dictation.start(english);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !dictation.problem().isEmpty(); }, waitMs));
  EXPECT_EQ(dictation.problem(), QStringLiteral("The microphone did not start."));
  EXPECT_FALSE(dictation.listening());
}

TEST(Dictation, StartsInTheCLocaleAndAfterAFailedStartClearsTheProblem) {
  bool fail = true;
  DictationSeams seams = playing(speech());
  // Reads the flag through a reference, so one Dictation can be refused first and allowed later.
  seams.authorize = [&fail] { return !fail; };
  Dictation dictation(seams);
  dictation.start(QLocale::c());
  // Checked without running the event loop: a refused permission has to be reported before start()
  // returns.
  ASSERT_FALSE(dictation.problem().isEmpty());

  fail = false;
  // Created after the failed start, so the single change counted below is the problem being
  // cleared and not it being set.
  QSignalSpy problemChanged(&dictation, &Dictation::problemChanged);
  dictation.start(QLocale::c());
  EXPECT_EQ(dictation.problem(), QString());
  EXPECT_EQ(problemChanged.size(), 1);
  EXPECT_TRUE(QTest::qWaitFor([&] { return dictation.listening(); }, waitMs));
}

// Hands over all its audio at once and then holds the line open, as a
// microphone does while the user pauses: only a stop ends the utterance.
class HoldingInput final : public AudioInput {
 public:
  explicit HoldingInput(std::vector<std::int16_t> samples) : samples_(std::move(samples)) {}
  bool start(Chunk chunk, std::function<void()>) override {
    // Delivers everything before start() returns, as one chunk far longer than the usual 1024
    // frames. The ended callback is ignored, so the input never reports an end.
    chunk(samples_);
    return true;
  }

 private:
  std::vector<std::int16_t> samples_;
};

// The speech up to its last loud sample: no trailing silence ends it.
std::vector<std::int16_t> speechWithoutPause() {
  std::vector<std::int16_t> samples = speech();
  std::size_t end = samples.size();
  while (end > 0 && std::abs(int(samples[end - 1])) < 1000) --end;
  // end is one past the last sample of magnitude 1000 or more, and 800 samples, 50 ms at 16 kHz,
  // are kept after it so the last sound is not clipped. With the last loud sample at index 29999,
  // end is 30000 and 30800 samples remain. The min matters because resize would otherwise lengthen
  // a short recording with zeros, which is the silence this function removes.
  samples.resize(std::min(samples.size(), end + 800));
  return samples;
}

DictationSeams holding() {
  DictationSeams seams;
  seams.model = commandGrammar();
  seams.input = [] { return std::make_unique<HoldingInput>(speechWithoutPause()); };
  return seams;
}

TEST(Dictation, StopDeliversTheWordsSaidBeforeIt) {
  {
    // Left alone, the held line keeps the utterance open.
    Dictation open(holding());
    open.start(english);
    ASSERT_TRUE(QTest::qWaitFor([&] { return open.listening(); }, waitMs));
    // Half a second with no more audio, long enough for a wrongly detected end of speech to turn
    // listening off.
    QTest::qWait(500);
    EXPECT_TRUE(open.listening());
  }
  Dictation dictation(holding());
  TextLog log(dictation);
  QSignalSpy listeningChanged(&dictation, &Dictation::listeningChanged);
  // Stopped the moment it listens: every word still to come is after the stop.
  QObject::connect(&dictation, &Dictation::listeningChanged, &dictation, [&dictation] {
    // The stop itself changes listening and brings the handler back here, so the check keeps it
    // from stopping twice.
    if (dictation.listening()) dictation.stop();
  });
  dictation.start(english);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !log.values.empty(); }, waitMs));
  QTest::qWait(300);
  // Exactly one value: after a stop only the final text may appear, with no partials before it.
  // The 300 ms above leave room for a surplus one.
  EXPECT_EQ(log.values, QStringList{QStringLiteral("open the readme file")});
  EXPECT_FALSE(dictation.listening());
  EXPECT_EQ(listeningChanged.size(), 2);
}

TEST(Dictation, CancellingEndsListeningOnceAndDropsLaterResults) {
  Dictation dictation(playing(speech()));
  // Connected before the cancelling handler below, so the first partial is logged before the
  // cancel runs.
  TextLog log(dictation);
  QSignalSpy listeningChanged(&dictation, &Dictation::listeningChanged);

  dictation.stop();  // idle: nothing changes
  dictation.cancel();
  EXPECT_EQ(listeningChanged.size(), 0);

  // Cancel at the first partial, twice; the rest of the speech is already
  // on its way, and none of it may land.
  QObject::connect(&dictation, &Dictation::textChanged, &dictation, [&dictation] {
    dictation.cancel();
    dictation.cancel();
  });
  dictation.start(english);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !log.values.empty(); }, waitMs));
  QTest::qWait(500);
  // One value also shows that cancelling leaves the text alone, since clearing or restoring it
  // would have logged a second.
  EXPECT_EQ(log.values.size(), 1);
  EXPECT_FALSE(dictation.listening());
  // On at the start and off at the first cancel; the second cancel must add nothing.
  EXPECT_EQ(listeningChanged.size(), 2);
}

TEST(Dictation, ACancelAfterAStopDropsTheFinalText) {
  Dictation dictation(holding());
  dictation.setText(QStringLiteral("earlier words"));
  // Stopped, then the panel hides before the final text arrives.
  bool listened = false;
  QObject::connect(&dictation, &Dictation::listeningChanged, &dictation, [&dictation, &listened] {
    // Stop and cancel change listening as well, and this return keeps the handler from running
    // them again.
    if (!dictation.listening()) return;
    listened = true;
    dictation.stop();
    dictation.cancel();
  });
  dictation.start(english);
  // Waits on a flag because listening() is already false again by the time the condition is next
  // tested.
  ASSERT_TRUE(QTest::qWaitFor([&] { return listened; }, waitMs));
  QTest::qWait(1000);
  EXPECT_EQ(dictation.text(), QStringLiteral("earlier words"));
  EXPECT_FALSE(dictation.listening());
}

TEST(Dictation, StopWhileTheRecogniserLoadsCancelsTheStart) {
  Counted counted;
  Dictation dictation(playing(speech(), &counted));
  QSignalSpy listeningChanged(&dictation, &Dictation::listeningChanged);
  dictation.start(english);
  // Runs before the event loop turns, so the worker's queued ready signal cannot have arrived and
  // the session is still being prepared.
  dictation.stop();
  // Lets a late ready signal come in; were it still honoured, the input factory would be called
  // and counted.
  QTest::qWait(500);
  EXPECT_EQ(counted.inputs, 0) << "the microphone must not open after a stop";
  EXPECT_EQ(listeningChanged.size(), 0);

  dictation.start(english);  // and the next start works
  EXPECT_TRUE(QTest::qWaitFor([&] { return dictation.listening(); }, waitMs));
}

TEST(Dictation, AStartWhileListeningIsIgnored) {
  Counted counted;
  Dictation dictation(playing(speech(), &counted));
  dictation.start(english);
  ASSERT_TRUE(QTest::qWaitFor([&] { return dictation.listening(); }, waitMs));
  dictation.start(english);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !dictation.listening(); }, waitMs));
  // A second session would have asked the factory for another input, making this 2.
  EXPECT_EQ(counted.inputs, 1);
  EXPECT_EQ(dictation.text(), QStringLiteral("open the readme file"));
}

TEST(Dictation, AnInputThatEndsEarlyEndsDictationQuietlyKeepingTheText) {
  // Cut before any speech: nothing heard, so the earlier text stays.
  Dictation dictation(playing(speech(), nullptr, 2));
  dictation.setText(QStringLiteral("earlier words"));
  dictation.start(english);
  ASSERT_TRUE(QTest::qWaitFor([&] { return dictation.listening(); }, waitMs));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !dictation.listening(); }, waitMs));
  EXPECT_EQ(dictation.problem(), QString());
  // The session ends with an empty result, which must not overwrite what was there before.
  EXPECT_EQ(dictation.text(), QStringLiteral("earlier words"));
}

TEST(Dictation, SettingTheSameTextNotifiesNobody) {
  Dictation dictation(playing({}));
  QSignalSpy textChanged(&dictation, &Dictation::textChanged);
  dictation.setText(QStringLiteral("a"));
  dictation.setText(QStringLiteral("a"));
  dictation.setText(QString());
  // The first "a" and the empty string each count, the repeated "a" does not. Nothing is started,
  // so the empty recording is never played.
  EXPECT_EQ(textChanged.size(), 2);
}

}  // namespace
}  // namespace orvane
