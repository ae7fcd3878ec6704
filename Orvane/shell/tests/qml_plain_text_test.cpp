// Every text element of the app's QML shows plain text. Qt's default
// format guesses rich text from the content, so an agent's summary holding
// "<img src=…>" would render and fetch; each Text, Label, TextEdit and
// TextArea in the QML files under Orvane/ must say
// `textFormat: Text.PlainText`, and no `textFormat` may name another format. A fixed string of the app's own
// may carry the comment "// exempt: own fixed text" on the element's line.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>

namespace orvane::shell {
namespace {

const QString exemption = QStringLiteral("// exempt: own fixed text");

// Comments and string contents blanked, lengths kept, so offsets still
// give line numbers.
QString code(const QString& qml) {
  QString out = qml;
  for (qsizetype i = 0; i < out.size(); ++i) {
    const QChar c = out[i];
    if (c == u'/' && i + 1 < out.size() && out[i + 1] == u'/') {
      for (; i < out.size() && out[i] != u'\n'; ++i) out[i] = u' ';
    } else if (c == u'/' && i + 1 < out.size() && out[i + 1] == u'*') {
      for (; i < out.size() && !(out[i] == u'*' && i + 1 < out.size() && out[i + 1] == u'/'); ++i)
        if (out[i] != u'\n') out[i] = u' ';
      if (i + 1 < out.size()) out[i] = out[i + 1] = u' ';
      ++i;
    } else if (c == u'"' || c == u'\'' || c == u'`') {
      for (++i; i < out.size() && out[i] != c; ++i) {
        if (out[i] == u'\\' && i + 1 < out.size()) out[i++] = u' ';
        if (out[i] != u'\n') out[i] = u' ';
      }
    }
  }
  return out;
}

int lineOf(const QString& text, qsizetype offset) { return static_cast<int>(text.left(offset).count(u'\n')) + 1; }

// The body of the object whose "{" is at `open`, without its nested blocks.
QString ownBody(const QString& code, qsizetype open, qsizetype* end) {
  QString body;
  int depth = 0;
  qsizetype i = open;
  for (; i < code.size(); ++i) {
    if (code[i] == u'{') ++depth;
    if (depth == 1 && code[i] != u'{') body += code[i];
    if (code[i] == u'}' && --depth == 0) break;
  }
  *end = i;
  return body;
}

// "file:line: what" for each text element that may show rich text.
std::vector<std::string> richTextFaults(const QString& name, const QString& qml) {
  static const QRegularExpression element(
      QStringLiteral("(?<![\\w.])(?:[A-Za-z_]\\w*\\.)?(Text|Label|TextEdit|TextArea)\\s*\\{"));
  static const QRegularExpression plain(QStringLiteral("\\btextFormat\\s*:\\s*(Text|TextEdit)\\.PlainText\\b"));
  static const QRegularExpression anyFormat(QStringLiteral("\\btextFormat\\s*:(?!\\s*(Text|TextEdit)\\.PlainText\\b)"));
  const QString stripped = code(qml);
  const QStringList lines = qml.split(u'\n');
  std::vector<std::string> faults;
  auto fault = [&](qsizetype at, const QString& what) {
    faults.push_back(QStringLiteral("%1:%2: %3").arg(name).arg(lineOf(stripped, at)).arg(what).toStdString());
  };
  for (auto it = element.globalMatch(stripped); it.hasNext();) {
    const QRegularExpressionMatch match = it.next();
    if (lines[lineOf(stripped, match.capturedStart()) - 1].contains(exemption)) continue;
    qsizetype end = 0;
    if (!ownBody(stripped, match.capturedEnd() - 1, &end).contains(plain))
      fault(match.capturedStart(), match.captured(1) + " without textFormat: Text.PlainText");
  }
  for (auto it = anyFormat.globalMatch(stripped); it.hasNext();) {
    const QRegularExpressionMatch match = it.next();
    if (!lines[lineOf(stripped, match.capturedStart()) - 1].contains(exemption))
      fault(match.capturedStart(), "textFormat other than Text.PlainText");
  }
  return faults;
}

TEST(QmlPlainText, TheCheckFindsTextThatMayRender) {
  struct Case {
    const char* qml;
    size_t faults;
  };
  const Case cases[] = {
      {"Text { text: summary; textFormat: Text.PlainText }", 0},
      {"Text { text: summary }", 1},
      {"Label {\n  text: summary\n  font { bold: true }\n}", 1},
      {"QQC.Label { text: a; textFormat: Text.PlainText }", 0},
      {"Controls.TextArea { text: a }", 1},
      {"TextEdit { textFormat: TextEdit.PlainText }", 0},
      // The format must be the element's own, not a child's.
      {"Text { Text { textFormat: Text.PlainText } }", 1},
      {"Item { Text { text: a; textFormat: Text.PlainText } Text { text: b } }", 1},
      {"Caption { text: a; textFormat: Text.RichText }", 1},
      {"Text { textFormat: Text.StyledText }", 2},
      {"Text { textFormat: plain ? Text.PlainText : Text.RichText }", 2},
      {"component Caption: Text { textFormat: Text.PlainText }", 0},
      // Strings and comments are not code.
      {"Item { property string s: \"Text { }\" } // Text { }\n/* Label { } */", 0},
      {"Text { text: \"About\" } // exempt: own fixed text", 0},
      {"TextInput { text: a }\nTextField { text: b }\nText.PlainText", 0},
  };
  for (const Case& c : cases) {
    const auto faults = richTextFaults("case.qml", QString::fromUtf8(c.qml));
    EXPECT_EQ(faults.size(), c.faults) << c.qml << "\n" << ::testing::PrintToString(faults);
  }
}

TEST(QmlPlainText, EveryViewOfTheAppShowsPlainText) {
  // Each feature's views sit in its folder, beside its controllers.
  const QDir root(QStringLiteral(ORVANE_QML_SOURCES));
  QStringList files;
  for (QDirIterator it(root.path(), {QStringLiteral("*.qml")}, QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
    files.push_back(root.relativeFilePath(it.next()));
  files.sort();
  for (const char* folder : {"ask/", "inbox/", "settings/", "welcome/", "theme/", "shell/"})
    EXPECT_TRUE(std::any_of(files.begin(), files.end(), [&](const QString& f) { return f.startsWith(folder); }))
        << "no QML file in " << folder;
  std::vector<std::string> faults;
  for (const QString& name : files) {
    QFile file(root.filePath(name));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
    for (auto& f : richTextFaults(name, QString::fromUtf8(file.readAll()))) faults.push_back(std::move(f));
  }
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
}

}  // namespace
}  // namespace orvane::shell
