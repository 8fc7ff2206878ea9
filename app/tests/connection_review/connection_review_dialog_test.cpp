// The connection review dialog on a window's overlay: what it sends, when it can be sent, and how
// it ends.
#include "pages/connection_review/connection_review_dialog.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTest>
#include <QTextDocument>
#include <map>

#include "components/overlay_host.h"
#include "support/keyed_widgets.h"
#include "support/layout_checks.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn::test {
namespace {

ConnectionReviewSession tokyo(Millis duration = Millis(25 * 60'000)) {
  return {"Tokyo 01", duration, ProxyMode::rule, ProtocolScene::automatic};
}

// The submit as the shell passes it: each call is recorded and waits for the test's answer.
struct ScriptedSubmit {
  std::vector<ClientFeedbackSubmission> sent;
  std::vector<Shared<void>> answers;

  ConnectionReviewDialog::Submit callback() {
    return [this](ClientFeedbackSubmission submission) {
      sent.push_back(std::move(submission));
      answers.emplace_back();
      return waitFor(answers.back());
    };
  }
  static QCoro::Task<void> waitFor(Shared<void> answer) { co_await answer; }
};

class ConnectionReviewDialogTest : public ::testing::Test {
 protected:
  ConnectionReviewDialogTest() {
    applyHalvynTheme(&root, theme);
    root.resize(1100, 820);
    new OverlayHost(&root, &clock, theme);
    root.show();
  }
  void open(ConnectionReviewSession session = tokyo()) {
    auto showing =
        showConnectionReviewDialog(&root, "en", std::move(session), submit.callback(), theme);
    tasks.start(trackClosed(std::move(showing), &closed), "review");
    drainEvents();
  }
  // A dialog left open goes with the window; its wait ends before the test does.
  void TearDown() override {
    for (auto* sheet : root.findChildren<ModalSheet*>()) sheet->close();
    runTask(tasks.idle());
  }
  static QCoro::Task<void> trackClosed(QCoro::Task<void> showing, bool* closed) {
    co_await std::move(showing);
    *closed = true;
  }
  ConnectionReviewDialog* dialog() {
    return keyed<ConnectionReviewDialog>(&root, "connection-review-dialog");
  }
  void click(const QString& key) {
    QTest::mouseClick(keyed<QAbstractButton>(&root, key.toUtf8().constData()), Qt::LeftButton);
    drainEvents();
  }
  bool enabled(const char* key) { return keyed<QWidget>(&root, key)->isEnabled(); }

  VirtualClock clock;
  HalvynTheme theme = buildHalvynTheme(Brightness::light, kDefaultAccent);
  QWidget root;
  TaskTracker tasks;
  ScriptedSubmit submit;
  bool closed = false;
};

TEST_F(ConnectionReviewDialogTest, SendsTheLastStarTheReasonsInTickingOrderAndTheTrimmedComment) {
  open();
  EXPECT_FALSE(enabled("connection-review-submit"));
  EXPECT_EQ(keyed<QLabel>(&root, "connection-review-rating-line")->text(), "Choose a rating");

  click("connection-review-star-3");
  click("connection-review-star-1");
  EXPECT_EQ(dialog()->rating(), 1);
  EXPECT_EQ(keyed<QLabel>(&root, "connection-review-rating-line")->text(), "1 stars selected");
  click("connection-review-reason-stability");
  click("connection-review-reason-connection_speed");
  click("connection-review-reason-node_quality");
  click("connection-review-reason-stability");  // unticked,
  click("connection-review-reason-stability");  // and ticked again: it moves to the end
  keyed<QPlainTextEdit>(&root, "connection-review-comment")->setPlainText("   ");
  ASSERT_TRUE(enabled("connection-review-submit"));
  click("connection-review-submit");

  ASSERT_EQ(submit.sent.size(), 1u);
  EXPECT_EQ(submit.sent[0].rating, 1);
  EXPECT_EQ(submit.sent[0].reasons,
            (std::vector<std::string>{"connection_speed", "node_quality", "stability"}));
  EXPECT_EQ(submit.sent[0].comment, "");
  EXPECT_EQ(submit.sent[0].session, tokyo());

  // While it is sent nothing can be pressed, nor sent twice; accepted, the dialog closes.
  for (const char* key : {"connection-review-close", "connection-review-later",
                          "connection-review-submit", "connection-review-star-5",
                          "connection-review-reason-stability", "connection-review-comment"}) {
    EXPECT_FALSE(enabled(key)) << key;
  }
  submit.answers[0].setValue();
  ASSERT_TRUE(spinUntil([&] { return closed; }));
  EXPECT_EQ(submit.sent.size(), 1u);
}

TEST_F(ConnectionReviewDialogTest, AFailureKeepsTheAnswerAndShowsWhyThenASecondSubmitCloses) {
  open();
  click("connection-review-star-4");
  click("connection-review-reason-node_quality");
  keyed<QPlainTextEdit>(&root, "connection-review-comment")->setPlainText(" slow at night ");
  click("connection-review-submit");
  submit.answers[0].setError(std::make_exception_ptr(std::runtime_error("Request timed out")));
  ASSERT_TRUE(spinUntil([&] { return enabled("connection-review-submit"); }));

  EXPECT_FALSE(closed);
  EXPECT_EQ(keyed<QLabel>(&root, "connection-review-error")->text(),
            "Feedback submission failed: Request timed out");
  EXPECT_EQ(dialog()->rating(), 4);
  EXPECT_EQ(dialog()->submission().comment, "slow at night");
  EXPECT_TRUE(enabled("connection-review-later"));

  click("connection-review-submit");
  ASSERT_EQ(submit.sent.size(), 2u);
  EXPECT_EQ(submit.sent[1].reasons, std::vector<std::string>{"node_quality"});
  submit.answers[1].setValue();
  ASSERT_TRUE(spinUntil([&] { return closed; }));
}

TEST_F(ConnectionReviewDialogTest, AClickBesideTheCardDoesNotCloseItButNotNowDoesWithoutSending) {
  open();
  auto* sheet = root.findChild<ModalSheet*>();
  ASSERT_TRUE(sheet);
  QTest::mouseClick(sheet, Qt::LeftButton, {}, QPoint(4, 4));
  drainEvents();
  EXPECT_FALSE(closed);
  click("connection-review-later");
  ASSERT_TRUE(spinUntil([&] { return closed; }));
  EXPECT_TRUE(submit.sent.empty());
}

// At the limit a new character is refused wherever the caret stands, and nothing typed before is
// dropped; a paste keeps only what fits.
TEST_F(ConnectionReviewDialogTest, TheCommentStopsAtAThousandCharacters) {
  open();
  auto* comment = keyed<QPlainTextEdit>(&root, "connection-review-comment");
  const QString full = QString(999, u'a') + u'z';
  comment->setPlainText(full);
  comment->setFocus();
  comment->moveCursor(QTextCursor::End);
  QTest::keyClicks(comment, "bc");
  EXPECT_EQ(comment->toPlainText(), full);
  // In the middle: the last character typed before stays.
  QTextCursor middle = comment->textCursor();
  middle.setPosition(10);
  comment->setTextCursor(middle);
  QTest::keyClicks(comment, "x");
  EXPECT_EQ(comment->toPlainText(), full);
  EXPECT_EQ(comment->textCursor().position(), 10);
  // A paste of five where three fit: its first three go in where the caret stands.
  comment->setPlainText(QString(997, u'a'));
  QTextCursor start = comment->textCursor();
  start.setPosition(0);
  comment->setTextCursor(start);
  comment->insertPlainText("12345");
  EXPECT_EQ(comment->toPlainText(), "123" + QString(997, u'a'));
  // A character of two halves that does not fit goes whole, typed or pasted.
  const QString face = QString::fromUtf8("\xF0\x9F\x98\x80");
  comment->setPlainText(QString(999, u'a'));
  comment->moveCursor(QTextCursor::End);
  comment->insertPlainText(face);
  EXPECT_EQ(comment->toPlainText(), QString(999, u'a'));
  QGuiApplication::clipboard()->setText(QString(999, u'b') + face);
  comment->clear();
  comment->setFocus();
  QTest::keyClick(comment, Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(comment->toPlainText(), QString(999, u'b'));
}

// A large paste is cut to what fits before it goes in: the box never takes the whole of it (laying
// out hundreds of thousands of characters held the window up).
TEST_F(ConnectionReviewDialogTest, ALargePasteIsCutBeforeItGoesIn) {
  open();
  auto* comment = keyed<QPlainTextEdit>(&root, "connection-review-comment");
  comment->setPlainText("ok ");
  comment->moveCursor(QTextCursor::End);
  int largestEdit = 0;
  QObject::connect(
      comment->document(), &QTextDocument::contentsChange,
      [&largestEdit](int, int, int added) { largestEdit = std::max(largestEdit, added); });
  QGuiApplication::clipboard()->setText(QString(200'000, u'x'));
  comment->setFocus();
  QTest::keyClick(comment, Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(comment->toPlainText(), "ok " + QString(997, u'x'));
  EXPECT_LE(largestEdit, 997);
}

// The reasons' chips wrap, centred, inside the dialog where their labels (longer in Spanish and
// Portuguese) do not fit one line: none overlaps another or leaves the dialog, and each line
// stands in the middle of the row, at 1,100 and 660 wide.
TEST_F(ConnectionReviewDialogTest, TheReasonChipsWrapCentredInsideTheDialog) {
  for (const int width : {1100, 660}) {
    for (const char* language : {"es", "pt", "en"}) {
      SCOPED_TRACE(std::to_string(width) + " " + language);
      root.resize(width, 820);
      auto showing = showConnectionReviewDialog(&root, language, tokyo(), submit.callback(), theme);
      tasks.start(std::move(showing), "review");
      drainEvents();
      QWidget* row = keyed(&root, "connection-review-reasons");
      std::vector<QWidget*> chips;
      for (auto* chip : row->findChildren<QAbstractButton*>()) chips.push_back(chip);
      ASSERT_EQ(chips.size(), 4u);
      expectApartAndInside(chips, dialog(), dialog()->rect());
      // Each line of chips is centred in the row.
      std::map<int, std::pair<int, int>> lines;
      for (QWidget* chip : chips) {
        auto [it, added] = lines.try_emplace(chip->y(), chip->x(), chip->x() + chip->width());
        it->second.first = std::min(it->second.first, chip->x());
        it->second.second = std::max(it->second.second, chip->x() + chip->width());
      }
      for (const auto& [y, span] : lines) {
        EXPECT_LE(std::abs(span.first - (row->width() - span.second)), 1) << y;
      }
      for (auto* sheet : root.findChildren<ModalSheet*>()) sheet->close();
      runTask(tasks.idle());
    }
  }
}

TEST(ConnectionReviewSummaryTest, WholeMinutesAtLeastOne) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {30, "1"}, {119, "1"}, {120, "2"}, {3'599, "59"}, {0, "1"}};
  for (const auto& [seconds, minutes] : cases) {
    EXPECT_EQ(connectionReviewSummary("en", tokyo(Millis(seconds * 1000))),
              "Disconnected normally · Tokyo 01 · " + minutes + " min")
        << seconds;
  }
}

// Pictures of the dialog in both themes, two languages and two widths, for a look by eye.
// Written only when HALVYN_SHOTS_DIR names a folder.
TEST(ConnectionReviewShots, BothThemesTwoLanguagesTwoWidths) {
  const QString folder = qEnvironmentVariable("HALVYN_SHOTS_DIR");
  if (folder.isEmpty()) GTEST_SKIP() << "HALVYN_SHOTS_DIR is not set";
  QDir().mkpath(folder);
  VirtualClock clock;
  for (Brightness brightness : {Brightness::light, Brightness::dark}) {
    for (const char* language : {"en", "zh"}) {
      for (int width : {1100, 660}) {
        const HalvynTheme theme = buildHalvynTheme(brightness, kDefaultAccent);
        QWidget root;
        root.setObjectName("appFrame");
        root.setAutoFillBackground(true);
        applyHalvynTheme(&root, theme);
        root.resize(width, 760);
        new OverlayHost(&root, &clock, theme);
        root.show();
        TaskTracker tasks;
        ScriptedSubmit submit;
        tasks.start(showConnectionReviewDialog(&root, language, tokyo(), submit.callback(), theme),
                    "review");
        drainEvents();
        auto* dialog = root.findChild<ConnectionReviewDialog*>();
        ASSERT_TRUE(dialog);
        QTest::mouseClick(dialog->findChild<QAbstractButton*>("connection-review-star-4"),
                          Qt::LeftButton);
        QTest::mouseClick(dialog->findChild<QAbstractButton*>("connection-review-reason-stability"),
                          Qt::LeftButton);
        drainEvents();
        const QString name =
            QStringLiteral("%1/review_%2_%3_%4.png")
                .arg(folder, brightness == Brightness::dark ? "dark" : "light", language)
                .arg(width);
        EXPECT_TRUE(root.grab().save(name));
        for (auto* sheet : root.findChildren<ModalSheet*>()) sheet->close();
        runTask(tasks.idle());
      }
    }
  }
}

}  // namespace
}  // namespace halvyn::test
