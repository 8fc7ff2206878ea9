// The website dialogs of a new routing rule offscreen: the typed text stays in the dialog with the
// reason under it until the check lets it through; Cancel ends the dialog while a check runs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <memory>

#include "base/async/shared.h"
#include "components/overlay_host.h"
#include "pages/routing_rules/routing_domain_dialogs.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn {
namespace {

using test::drainEvents;
using test::spinUntil;

using Verdict = std::optional<std::string>;

// The texts handed to the check, each answered by the test through its verdict.
struct Checks {
  std::vector<std::string> texts;
  std::vector<Shared<Verdict>> verdicts;

  RoutingDomainCheck check() {
    return [this](std::string text) {
      texts.push_back(std::move(text));
      verdicts.emplace_back();
      return verdicts.back().task();
    };
  }
};

class RoutingDomainDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window.resize(900, 700);
    new OverlayHost(&window, &clock, theme);
    window.show();
    QApplication::setActiveWindow(&window);
    drainEvents();
  }

  // Opens a dialog; its answer arrives in `result`.
  void open(QCoro::Task<Verdict> dialog) {
    driving = std::make_unique<QCoro::Task<void>>(completeShared(std::move(dialog), result));
    drainEvents();
  }
  template <typename T = QWidget>
  T* find(const QString& key) const {
    return window.findChild<T*>(key);
  }
  bool dialogOpen() const { return find("routing-domain-dialog") != nullptr; }
  // Answers the last check and waits until the dialog took the answer.
  void answer(Verdict verdict) {
    ASSERT_FALSE(checks.verdicts.empty());
    checks.verdicts.back().setValue(std::move(verdict));
    ASSERT_TRUE(spinUntil([&] {
      auto* button = find<QPushButton>("routing-domain-continue");
      if (!button) button = find<QPushButton>("routing-domain-save");
      return !button || button->isEnabled() || result.isDone();
    }));
    drainEvents();
  }
  void type(const QString& key, const QString& text) {
    auto* field = find<QLineEdit>(key);
    ASSERT_TRUE(field);
    field->selectAll();
    QTest::keyClicks(field, text);
  }
  // The message under the field: shown, and the dialog tall enough for all of its lines.
  void expectMessage(const QString& key, const QString& text) {
    auto* label = find<QLabel>(key);
    ASSERT_TRUE(label);
    EXPECT_TRUE(label->isVisible());
    EXPECT_EQ(label->text(), text);
    QWidget* dialog = find("routing-domain-dialog");
    const QRect inDialog(label->mapTo(dialog, QPoint(0, 0)), label->size());
    EXPECT_TRUE(dialog->rect().contains(inDialog));
    EXPECT_GE(label->height(), label->heightForWidth(label->width())) << "the message is cut";
  }

  QWidget window;
  test::VirtualClock clock;
  HalvynTheme theme = buildHalvynTheme(Brightness::light, kDefaultAccent);
  Checks checks;
  Shared<Verdict> result;
  std::unique_ptr<QCoro::Task<void>> driving;
};

