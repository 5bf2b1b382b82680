// The score editor on real widgets: colours that follow the reader, diagnostics marked where they
// stand (with their messages as tool tips) and read again once typing pauses, Save and Save As
// through real files, the question about unsaved changes, keyboard shortcuts and dropped files.
#include <gtest/gtest.h>

#include <unistd.h>
#include <QCheckBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QHelpEvent>
#include <QLabel>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <QToolTip>
#include <QUrl>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "app/background_thread.hpp"
#include "app/dovrel_app.hpp"
#include "app/score_highlighter.hpp"
#include "common/error.hpp"
#include "common/random.hpp"
#include "score/diagnostics.hpp"
#include "synth/mix.hpp"
#include "playback_support.hpp"

namespace dovrel {
namespace {

namespace fs = std::filesystem;
using K = SpanKind;

// ---- spans ----

struct Expected {
    QString text;  // the text the span covers
    SpanKind kind;
};

// Spans as the stretches of text they cover, in order.
std::vector<Expected> covered(const QString& text) {
    std::vector<Expected> out;
    for (const HighlightSpan& s : highlight_spans(text))
        out.push_back({text.mid(s.start, s.length), s.kind});
    return out;
}

std::string describe(const std::vector<Expected>& spans) {
    std::string s;
    for (const Expected& e : spans)
        s += "[" + e.text.toStdString() + "|" + std::to_string(int(e.kind)) + "] ";
    return s;
}

bool operator==(const Expected& a, const Expected& b) {
    return a.text == b.text && a.kind == b.kind;
}

TEST(ScoreSpans, EachKindOfASmallScoreAtItsPlace) {
    const QString score = QStringLiteral(
        "BPM 90\n"
        "# intro\n"
        "TRACK Lead VOL 80 LPF 0.5 REVERB .3 {\n"
        "  C4:q Bb3:e. r:h K,S:e # hold\n"
        "  [E4:q] x2 Q4:q\n"
        "}\n");
    // Position of the n-th occurrence of a text.
    auto at = [&](const char* needle, int nth = 1) {
        int p = -1;
        for (int i = 0; i < nth; ++i) p = score.indexOf(QLatin1String(needle), p + 1);
        return p;
    };
    const std::vector<HighlightSpan> expected = {
        {at("BPM"), 3, K::Keyword},     {at("90"), 2, K::Number},
        {at("# intro"), 7, K::Comment}, {at("TRACK"), 5, K::Keyword},
        {at("Lead"), 4, K::TrackName},  {at("VOL"), 3, K::Keyword},
        {at("80"), 2, K::Number},       {at("LPF"), 3, K::Keyword},
        {at("0.5"), 3, K::Number},      {at("REVERB"), 6, K::Keyword},
        {at(".3"), 2, K::Number},       {at("C4"), 2, K::Note},
        {at("q", 1), 1, K::Duration},   {at("Bb3"), 3, K::Note},
        {at("e."), 2, K::Duration},     {at("r:"), 1, K::Rest},
        {at("h"), 1, K::Duration},      {at("K,"), 1, K::Drum},
        {at("S:"), 1, K::Drum},         {at("e # hold"), 1, K::Duration},
        {at("# hold"), 6, K::Comment},  {at("["), 1, K::Repeat},
        {at("E4"), 2, K::Note},         {at("q]"), 1, K::Duration},
        {at("]"), 1, K::Repeat},        {at("x2"), 2, K::Repeat},
    };
    // "Q4:q" is dropped by the reader and stays plain, as do the braces.
    EXPECT_EQ(highlight_spans(score), expected) << describe(covered(score));
}

// Only what the reader reads is coloured: a header that forms no block, a spoilt tempo line or a
// dropped token stays plain.
TEST(ScoreSpans, FollowTheReader) {
    struct Case {
        const char* name;
        QString text;
        std::vector<Expected> spans;
    };
    const Case cases[] = {
        {"header with a hyphen", "TRACK Sub-Bass { C2:w }", {}},
        {"options out of order", "TRACK Pad LPF 0.3 VOL 50 { C4:q }", {}},
        {"empty body", "TRACK A {}", {}},
        {"tempo line with extra text", "BPM 86 # slow\nBPM 86.5", {}},
        {"tempo inside a body is no tempo",
         "TRACK A { BPM 90 C4:q }",
         {{"TRACK", K::Keyword}, {"A", K::TrackName}, {"C4", K::Note}, {"q", K::Duration}}},
        {"a later TRACK inside a failed one",
         "TRACK A-B { TRACK C { D4:q } }",
         {{"TRACK", K::Keyword}, {"C", K::TrackName}, {"D4", K::Note}, {"q", K::Duration}}},
        {"keyword at the end of a word, any case",
         "soundtrack x vol 5 {c4:q}",
         {{"track", K::Keyword},
          {"x", K::TrackName},
          {"vol", K::Keyword},
          {"5", K::Number},
          {"c4", K::Note},
          {"q", K::Duration}}},
        {"header over several lines",
         "TRACK A\nVOL 50\n{\nC4:q\n}",
         {{"TRACK", K::Keyword},
          {"A", K::TrackName},
          {"VOL", K::Keyword},
          {"50", K::Number},
          {"C4", K::Note},
          {"q", K::Duration}}},
        {"dropped tokens stay plain",
         "TRACK A { C4 R,C4:q K4:q C--1:q :q C4,,E4:q F#5:h }",
         {{"TRACK", K::Keyword}, {"A", K::TrackName}, {"F#5", K::Note}, {"h", K::Duration}}},
        {"a comment's closing brace ends the block",
         "TRACK A { C4:q # note } D4:q }",
         {{"TRACK", K::Keyword},
          {"A", K::TrackName},
          {"C4", K::Note},
          {"q", K::Duration},
          {"# note", K::Comment}}},
        {"nested repeat groups",
         "TRACK A { [[C4:q] x2 D4:q] x3 }",
         {{"TRACK", K::Keyword},
          {"A", K::TrackName},
          {"[", K::Repeat},
          {"[", K::Repeat},
          {"C4", K::Note},
          {"q", K::Duration},
          {"]", K::Repeat},
          {"x2", K::Repeat},
          {"D4", K::Note},
          {"q", K::Duration},
          {"]", K::Repeat},
          {"x3", K::Repeat}}},
        {"brackets that form no group",
         "TRACK A { [C4:q] X3 [C4:q }",
         {{"TRACK", K::Keyword}, {"A", K::TrackName}}},
        {"an inner pair that is no group spoils the outer one",
         "TRACK A { [[C4:q] D4:q] x2 }",
         {{"TRACK", K::Keyword}, {"A", K::TrackName}, {"D4", K::Note}, {"q]", K::Duration}}},
        {"a group around a whole block, count after a line break",
         "[TRACK A { C4:q }]\nx\n2",
         {{"[", K::Repeat},
          {"TRACK", K::Keyword},
          {"A", K::TrackName},
          {"C4", K::Note},
          {"q", K::Duration},
          {"]", K::Repeat},
          {"x", K::Repeat},
          {"2", K::Repeat}}},
        {"a group inside a comment is still a group",
         "TRACK A { C4:q # [x] x2 }",
         {{"TRACK", K::Keyword},
          {"A", K::TrackName},
          {"C4", K::Note},
          {"q", K::Duration},
          {"# ", K::Comment},
          {"[", K::Repeat},
          {"x", K::Comment},
          {"]", K::Repeat},
          {"x2", K::Repeat}}},
        {"tempo on the line of a block",
         "BPM 90 TRACK A { C4:q }",
         {{"BPM", K::Keyword},
          {"90", K::Number},
          {"TRACK", K::Keyword},
          {"A", K::TrackName},
          {"C4", K::Note},
          {"q", K::Duration}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Expected> got = covered(c.text);
        EXPECT_EQ(got, c.spans) << describe(got);
    }
}

// Positions are UTF-16 positions of the editor's text, also behind a character outside the BMP
// (two units in UTF-16, four bytes in UTF-8, one column for the reader) and across line breaks
// that the document and the reader count differently.
TEST(ScoreSpans, PositionsSurviveWideCharactersAndEveryLineBreak) {
    const QString emoji = QString::fromUtf8("\xF0\x9F\x8E\xB5");  // U+1F3B5, two UTF-16 units
    ASSERT_EQ(emoji.size(), 2);
    for (const QString& brk : {QString("\r"), QString("\r\n"), QString(QChar(0x2028)),
                               QString(QChar(0x0085)), QString("\v")}) {
        SCOPED_TRACE(brk.toStdString());
        const QString text = "TRACK " + QString::fromUtf8("B\xC3\xA4r") + " {" + brk + emoji +
                             " C4:q Q4:q" + brk + "}";
        const int c4 = int(text.indexOf("C4"));
        const auto spans = highlight_spans(text);
        ASSERT_EQ(spans.size(), 4u) << describe(covered(text));
        EXPECT_EQ(spans[1], (HighlightSpan{6, 3, K::TrackName}));
        EXPECT_EQ(spans[2], (HighlightSpan{c4, 2, K::Note}));
        EXPECT_EQ(spans[3], (HighlightSpan{c4 + 3, 1, K::Duration}));

        // The emoji is no token the reader accepts: it is reported, and so is "Q4:q".
        const auto found = editor_diagnostics(text);
        const auto q4 = std::find_if(found.begin(), found.end(), [&](const EditorDiagnostic& d) {
            return d.message.contains("Q4:q");
        });
        ASSERT_NE(q4, found.end());
        EXPECT_EQ(q4->start, int(text.indexOf("Q4:q")));
        EXPECT_EQ(q4->length, 4);
        const auto on_emoji = std::find_if(
            found.begin(), found.end(),
            [&](const EditorDiagnostic& d) { return d.start == int(text.indexOf(emoji)); });
        ASSERT_NE(on_emoji, found.end());
        EXPECT_EQ(on_emoji->length, 2);  // the whole character, both units
    }
}

// A score the renderer refuses is marked fatal at the place it concerns, behind a character of
// two UTF-16 units, with the words the render's error box then shows.
TEST(EditorDiagnostics, RenderRefusalsAreFatalWhereTheyStandWithTheRendersWords) {
    const QString emoji = QString::fromUtf8("\xF0\x9F\x8E\xB5");
    struct Case {
        QString text;
        QString marked;  // the text the fatal mark covers
    };
    const Case cases[] = {
        {"# " + emoji + "\nBPM 0\nTRACK A { C4:q }\n", "BPM 0"},
        {"# " + emoji + "\nTRACK Hi { C4:q C1020:q }\n", "C1020:q"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        std::string words;
        try {
            SeededRandom rng(3);
            synthesize_mix(std::nullopt, false, c.text.toStdString(), rng);
        } catch (const Error& e) {
            words = e.what();
        }
        ASSERT_FALSE(words.empty()) << "the score renders";
        std::vector<EditorDiagnostic> fatal;
        for (const EditorDiagnostic& d : editor_diagnostics(c.text))
            if (d.fatal) fatal.push_back(d);
        ASSERT_EQ(fatal.size(), 1u);
        EXPECT_EQ(c.text.mid(fatal[0].start, fatal[0].length), c.marked);
        EXPECT_EQ(fatal[0].message, QString::fromStdString(words));
    }
}

TEST(ScoreSpans, Utf8ViewMapsEveryByteBackToItsCharacter) {
    // Long enough to need several of the view's marks; one character of each UTF-8 length.
    QString text;
    for (int i = 0; i < 300; ++i)
        text += QString("a") + QChar(0xE9) + QChar(0x2500) + QString::fromUtf8("\xF0\x9F\x8E\xB5");
    text += QChar(0xD800);  // a lone surrogate is written as U+FFFD
    const Utf8View view(text);
    EXPECT_EQ(view.bytes().substr(view.bytes().size() - 3), "\xEF\xBF\xBD");
    std::size_t byte = 0;
    for (int pos = 0; pos < text.size();) {
        const bool pair = text[pos].isHighSurrogate() && pos + 1 < text.size();
        const std::size_t len = text[pos].unicode() < 0x80    ? 1
                                : text[pos].unicode() < 0x800 ? 2
                                : pair                        ? 4
                                                              : 3;
        for (std::size_t k = 0; k < len; ++k) ASSERT_EQ(view.position_of(byte + k), pos) << byte;
        byte += len;
        pos += pair ? 2 : 1;
    }
    EXPECT_EQ(byte, view.bytes().size());
    EXPECT_EQ(view.position_of(byte), text.size());
}

// A highlighter taken off a document while the document lives on (it removes its colours,
// which the document reports as a change) leaves the plain text behind.
TEST(ScoreHighlighterLifetime, RemovedFromALiveDocumentLeavesItPlain) {
    QTextDocument doc;
    doc.setPlainText("TRACK A {\n[C4:q D4:q] x2 # loop\n}\n");
    auto* highlighter = new ScoreHighlighter(&doc);
    highlighter->rehighlight();
    ASSERT_FALSE(doc.firstBlock().layout()->formats().isEmpty());
    delete highlighter;
    for (QTextBlock b = doc.firstBlock(); b.isValid(); b = b.next())
        EXPECT_TRUE(b.layout()->formats().isEmpty()) << b.text().toStdString();
}

// ---- the window ----

void write_bytes(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

QString qpath(const fs::path& p) {
    return QString::fromStdString(p.string());
}

using Choice = DovrelApp::UnsavedChoice;

class EditorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        root = fs::path(dir.path().toStdString());
        open_window();
    }

    void open_window() {
        const testing::ShownWindow shown = testing::show_window();
        window = shown.widget;
        app = shown.app;
        app->show_error = [this](const QString& title, const QString& text) {
            errors.push_back(title + ": " + text);
        };
        app->ask_open_file = [this] {
            ++open_dialogs;
            return next_open;
        };
        app->ask_save_file = [this] {
            ++save_dialogs;
            return next_save;
        };
        app->ask_unsaved_changes = [this] {
            ++questions;
            return answer;
        };
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    }

    void TearDown() override {
        if (window) {
            app->ask_unsaved_changes = [] { return Choice::Discard; };
            delete window.data();
        }
        // Diagnostic passes still running hold only their own copies: let them end.
        ASSERT_TRUE(QTest::qWaitFor([] { return BackgroundThread::live_count() == 0; }, 30000));
    }

    // Types at the end of the editor, as a user does.
    void type(const QString& text) {
        app->pre->moveCursor(QTextCursor::End);
        type_here(text);
    }
    void type_here(const QString& text) {
        const QStringList lines = text.split('\n');
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (i > 0) QTest::keyClick(app->pre, Qt::Key_Return);
            // Characters beyond ASCII arrive as text, as from an input method.
            for (const QString& piece : split_ascii(lines[i])) {
                if (piece.isEmpty()) continue;
                if (piece[0].unicode() < 0x80) {
                    QTest::keyClicks(app->pre, piece);
                } else {
                    QKeyEvent key(QEvent::KeyPress, 0, Qt::NoModifier, piece);
                    QCoreApplication::sendEvent(app->pre, &key);
                }
            }
        }
    }
    static QStringList split_ascii(const QString& line) {
        QStringList out;
        QString run;
        bool ascii = true;
        for (QChar c : line) {
            const bool a = c.unicode() < 0x80;
            if (a != ascii && !run.isEmpty()) {
                out << run;
                run.clear();
            }
            ascii = a;
            run += c;
        }
        out << run;
        return out;
    }

    // Waits until the diagnostics of the current text are shown.
    void wait_for_diagnostics() {
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return !app->editor().diagnostics_timer()->isActive() && !app->editor().diagnostics_running(); }, 30000));
    }

