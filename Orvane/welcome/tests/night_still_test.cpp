// The backdrop's image life (decoded 16 ms after it can be seen, dropped at
// once when it cannot), where stills and credits are found, the forced dark
// appearance, and the renderer's determinism.
#include "Orvane/welcome/night_still.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QWindow>

#include <gtest/gtest.h>

#include "Orvane/tests/wait.h"
#include "Orvane/welcome/night_appearance.h"
#include "Orvane/welcome/still_credit.h"
#include "Orvane/welcome/still_layer.h"
#include "Orvane/welcome/still_render.h"
#include "testing/temp_dir.h"

namespace orvane {
namespace {

// Paths go through std::string into QString so that tests can join them with Qt strings and
// compare them as text.
QString qpath(const kelvo::testing::TempDir& dir) { return QString::fromStdString(dir.path().string()); }

// Creates the parent folder first, because QImage::save does not make folders. A failed ASSERT
// here returns only from this helper; the calling test records the failure but carries on.
void writeImage(const QString& file, QColor colour) {
  QDir().mkpath(QFileInfo(file).path());
  QImage image(8, 8, QImage::Format_RGB32);
  image.fill(colour);
  ASSERT_TRUE(image.save(file, "jpg"));
}

// Each test gets its own temporary folder and a clock that moves only when the test advances it.
// The order of the members matters: library is built from dir's path, so dir must be declared
// before it.
class NightStillTest : public ::testing::Test {
 protected:
  kelvo::testing::TempDir dir;
  ManualClock clock;
  StillLibrary library{qpath(dir)};
};

TEST_F(NightStillTest, TheImageIsDecodedSixteenMillisecondsAfterItCanBeSeen) {
  writeImage(qpath(dir) + "/Stills/horsehead.jpg", Qt::white);
  NightStill still(Still::horsehead, clock, library);
  still.setShown(true);
  // One millisecond short of the delay. Events are then processed so that a decode started too
  // early would have a chance to show itself before the check.
  clock.advance(seconds(0.015));
  QCoreApplication::processEvents();
  EXPECT_FALSE(still.hasImage());
  // 15 + 1 completes the 16 ms. The decode itself runs off this thread in real time, hence the
  // wait instead of an immediate check.
  clock.advance(seconds(0.001));
  ASSERT_TRUE(waitUntil([&] { return still.hasImage(); }));
  // Two image pixels make one logical pixel, so the 8 x 8 file covers 4 x 4 logical pixels.
  EXPECT_EQ(still.image().devicePixelRatio(), 2.0);
}

TEST_F(NightStillTest, HidingTheWindowReleasesTheImageAndShowingDecodesItAgain) {
  writeImage(qpath(dir) + "/Stills/field.jpg", Qt::white);
  NightStill still(Still::field, clock, library);
  still.setShown(true);
  clock.advance(seconds(0.016));
  ASSERT_TRUE(waitUntil([&] { return still.hasImage(); }));

  // Attached only after the first decode, so the count covers nothing but the release. No events
  // are processed between hiding and the checks: the image must go, and the signal be sent, within
  // the setVisible call itself.
  QSignalSpy changed(&still, &NightStill::imageChanged);
  still.setVisible(false);
  EXPECT_FALSE(still.hasImage());
  EXPECT_EQ(changed.count(), 1);

  // Showing again starts a new 16 ms delay, so the clock has to be advanced a second time before
  // an image can come back.
  still.setVisible(true);
  clock.advance(seconds(0.016));
  ASSERT_TRUE(waitUntil([&] { return still.hasImage(); }));

  // Taken off the screen: released too.
  still.setShown(false);
  EXPECT_FALSE(still.hasImage());
}

TEST_F(NightStillTest, ADecodeThatLandsAfterTheWindowHidIsDiscarded) {
  writeImage(qpath(dir) + "/Stills/spire.jpg", Qt::white);
  NightStill still(Still::spire, clock, library);
  still.setShown(true);
  clock.advance(seconds(0.016));  // the decode is under way on the pool
  still.setVisible(false);
  // A real wait, since the pool does not follow the manual clock. It gives the decode time to
  // finish and deliver its result; checking at once would pass even if a late result were
  // accepted.
  QTest::qWait(200);
  EXPECT_FALSE(still.hasImage());
}

TEST_F(NightStillTest, AMissingStillLeavesTheCanvasAndATopLevelFileIsFound) {
  NightStill missing(Still::horsehead, clock, library);
  missing.setShown(true);
  clock.advance(seconds(0.016));
  QTest::qWait(100);
  EXPECT_FALSE(missing.hasImage());
  EXPECT_EQ(NightStill::canvas(), QColor("#09080C"));

  // The library was built before this file existed, so the lookup has to see files added later.
  // There is no "Stills" folder here, which leaves the top-level file as the match.
  writeImage(qpath(dir) + "/horsehead.jpg", Qt::white);
  EXPECT_EQ(library.imageFile(Still::horsehead), qpath(dir) + "/horsehead.jpg");
  // The temporary QFile closes at the end of the statement and leaves a file of zero bytes. The
  // file is therefore found but yields a null image, a different path from the missing file above.
  QFile(qpath(dir) + "/field.jpg").open(QIODevice::WriteOnly);  // empty: cannot be decoded
  EXPECT_TRUE(NightStill::decode(library, Still::field).isNull());
  EXPECT_FALSE(NightStill::decode(library, Still::horsehead).isNull());
}

// Neither value needs a decoded image: both follow from the settings alone, and reduced motion
// turns the 600 ms fade into an immediate change.
TEST_F(NightStillTest, ContrastAndMotionSettingsShapeTheFade) {
  NightStill still(Still::horsehead, clock, library);
  EXPECT_EQ(still.imageOpacity(), 1.0);
  EXPECT_EQ(still.fadeMs(), 600);
  still.setIncreasedContrast(true);
  still.setReduceMotion(true);
  EXPECT_EQ(still.imageOpacity(), 0.35);
  EXPECT_EQ(still.fadeMs(), 0);
}

// Converting to a name and back must return the same still. The match is case-sensitive, and an
// unknown or empty name gives no value rather than a default still.
TEST(Still, NamesAreTheImagesResourceNames) {
  for (Still still : kStills) EXPECT_EQ(stillNamed(rawValue(still)), still);
  EXPECT_EQ(rawValue(Still::spire), "spire");
  EXPECT_EQ(stillNamed("Horsehead"), std::nullopt);
  EXPECT_EQ(stillNamed(""), std::nullopt);
}

TEST(Still, AnInstalledAppFindsItsStillsInTheDataFolderAfterItsOwn) {
  // A prefix as `cmake --install` lays it out, plus two desktop data folders.
  struct Case {
    const char* name;
    std::vector<const char*> stills;  // folders holding "Stills"
    const char* found;
  };
  // "Orvane" is where earlier installs put them: read only when the app's own folder has none.
  const Case cases[] = {
      {"a build: beside the executable",
       {"prefix/bin", "prefix/share/com.marlet.orvane", "data1/com.marlet.orvane"},
       "prefix/bin"},
      {"installed: the prefix's data folder",
       {"prefix/share/com.marlet.orvane", "prefix/share/Orvane", "data1/com.marlet.orvane"},
       "prefix/share/com.marlet.orvane"},
      {"the desktop's data folders in order",
       {"data2/com.marlet.orvane", "data1/com.marlet.orvane"},
       "data1/com.marlet.orvane"},
      {"a later data folder before an earlier install",
       {"data2/com.marlet.orvane", "data1/Orvane"},
       "data2/com.marlet.orvane"},
      {"an earlier install's prefix", {"prefix/share/Orvane", "data1/Orvane"}, "prefix/share/Orvane"},
      {"an earlier install's data folder", {"data2/Orvane"}, "data2/Orvane"},
      {"none: the executable's folder", {}, "prefix/bin"},
  };
  for (const Case& c : cases) {
    kelvo::testing::TempDir dir;
    const QString root = qpath(dir) + "/";
    // The executable's folder is there in every case, with or without "Stills", as it is also the
    // answer when no candidate holds any.
    QDir().mkpath(root + "prefix/bin");
    for (const char* folder : c.stills) QDir().mkpath(root + folder + "/Stills");
    // The data folders are passed as data1, then data2, while the cases create data2 first, so the
    // result must follow the argument order and not the order of creation. The app's own folder is
    // tried in all places before "Orvane" in any: data2/com.marlet.orvane wins over data1/Orvane.
    EXPECT_EQ(StillLibrary::resourcesAmong(root + "prefix/bin", {root + "data1", root + "data2"}), root + c.found)
        << c.name;
  }
}

TEST(StillCredit, TheLineIsShownInCapitalsAndReadAsWritten) {
  kelvo::testing::TempDir dir;
  QDir().mkpath(qpath(dir) + "/Stills");
  QFile file(qpath(dir) + "/Stills/credits.txt");
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  // Each entry is a still's name, a tab and its credit line; lines starting with # are skipped.
  // The bytes C2 B7 are a middle dot in UTF-8, so the file must be read as UTF-8 for the texts
  // below to match.
  file.write("# comment\nhorsehead\tHorsehead study \xC2\xB7 Rendered image \xC2\xB7 graded\n"
             "spire\tDust spire \xC2\xB7 graded\n");
  file.close();
  const StillLibrary library(qpath(dir));

  StillCredit credit(Still::horsehead, library);
  EXPECT_EQ(credit.text(), QString::fromUtf8("HORSEHEAD STUDY \xC2\xB7 RENDERED IMAGE \xC2\xB7 GRADED"));
  EXPECT_EQ(credit.accessibleName(), QString::fromUtf8("Image: Horsehead study \xC2\xB7 Rendered image \xC2\xB7 graded"));
  // A still without an entry gives an empty accessible name too, not a bare "Image: " prefix.
  StillCredit none(Still::field, library);
  EXPECT_TRUE(none.text().isEmpty());
  EXPECT_TRUE(none.accessibleName().isEmpty());
  // The argument fills in the heading, and the credits follow one per line. The field still has
  // none and leaves no blank line.
  EXPECT_EQ(library.aboutCredits("Orvane"),
            QString::fromUtf8("Night stills, graded for Orvane.\nHorsehead study \xC2\xB7 Rendered image \xC2\xB7 graded\n"
                              "Dust spire \xC2\xB7 graded"));
}

TEST(StillCredit, TheShippedCreditsSayTheImagesAreRendered) {
  // The library takes the folder that contains "Stills", hence the step up from STILLS_DIR.
  const StillLibrary shipped(QStringLiteral(STILLS_DIR "/.."));
  for (Still still : kStills) {
    EXPECT_FALSE(shipped.imageFile(still).isEmpty()) << rawValue(still);
    EXPECT_TRUE(shipped.credit(still).contains("Rendered image")) << rawValue(still);
  }
}

// The crop is the largest part of the image with the item's proportions. For 640 x 620 the width
// decides: 1440 / 640 = 2.25 and 620 x 2.25 = 1395 rows, taken from the top. For 620 x 680 the
// height decides: 620 x 1440 / 680 = 1312.94 columns, and the remaining 127.06 are split evenly,
// so x is 63.53. An item with no width gives an empty crop.
TEST(StillLayer, TheImageFillsTheItemKeepingItsTop) {
  struct Case {
    QSizeF image, item;
    QRectF crop;
  } cases[] = {
      {{1440, 1440}, {640, 620}, {0, 0, 1440, 1395}},           // wider item: the bottom is cut
      {{1440, 1440}, {620, 680}, {63.5294, 0, 1312.94, 1440}},  // taller item: the sides are cut
      {{1440, 1440}, {100, 100}, {0, 0, 1440, 1440}},
      {{1440, 1440}, {0, 100}, {}},
  };
  for (const auto& c : cases) {
    const QRectF crop = StillLayer::cropFor(c.image, c.item);
    // The expected values are rounded to a few decimals, so an exact comparison would fail.
    EXPECT_NEAR(crop.x(), c.crop.x(), 0.01);
    EXPECT_NEAR(crop.y(), c.crop.y(), 0.01);
    EXPECT_NEAR(crop.width(), c.crop.width(), 0.01);
    EXPECT_NEAR(crop.height(), c.crop.height(), 0.01);
  }
}

// The return value tells whether the property changed. Turning it off removes the property
// altogether, so the "light" that was there before does not come back, and a null window is
// accepted and reports no change.
TEST(NightAppearance, OnForcesDarkOffClearsAndTheSameValueChangesNothing) {
  QWindow window;
  window.setProperty(kAppearanceProperty, QByteArray("light"));  // set by someone else
  EXPECT_TRUE(NightAppearance::apply(&window, true));
  EXPECT_EQ(window.property(kAppearanceProperty).toByteArray(), "dark");
  EXPECT_FALSE(NightAppearance::apply(&window, true));
  EXPECT_TRUE(NightAppearance::apply(&window, false));
  EXPECT_FALSE(window.property(kAppearanceProperty).isValid());
  EXPECT_FALSE(NightAppearance::apply(&window, false));
  EXPECT_FALSE(NightAppearance::apply(nullptr, true));
}

// Equality here compares pixels, not file bytes. The small size of 256 keeps the four renderings
// quick.
TEST(StillRender, TwoRunsGiveTheSameImagesAndTheStillsDiffer) {
  const QImage a = renderStill(Still::horsehead, 256), b = renderStill(Still::horsehead, 256);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, renderStill(Still::field, 256));
  EXPECT_NE(a, renderStill(Still::spire, 256));
}

// Each run is a process of its own, so this also catches output that varies from one process to
// the next, such as an order taken from a randomly seeded hash, which two calls within one process
// could miss.
TEST(StillRender, TheToolWritesTheSameFilesTwice) {
  kelvo::testing::TempDir dir;
  const QString one = qpath(dir) + "/one", two = qpath(dir) + "/two";
  // execute blocks until the tool exits and returns its exit code, or a negative value if it
  // crashed or could not start, so 0 means that the files have been written.
  for (const QString& out : {one, two})
    ASSERT_EQ(QProcess::execute(QStringLiteral(STILL_RENDER_TOOL), {out, QStringLiteral("256")}), 0);
  for (Still still : kStills) {
    const QString name = QString::fromLatin1(rawValue(still).data()) + ".jpg";
    QFile a(one + "/" + name), b(two + "/" + name);
    ASSERT_TRUE(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly)) << name.toStdString();
    const QByteArray bytes = a.readAll();
    // Two empty or truncated files would also be equal, so a minimum size is checked first.
    EXPECT_GT(bytes.size(), 1000);
    EXPECT_EQ(bytes, b.readAll()) << name.toStdString();
  }
}

}  // namespace
}  // namespace orvane