TEST_F(RoutingDomainDialogTest, ARefusedTextStaysWithItsReasonUntilItIsCorrected) {
  open(askRoutingDomainDialog(&window, "en", RoutingAction::proxy, checks.check()));
  ASSERT_TRUE(dialogOpen());
  auto* field = find<QLineEdit>("routing-domain-input");
  auto* proceed = find<QPushButton>("routing-domain-continue");
  ASSERT_TRUE(field && proceed);
  EXPECT_FALSE(find<QLabel>("routing-domain-input-error")->isVisible());

  type("routing-domain-input", "not a domain");
  QTest::mouseClick(proceed, Qt::LeftButton);
  drainEvents();
  EXPECT_EQ(checks.texts, std::vector<std::string>{"not a domain"});
  // While the check runs the text stays and Continue waits.
  EXPECT_FALSE(proceed->isEnabled());
  EXPECT_TRUE(field->isReadOnly());
  QTest::mouseClick(proceed, Qt::LeftButton);
  EXPECT_EQ(checks.texts.size(), 1u);

  const QString reason = "This is not a valid domain. Enter one like example.com";
  answer(reason.toStdString());
  ASSERT_TRUE(dialogOpen());
  EXPECT_FALSE(result.isDone());
  EXPECT_EQ(field->text(), "not a domain");
  EXPECT_FALSE(field->isReadOnly());
  EXPECT_TRUE(proceed->isEnabled());
  EXPECT_EQ(QApplication::focusWidget(), field);
  expectMessage("routing-domain-input-error", reason);

  // Editing the text takes the reason away.
  QTest::keyClick(field, Qt::Key_Backspace);
  EXPECT_FALSE(find<QLabel>("routing-domain-input-error")->isVisible());

  // A long reason (a failure's own text) wraps inside the dialog.
  type("routing-domain-input", " https://Example.com/a ");
  QTest::keyClick(field, Qt::Key_Return);
  const QString failure =
      "The domain could not be checked: the service answered with an error that is long "
      "enough to need a second and a third line under the field";
  answer(failure.toStdString());
  expectMessage("routing-domain-input-error", failure);

  // Enter sends the text again; let through, the dialog closes with it as typed.
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(checks.texts.back(), " https://Example.com/a ");
  answer(std::nullopt);
  ASSERT_TRUE(spinUntil([&] { return result.isDone(); }));
  EXPECT_EQ(test::runTask(result.task()), Verdict(" https://Example.com/a "));
  drainEvents();
  EXPECT_FALSE(dialogOpen());
}

TEST_F(RoutingDomainDialogTest, CancelDuringACheckClosesWithNothing) {
  for (const bool escape : {false, true}) {
    SCOPED_TRACE(escape ? "Escape" : "Cancel");
    result = Shared<Verdict>();
    open(askRoutingDomainDialog(&window, "en", RoutingAction::direct, checks.check()));
    type("routing-domain-input", "example.org");
    QTest::mouseClick(find<QPushButton>("routing-domain-continue"), Qt::LeftButton);
    drainEvents();
    if (escape) {
      QTest::keyClick(find<QLineEdit>("routing-domain-input"), Qt::Key_Escape);
    } else {
      QTest::mouseClick(find<QPushButton>("routing-domain-cancel"), Qt::LeftButton);
    }
    ASSERT_TRUE(spinUntil([&] { return result.isDone(); }));
    EXPECT_EQ(test::runTask(result.task()), std::nullopt);
    // The check's late answer finds no dialog.
    answer(std::nullopt);
    EXPECT_FALSE(dialogOpen());
  }
}

TEST_F(RoutingDomainDialogTest, TheConfirmationChecksItsEditedDomainAndGivesItTrimmed) {
  open(confirmRoutingDomainDialog(&window, "zh", "example.com", checks.check()));
  auto* field = find<QLineEdit>("routing-confirmed-domain");
  ASSERT_TRUE(field);
  EXPECT_EQ(field->text(), "example.com");
  type("routing-confirmed-domain", "bad..example");
  QTest::mouseClick(find<QPushButton>("routing-domain-save"), Qt::LeftButton);
  answer(std::string("这不是有效的域名，请输入类似 example.com 的域名"));
  expectMessage("routing-confirmed-domain-error",
                QString::fromUtf8("这不是有效的域名，请输入类似 example.com 的域名"));
  EXPECT_EQ(field->text(), "bad..example");

  type("routing-confirmed-domain", " shop.example ");
  QTest::mouseClick(find<QPushButton>("routing-domain-save"), Qt::LeftButton);
  answer(std::nullopt);
  ASSERT_TRUE(spinUntil([&] { return result.isDone(); }));
  EXPECT_EQ(test::runTask(result.task()), Verdict("shop.example"));
}

}  // namespace
}  // namespace halvyn