    QString label() const { return app->lbl->text(); }

    QTemporaryDir dir;
    fs::path root;
    QPointer<QWidget> window;
    DovrelApp* app = nullptr;
    std::vector<QString> errors;
    int open_dialogs = 0, save_dialogs = 0, questions = 0;
    QString next_open, next_save;
    Choice answer = Choice::Cancel;
};

TEST_F(EditorTest, TypedTextIsColouredAndAnEditCanRecolourEarlierLines) {
    type("TRACK A {\n[C4:q\nD4:q\n}");
    QTextDocument* doc = app->pre->document();
    auto formats_of = [&](int block) {
        std::vector<std::pair<int, QColor>> out;
        for (const QTextLayout::FormatRange& r : doc->findBlockByNumber(block).layout()->formats())
            out.emplace_back(r.start, r.format.foreground().color());
        return out;
    };
    const QColor keyword = ScoreHighlighter::format_of(K::Keyword).foreground().color();
    const QColor repeat = ScoreHighlighter::format_of(K::Repeat).foreground().color();
    const QColor note = ScoreHighlighter::format_of(K::Note).foreground().color();
    EXPECT_EQ(formats_of(0).front(), std::make_pair(0, keyword));
    // "[C4:q" forms no group yet: the token is dropped and stays plain.
    EXPECT_TRUE(formats_of(1).empty());

    // Closing the group on a later line turns the bracket two lines up into a group.
    QTextCursor cursor(doc->findBlockByNumber(2));
    cursor.movePosition(QTextCursor::EndOfBlock);
    app->pre->setTextCursor(cursor);
    type_here("] x2");
    const QColor duration = ScoreHighlighter::format_of(K::Duration).foreground().color();
    using Formats = std::vector<std::pair<int, QColor>>;
    EXPECT_EQ(formats_of(1), (Formats{{0, repeat}, {1, note}, {4, duration}}));
    // Taking the closing brace away undoes the block: only the repeat group is left coloured.
    cursor.movePosition(QTextCursor::End);
    cursor.deletePreviousChar();
    EXPECT_TRUE(formats_of(0).empty());
    EXPECT_EQ(formats_of(1), (Formats{{0, repeat}}));
    EXPECT_TRUE(formats_of(3).empty());
}

