// Dictation through the real audio road: Qt Multimedia records from a
// PulseAudio server (started by with_pulse.sh) whose default source is a
// pipe that the test feeds with the fixture speech.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include <QTest>

#include "Orvane/dictation/dictation.h"
#include "Orvane/dictation/tests/speech_fixture.h"
#include "testing/component.h"

namespace orvane {
namespace {

bool isPipe(const char* path) {
  struct stat st {};
  return path != nullptr && ::stat(path, &st) == 0 && S_ISFIFO(st.st_mode);
}

void writeAll(const char* path, const std::vector<std::int16_t>& samples) {
  const int fd = ::open(path, O_WRONLY);
  ASSERT_GE(fd, 0);
  const char* at = reinterpret_cast<const char*>(samples.data());
  std::size_t left = samples.size() * sizeof samples[0];
  while (left > 0) {
    const ssize_t n = ::write(fd, at, left);
    if (n <= 0) {
      break;
    }
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
  EXPECT_EQ(left, 0u);
}

TEST(DictationMicrophone, SpeechBecomesTextAndDictationEndsByItself) {
  const char* pipe = std::getenv("ORVANE_PULSE_PIPE");
  KELVO_REQUIRE_COMPONENT("pulse", isPipe(pipe),
                          "scripts/test.sh runs these tests beside a private PulseAudio server "
                          "(Orvane/dictation/tests/pulse/with_pulse.sh)");
  const auto samples = testing::speech();
  ASSERT_FALSE(samples.empty());

  DictationSeams seams;  // the default microphone
  seams.model = testing::commandGrammar();
  Dictation dictation(seams);
  QStringList texts;
  QObject::connect(&dictation, &Dictation::textChanged, &dictation,
                   [&] { texts.push_back(dictation.text()); });

  dictation.start(QLocale(QLocale::English, QLocale::UnitedStates));
  ASSERT_TRUE(QTest::qWaitFor([&] { return dictation.listening() || !dictation.problem().isEmpty(); }, 20000));
  ASSERT_TRUE(dictation.listening()) << dictation.problem().toStdString();

  // The source passes on only what arrives while someone records, so the
  // speech goes in once listening; the write blocks while the server reads.
  std::thread speaker(writeAll, pipe, samples);
  const bool ended = QTest::qWaitFor([&] { return !dictation.listening(); }, 20000);
  if (!ended) {
    dictation.stop();
  }
  speaker.join();
  EXPECT_TRUE(ended) << "dictation ends by itself; heard: " << texts.join('|').toStdString();
  EXPECT_GE(texts.size(), 2) << "a partial before the final: " << texts.join('|').toStdString();
  EXPECT_EQ(dictation.text(), QStringLiteral("open the readme file"));
  EXPECT_EQ(dictation.problem(), QString());
}

}  // namespace
}  // namespace orvane