TEST_F(EditorTest, LongTextsAreColouredOnceTypingPauses) {
    QString score = "TRACK A {\n";
    while (score.size() <= ScoreHighlighter::SYNC_LIMIT) score += "C4:q D4:q E4:q F4:q\n";
    app->pre->setPlainText(score);  // no closing brace yet: no block
    ASSERT_TRUE(app->editor().highlighter()->spans().empty());
    type("}");
    EXPECT_TRUE(app->editor().highlighter()->spans().empty());  // not read again at once
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app->editor().highlighter()->spans().empty(); }, 10000));
    EXPECT_EQ(app->editor().highlighter()->spans(), highlight_spans(app->pre->toPlainText()));
    const QTextBlock last_notes = app->pre->document()->lastBlock().previous();
    EXPECT_FALSE(last_notes.layout()->formats().isEmpty());
}

TEST_F(EditorTest, DiagnosticsAreUnderlinedWhereTheyStandWithTheirMessage) {
    // A CR alone breaks the line, and a wide character stands before the faulty token.
    const QString emoji = QString::fromUtf8("\xF0\x9F\x8E\xB5");
    app->pre->setPlainText("BPM 90\rTRACK A {\r" + emoji + "C4:q X4:q\r}");
    wait_for_diagnostics();
    const QString text = app->pre->toPlainText();
    const std::vector<EditorDiagnostic> expected = editor_diagnostics(text);
    const QList<QTextEdit::ExtraSelection> marks = app->pre->extraSelections();
    ASSERT_EQ(marks.size(), qsizetype(expected.size()));
    ASSERT_GE(marks.size(), 2);
    const int x4 = int(text.indexOf("X4:q"));
    bool found = false;
    for (qsizetype i = 0; i < marks.size(); ++i) {
        EXPECT_EQ(marks[i].cursor.selectionStart(), expected[std::size_t(i)].start);
        EXPECT_EQ(marks[i].cursor.selectionEnd(),
                  expected[std::size_t(i)].start + expected[std::size_t(i)].length);
        EXPECT_EQ(marks[i].format.underlineStyle(), QTextCharFormat::WaveUnderline);
        EXPECT_EQ(marks[i].format.toolTip(), expected[std::size_t(i)].message);
        if (marks[i].cursor.selectionStart() == x4) {
            found = true;
            EXPECT_EQ(marks[i].cursor.selectedText(), "X4:q");
        }
    }
    ASSERT_TRUE(found);
    // The message is the diagnostic pass's own, for the token where it is written.
    const auto diags = diagnose_score(text.toStdString());
    const auto x4_diag = std::find_if(diags.begin(), diags.end(), [](const Diagnostic& d) {
        return d.message.find("X4:q") != std::string::npos;
    });
    ASSERT_NE(x4_diag, diags.end());
    const QString message = QString::fromStdString(x4_diag->message);
    EXPECT_EQ(app->editor().diagnostic_tooltip_at(x4), message);
    EXPECT_EQ(app->editor().diagnostic_tooltip_at(x4 + 3), message);
    EXPECT_EQ(app->editor().diagnostic_tooltip_at(x4 + 4), "");
    EXPECT_EQ(app->editor().diagnostic_tooltip_at(int(text.indexOf("TRACK"))), "");

    // The mouse resting on the token shows the message.
    QTextCursor at(app->pre->document());
    at.setPosition(x4 + 1);
    const QPoint inside = app->pre->cursorRect(at).center() + QPoint(2, 0);
    QHelpEvent help(QEvent::ToolTip, inside, app->pre->viewport()->mapToGlobal(inside));
    QCoreApplication::sendEvent(app->pre->viewport(), &help);
    EXPECT_EQ(QToolTip::text(), message);
    QToolTip::hideText();

    // Marks move with the text typed before them.
    QTextCursor start(app->pre->document());
    start.insertText("# ");
    EXPECT_EQ(app->editor().diagnostic_tooltip_at(x4 + 2), message);
}

TEST_F(EditorTest, SeveralQuickEditsCauseOneDiagnosticPass) {
    EXPECT_EQ(app->editor().diagnostic_runs(), 0);
    type("TRACK A { C4:q Q4:q }");
    EXPECT_EQ(app->editor().diagnostic_runs(), 0);  // not while typing
    EXPECT_TRUE(app->editor().diagnostics_timer()->isActive());
    wait_for_diagnostics();
    EXPECT_EQ(app->editor().diagnostic_runs(), 1);
    ASSERT_EQ(app->pre->extraSelections().size(), 1);
    EXPECT_EQ(app->pre->extraSelections()[0].cursor.selectedText(), "Q4:q");

    // A pass whose text has changed before it reports is dropped; the pass for the new text
    // follows once typing pauses.
    app->pre->selectAll();
    type_here("TRACK A { C4:q }");
    app->editor().diagnostics_timer()->stop();
    app->editor().run_diagnostics();
    type(" K4:q");
    app->editor().diagnostics_timer()->stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app->editor().diagnostics_running(); }, 30000));
    EXPECT_EQ(app->pre->extraSelections().size(), 1);  // still the old marks: stale result dropped
    app->editor().diagnostics_timer()->start();
    wait_for_diagnostics();
    ASSERT_EQ(app->pre->extraSelections().size(), 1);
    EXPECT_EQ(app->pre->extraSelections()[0].cursor.selectedText(), "K4:q");
    EXPECT_EQ(app->editor().diagnostic_runs(), 3);
}

TEST_F(EditorTest, SaveAndSaveAsWriteTheTextAndTheFileBecomesTheLoadedFile) {
    const fs::path first = root / "night walk.dovrel";
    const fs::path second = root / "copy.dovrel";
    type(QString::fromUtf8("BPM 80\nTRACK caf\xC3\xA9 {\nC4:q \xF0\x9F\x8E\xB5\n}\n"));
    EXPECT_TRUE(app->has_unsaved_changes());

    // Nothing loaded yet: Save asks where, like Save As.
    next_save = qpath(first);
    QTest::mouseClick(app->input_row().save_button(), Qt::LeftButton);
    EXPECT_EQ(save_dialogs, 1);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(QByteArray::fromStdString(read_bytes(first)), app->pre->toPlainText().toUtf8());
    EXPECT_EQ(label(), "night walk.dovrel");
    EXPECT_EQ(app->lbl->palette().color(QPalette::WindowText), QColor("#000"));
    EXPECT_EQ(app->input_path, first);
    EXPECT_FALSE(app->has_unsaved_changes());

    // Save again writes to the same file without asking.
    type("TRACK b { D4:q }");
    QTest::mouseClick(app->input_row().save_button(), Qt::LeftButton);
    EXPECT_EQ(save_dialogs, 1);
    EXPECT_EQ(QByteArray::fromStdString(read_bytes(first)), app->pre->toPlainText().toUtf8());
    EXPECT_FALSE(app->has_unsaved_changes());
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1)
        << "no temporary file left beside the score";

    // Save As moves on to a new file; Save then writes there and leaves the first alone.
    const std::string first_bytes = read_bytes(first);
    next_save = qpath(second);
    QTest::mouseClick(app->input_row().save_as_button(), Qt::LeftButton);
    EXPECT_EQ(save_dialogs, 2);
    EXPECT_EQ(app->input_path, second);
    EXPECT_EQ(label(), "copy.dovrel");
    type("R:q");
    QTest::mouseClick(app->input_row().save_button(), Qt::LeftButton);
    EXPECT_EQ(save_dialogs, 2);
    EXPECT_EQ(QByteArray::fromStdString(read_bytes(second)), app->pre->toPlainText().toUtf8());
    EXPECT_EQ(read_bytes(first), first_bytes);

    // Save As cancelled: nothing written, nothing changes.
    type("R:q");
    next_save.clear();
    QTest::mouseClick(app->input_row().save_as_button(), Qt::LeftButton);
    EXPECT_TRUE(app->has_unsaved_changes());
    EXPECT_EQ(app->input_path, second);

    // The saved file loads back as it was written.
    const QString saved = QString::fromUtf8(QByteArray::fromStdString(read_bytes(second)));
    next_open = qpath(second);
    answer = Choice::Discard;
    QTest::mouseClick(app->input_row().browse_button(), Qt::LeftButton);
    EXPECT_EQ(app->pre->toPlainText(), saved);
    EXPECT_FALSE(app->has_unsaved_changes());
    EXPECT_TRUE(errors.empty());
}

// A text the program composed was never loaded from the file shown before it: Save must not
// write it over that file.
TEST_F(EditorTest, SaveAfterOneShotAsksWhereInsteadOfOverwritingTheLoadedFile) {
    const fs::path loaded = root / "mine.dovrel";
    write_bytes(loaded, "TRACK a { C4:q }\n");
    next_open = qpath(loaded);
    QTest::mouseClick(app->input_row().browse_button(), Qt::LeftButton);
    ASSERT_EQ(label(), "mine.dovrel");

    QTest::mouseClick(app->_oneshot_btn, Qt::LeftButton);
    EXPECT_EQ(questions, 0);
    EXPECT_TRUE(app->has_unsaved_changes());  // the song exists nowhere else
    const fs::path song = root / "song.dovrel";
    next_save = qpath(song);
    QTest::mouseClick(app->input_row().save_button(), Qt::LeftButton);
    EXPECT_EQ(save_dialogs, 1);
    EXPECT_EQ(read_bytes(loaded), "TRACK a { C4:q }\n");
    EXPECT_EQ(QByteArray::fromStdString(read_bytes(song)), app->pre->toPlainText().toUtf8());
    EXPECT_EQ(app->input_path, song);
}

TEST_F(EditorTest, AFailedSaveKeepsTextStateAndFile) {
    const fs::path loaded = root / "kept.dovrel";
    write_bytes(loaded, "TRACK a { C4:q }\n");
    next_open = qpath(loaded);
    QTest::mouseClick(app->input_row().browse_button(), Qt::LeftButton);
    type("\nTRACK b { E4:q }");
    const QString text = app->pre->toPlainText();

    write_bytes(root / "plain file", "x");
    std::vector<fs::path> targets = {root / "no such folder" / "a.dovrel",
                                     root / "plain file" / "a.dovrel"};
    if (::geteuid() != 0) {  // permissions bind everyone but the superuser
        fs::create_directory(root / "locked");
        fs::permissions(root / "locked", fs::perms::owner_read | fs::perms::owner_exec);
        targets.push_back(root / "locked" / "a.dovrel");
    }
    for (const fs::path& target : targets) {
        SCOPED_TRACE(target.string());
        errors.clear();
        next_save = qpath(target);
        QTest::mouseClick(app->input_row().save_as_button(), Qt::LeftButton);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(errors[0].startsWith("Error: Cannot save file: ")) << errors[0].toStdString();
        EXPECT_FALSE(fs::exists(target));
        EXPECT_EQ(app->pre->toPlainText(), text);
        EXPECT_TRUE(app->has_unsaved_changes());
        EXPECT_EQ(app->input_path, loaded);
        EXPECT_EQ(label(), "kept.dovrel");
    }
    if (fs::exists(root / "locked")) fs::permissions(root / "locked", fs::perms::owner_all);

    // Save still goes to the loaded file, untouched by the failures.
    EXPECT_EQ(read_bytes(loaded), "TRACK a { C4:q }\n");
    QTest::mouseClick(app->input_row().save_button(), Qt::LeftButton);
    EXPECT_EQ(QByteArray::fromStdString(read_bytes(loaded)), text.toUtf8());
}

// Save replaces the score whole, as every output is replaced: the file keeps its permissions,
// a link to a score saves the score and stays a link, and nothing is left beside them.
TEST_F(EditorTest, SaveKeepsTheFilesPermissionsAndWritesThroughALink) {
    const fs::path real = root / "real.dovrel";
    const fs::path link = root / "link.dovrel";
    write_bytes(real, "TRACK a { C4:q }\n");
    fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_symlink(real, link);

    for (const fs::path& opened : {real, link}) {
        SCOPED_TRACE(opened.string());
        next_open = qpath(opened);
        answer = Choice::Discard;
        QTest::mouseClick(app->input_row().browse_button(), Qt::LeftButton);
        type("\nTRACK b { E4:q }");
        QTest::mouseClick(app->input_row().save_button(), Qt::LeftButton);
        EXPECT_TRUE(errors.empty());
        EXPECT_FALSE(app->has_unsaved_changes());
        EXPECT_EQ(QByteArray::fromStdString(read_bytes(real)), app->pre->toPlainText().toUtf8());
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(fs::status(real).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 2)
            << "no pending file left beside the score";
    }
}

TEST_F(EditorTest, UnsavedChangesAreAskedAboutBeforeBrowseReplacesThem) {
    const fs::path other = root / "other.dovrel";
    write_bytes(other, "TRACK other { G4:q }\n");
    const fs::path mine = root / "mine.dovrel";
    struct Case {
        Choice answer;
        bool save_dialog_cancelled;
        bool loads;
    };
    for (const Case c : {Case{Choice::Cancel, false, false}, Case{Choice::Discard, false, true},
                         Case{Choice::Save, false, true}, Case{Choice::Save, true, false}}) {
        SCOPED_TRACE(int(c.answer) * 10 + c.save_dialog_cancelled);
        if (!window) open_window();
        fs::remove(mine);
        questions = 0;
        type("TRACK typed { C4:q }");
        answer = c.answer;
        next_save = c.save_dialog_cancelled ? QString() : qpath(mine);
        next_open = qpath(other);
        QTest::mouseClick(app->input_row().browse_button(), Qt::LeftButton);
        EXPECT_EQ(questions, 1);
        if (c.loads) {
            EXPECT_EQ(app->pre->toPlainText(), "TRACK other { G4:q }\n");
            EXPECT_EQ(label(), "other.dovrel");
            EXPECT_FALSE(app->has_unsaved_changes());
        } else {
            EXPECT_EQ(app->pre->toPlainText(), "TRACK typed { C4:q }");
            EXPECT_EQ(label(), "No file selected");
            EXPECT_FALSE(app->input_path);
            EXPECT_TRUE(app->has_unsaved_changes());
        }
        EXPECT_EQ(fs::exists(mine), c.answer == Choice::Save && !c.save_dialog_cancelled);
        if (fs::exists(mine)) {
            EXPECT_EQ(read_bytes(mine), "TRACK typed { C4:q }");
        }
        delete window.data();
    }

    // Nothing typed since the load: no question.
    open_window();
    questions = 0;
    next_open = qpath(other);
    QTest::mouseClick(app->input_row().browse_button(), Qt::LeftButton);
    QTest::mouseClick(app->input_row().browse_button(), Qt::LeftButton);
    EXPECT_EQ(questions, 0);
}

TEST_F(EditorTest, UnsavedChangesAreAskedAboutOnClose) {
    const fs::path mine = root / "mine.dovrel";
    struct Case {
        Choice answer;
        bool closes;
    };
    for (const Case c :
         {Case{Choice::Cancel, false}, Case{Choice::Discard, true}, Case{Choice::Save, true}}) {
        SCOPED_TRACE(int(c.answer));
        if (!window) open_window();
        questions = 0;
        type("TRACK typed { C4:q }");
        next_save = qpath(mine);
        answer = c.answer;
        auto shared = app->shared;
        window->close();  // the close box
        EXPECT_EQ(questions, 1);
        EXPECT_EQ(shared->_closing.load(), c.closes);
        EXPECT_EQ(shared->_batch_stop.load(), c.closes);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(window.isNull(), c.closes);
        if (c.answer == Choice::Save) {
            EXPECT_EQ(read_bytes(mine), "TRACK typed { C4:q }");
        }
        if (!c.closes) {
            EXPECT_TRUE(window->isVisible());
            EXPECT_EQ(app->pre->toPlainText(), "TRACK typed { C4:q }");
            EXPECT_TRUE(app->has_unsaved_changes());
            delete window.data();
        }
    }

    // A One-Shot song counts as unsaved; a song shown by nothing but a load does not.
    open_window();
    questions = 0;
    answer = Choice::Cancel;
    QTest::mouseClick(app->_oneshot_btn, Qt::LeftButton);
    QTest::mouseClick(app->_oneshot_btn, Qt::LeftButton);  // an untouched song is replaced freely
    EXPECT_EQ(questions, 0);
    app->_on_exit();
    EXPECT_EQ(questions, 1);
    EXPECT_FALSE(app->shared->_closing.load());
    type("C4:q");
    QTest::mouseClick(app->_oneshot_btn, Qt::LeftButton);  // typed into: asked
    EXPECT_EQ(questions, 2);
}

TEST_F(EditorTest, ButtonsShowTheirShortcutsWhichWorkFromTheEditor) {
    struct Case {
        QPushButton* button;
        QString tip;
    };
    for (const Case& c : {
             Case{app->input_row().browse_button(), "Open a score (Ctrl+O)"},
             Case{app->input_row().save_button(), "Save (Ctrl+S)"},
             Case{app->input_row().save_as_button(), "Save As (Ctrl+Shift+S)"},
             Case{app->btn, "Synthesize (Ctrl+Return)"},
             Case{app->prev_btn, "Preview (Ctrl+P)"},
             Case{app->p_btn, "Play / Stop (Ctrl+Space)"},
             Case{app->controls().save_song_button(),
                  "Save the last rendered song as MP3, FLAC, Ogg or WAV (Ctrl+E)"},
         }) {
        EXPECT_EQ(c.button->toolTip(), c.tip);
    }
    // The labels stay as they are; the new buttons stand next to Browse.
    EXPECT_EQ(app->input_row().browse_button()->text(), "Browse...");
    EXPECT_EQ(app->input_row().save_button()->text(), "Save");
    EXPECT_EQ(app->input_row().save_as_button()->text(), "Save As...");
    EXPECT_EQ(app->input_row().save_button()->parentWidget(), app->input_row().browse_button()->parentWidget());

    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    app->pre->setFocus();
    type("TRACK a { C4:q }");
    next_save = qpath(root / "keys.dovrel");
    QTest::keyClick(app->pre, Qt::Key_S, Qt::ControlModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return save_dialogs == 1; }, 60000));
    EXPECT_EQ(read_bytes(root / "keys.dovrel"), "TRACK a { C4:q }");
    QTest::keyClick(app->pre, Qt::Key_O, Qt::ControlModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return open_dialogs == 1; }, 60000));
    // Play / Stop keeps its keys while its text changes; a disabled button's keys do nothing.
    int play_clicks = 0;
    // Counted instead of played: nothing here needs an audio device.
    QObject::disconnect(app->p_btn, &QPushButton::clicked, nullptr, nullptr);
    QObject::connect(app->p_btn, &QPushButton::clicked, [&] { ++play_clicks; });
    app->p_btn->setText("Stop");
    app->p_btn->setText("Play Audio");
    QTest::keyClick(app->pre, Qt::Key_Space, Qt::ControlModifier);
    EXPECT_EQ(play_clicks, 0);  // still disabled: nothing to play yet
    app->p_btn->setEnabled(true);
    QTest::keyClick(app->pre, Qt::Key_Space, Qt::ControlModifier);
    EXPECT_EQ(play_clicks, 1);
    EXPECT_EQ(app->pre->toPlainText(), "TRACK a { C4:q }");  // the keys typed nothing

    // Ctrl+L switches Live on and off; Ctrl+E does nothing while no song is rendered.
    EXPECT_FALSE(app->controls().live_box()->isChecked());
    QTest::keyClick(app->pre, Qt::Key_L, Qt::ControlModifier);
    EXPECT_TRUE(app->controls().live_box()->isChecked());
    QTest::keyClick(app->pre, Qt::Key_L, Qt::ControlModifier);
    EXPECT_FALSE(app->controls().live_box()->isChecked());
    QTest::keyClick(app->pre, Qt::Key_E, Qt::ControlModifier);
    EXPECT_EQ(save_dialogs, 1);
    EXPECT_EQ(app->pre->toPlainText(), "TRACK a { C4:q }");
}

// Sends a drag over `target` and drops it there; returns whether the drop was taken.
bool drag_and_drop(QWidget* target, QMimeData* mime) {
    const QPoint pos = target->rect().center();
    QDragEnterEvent enter(pos, Qt::CopyAction | Qt::MoveAction, mime, Qt::LeftButton,
                          Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    if (!enter.isAccepted()) return false;
    QDragMoveEvent move(pos, Qt::CopyAction | Qt::MoveAction, mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &move);
    QDropEvent drop(QPointF(pos), Qt::CopyAction | Qt::MoveAction, mime, Qt::LeftButton,
                    Qt::NoModifier);
    QCoreApplication::sendEvent(target, &drop);
    QCoreApplication::processEvents();
    return drop.isAccepted();
}

QMimeData* urls(const std::vector<fs::path>& files) {
    auto* mime = new QMimeData;
    QList<QUrl> list;
    for (const fs::path& f : files) list << QUrl::fromLocalFile(qpath(f));
    mime->setUrls(list);
    return mime;
}

TEST_F(EditorTest, ADroppedScoreLoadsAsBrowseLoadsIt) {
    const fs::path a = root / "drop one.dovrel";
    const fs::path b = root / "DROP TWO.DOVREL";
    write_bytes(a, "BPM 80\r\nTRACK one {\r\n C4:q\r\n}\r\n");
    write_bytes(b, "TRACK two { D4:q }\n");
    const fs::path notes = root / "notes.txt";
    write_bytes(notes, "not a score");

    struct Case {
        const char* where;
        QWidget* target;
        fs::path file;
        QString label;
    };
    for (const Case& c : {Case{"window", window.data(), a, "drop one.dovrel"},
                          Case{"editor", app->pre->viewport(), b, "DROP TWO.DOVREL"},
                          Case{"window again", window.data(), a, "drop one.dovrel"}}) {
        SCOPED_TRACE(c.where);
        std::unique_ptr<QMimeData> mime(urls({notes, c.file}));
        EXPECT_TRUE(drag_and_drop(c.target, mime.get()));
        EXPECT_EQ(label(), c.label);
        EXPECT_EQ(app->input_path, c.file);
        EXPECT_EQ(app->pre->toPlainText().toUtf8(),
                  QByteArray::fromStdString(read_bytes(c.file)).replace("\r\n", "\n"));
        EXPECT_FALSE(app->has_unsaved_changes());
        EXPECT_EQ(open_dialogs, 0);
    }

    // An MP3 is taken too (it may carry its score); anything else is no file drop.
    std::unique_ptr<QMimeData> mp3(urls({root / "song.mp3"}));
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, mp3.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &enter);
    EXPECT_TRUE(enter.isAccepted());
    std::unique_ptr<QMimeData> txt(urls({notes}));
    EXPECT_FALSE(drag_and_drop(window, txt.get()));
    EXPECT_EQ(label(), "drop one.dovrel");

    // Plain text dropped on the editor is still the editor's own drop: it goes into the text.
    app->pre->clear();
    QMimeData words;
    words.setText("C4:q");
    EXPECT_TRUE(drag_and_drop(app->pre->viewport(), &words));
    EXPECT_EQ(app->pre->toPlainText(), "C4:q");
    EXPECT_EQ(label(), "drop one.dovrel");

    // Over typed text the drop asks first; Cancel keeps the text.
    answer = Choice::Cancel;
    std::unique_ptr<QMimeData> again(urls({b}));
    type(" D4:q");
    EXPECT_TRUE(drag_and_drop(app->pre->viewport(), again.get()));
    EXPECT_EQ(questions, 1);
    EXPECT_EQ(app->pre->toPlainText(), "C4:q D4:q");
    EXPECT_EQ(label(), "drop one.dovrel");

    // While a batch runs a dropped file is refused, as Browse is, and the editor takes no path.
    std::atomic<bool> batch_may_end{false};
    app->_batch_thread = BackgroundThread::start([&] {
        while (!batch_may_end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    for (QWidget* target : {static_cast<QWidget*>(window.data()), app->pre->viewport()})
        EXPECT_FALSE(drag_and_drop(target, again.get()));
    batch_may_end = true;
    EXPECT_EQ(app->pre->toPlainText(), "C4:q D4:q");
    EXPECT_EQ(questions, 1);
    EXPECT_EQ(label(), "drop one.dovrel");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app->_is_batch_running(); }, 60000));
}

}  // namespace
}  // namespace dovrel
