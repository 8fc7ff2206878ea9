/*
 * Builds the two subscription banners directly from a language, an access state and callbacks,
 * then checks what they show and how they lay themselves out. The small helpers supply a cached
 * theme and a minimal state, and tests needing more fields set them on the state before handing it
 * over. Texts are compared with the app's own translation and notice functions or with literal
 * strings, and buttons are found by object name or through the banner's accessors. Layout checks
 * resize a shown banner and drain the event queue before reading geometry.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "components/subscription_banners.h"
#include "components/texts/subscription_texts.h"
#include "l10n/translations.h"
#include "support/markup_checks.h"
#include "support/test_support.h"

namespace halvyn::test {
namespace {

// Each theme is built once, on first use, and lives until the program ends, so the returned
// reference stays valid for a banner however long it exists.
const HalvynTheme& theme(Brightness brightness = Brightness::light) {
  static const HalvynTheme light = buildHalvynTheme(Brightness::light, kDefaultAccent);
  static const HalvynTheme dark = buildHalvynTheme(Brightness::dark, kDefaultAccent);
  return brightness == Brightness::dark ? dark : light;
}

// Fills only the kind and the queued plan's name; the remaining fields keep their defaults, which
// is why a quota state made here has no traffic total.
SubscriptionAccessState state(SubscriptionAccessKind kind, std::string queued = "") {
  SubscriptionAccessState s;
  s.kind = kind;
  s.queuedPlanName = std::move(queued);
  return s;
}

TEST(SubscriptionAccessBanner, ShownOnlyForBlockedKinds) {
  const std::pair<SubscriptionAccessKind, bool> cases[] = {
      {SubscriptionAccessKind::unknown, false},      {SubscriptionAccessKind::available, false},
      {SubscriptionAccessKind::quotaExceeded, true}, {SubscriptionAccessKind::expired, true},
      {SubscriptionAccessKind::inactive, true},      {SubscriptionAccessKind::serverBlocked, true},
  };
  for (const auto& [kind, shown] : cases) {
    // The callback is null here, yet the purchase button must still exist for blocked kinds: its
    // presence follows the kind alone.
    SubscriptionAccessBanner banner({"en", state(kind), nullptr}, theme());
    EXPECT_EQ(banner.shown(), shown) << toString(kind);
    EXPECT_EQ(banner.findChild<QPushButton*>("subscription-access-purchase") != nullptr, shown);
    if (!shown) {
      // A maximum size of zero keeps an unshown banner from taking room in the layout around it.
      EXPECT_EQ(banner.maximumSize(), QSize(0, 0));
    }
  }
}

TEST(SubscriptionAccessBanner, TextsButtonAndAccent) {
  int opened = 0;
  auto quota = state(SubscriptionAccessKind::quotaExceeded);
  SubscriptionAccessBanner banner({"zh", quota, [&] { ++opened; }}, theme(Brightness::dark));
  EXPECT_EQ(banner.objectName(), "subscription-access-banner");
  EXPECT_EQ(banner.titleLabel()->text().toStdString(), t("zh", "Traffic quota exhausted title"));
  EXPECT_EQ(banner.detailLabel(), nullptr);  // no total, no detail
  EXPECT_EQ(banner.accentColor(), QColor::fromRgba(0xFFFF8C86));
  EXPECT_EQ(banner.actionButton()->text().toStdString(), t("zh", "Purchase a plan now"));
  banner.resize(900, 200);
  banner.show();
  QTest::mouseClick(banner.actionButton(), Qt::LeftButton);
  EXPECT_EQ(opened, 1);

  // A queued plan name changes the button from purchasing to viewing the queued plans and supplies
  // the detail line.
  auto queued = state(SubscriptionAccessKind::inactive, "Pro");
  SubscriptionAccessBanner withQueue({"en", queued, nullptr}, theme());
  EXPECT_EQ(withQueue.accentColor(), QColor::fromRgba(0xFFB42318));
  EXPECT_EQ(withQueue.actionButton()->text(), "View queued plans");
  ASSERT_NE(withQueue.detailLabel(), nullptr);
  EXPECT_EQ(withQueue.detailLabel()->text().toStdString(), queuedSubscriptionNotice("en", queued));
}

// The access message and the queued plan's name come from the backend: drawn as written.
TEST(SubscriptionBanners, OutsideTextsAreDrawnAsWritten) {
  auto blocked = state(SubscriptionAccessKind::serverBlocked, markupText("queued"));
  blocked.accessMessage = markupText("message");
  SubscriptionAccessBanner access({"en", blocked, [] {}}, theme());
  auto inactive = state(SubscriptionAccessKind::inactive, markupText("queued"));
  SubscriptionAccessBanner queuedAccess({"en", inactive, [] {}}, theme());
  auto available = state(SubscriptionAccessKind::available, markupText("queued"));
  available.queuedPlanStartAt = "2026-06-01 00:00:00";
  QueuedSubscriptionNoticeBanner notice({"en", available, false, [] {}, [] {}}, theme());
  expectDrawnAsWritten(&access, {"message"});
  expectDrawnAsWritten(&queuedAccess, {"queued"});
  expectDrawnAsWritten(&notice, {"queued"});
}

TEST(SubscriptionAccessBanner, RowFrom680InnerPixels) {
  SubscriptionAccessBanner banner({"en", state(SubscriptionAccessKind::expired), [] {}}, theme());
  banner.show();
  // The limit applies to the width inside the banner's 32 pixels of horizontal padding: 712
  // outside leaves 680 and gives a row, 711 leaves 679 and stacks.
  banner.resize(680 + 32, 200);
  drainEvents();
  EXPECT_TRUE(banner.inRow());
  banner.resize(679 + 32, 200);
  drainEvents();
  EXPECT_FALSE(banner.inRow());
  // Under the message, the button spans the banner.
  EXPECT_EQ(banner.actionButton()->width(), 679);
}

TEST(QueuedNoticeBanner, ActionsAndRowFrom760) {
  int opened = 0, closed = 0;
  QueuedSubscriptionNoticeBanner banner({"es", state(SubscriptionAccessKind::available, "Pro"),
                                         true, [&] { ++opened; }, [&] { ++closed; }},
                                        theme());
  banner.show();
  EXPECT_EQ(banner.noticeLabel()->text().toStdString(),
            queuedSubscriptionNotice("es", state(SubscriptionAccessKind::available, "Pro"), true));
  auto* dismiss = banner.findChild<QPushButton*>("dismiss-queued-plan-notice");
  ASSERT_NE(dismiss, nullptr);
  EXPECT_EQ(dismiss->text(), "Cerrar aviso");
  QTest::mouseClick(dismiss, Qt::LeftButton);
  QTest::mouseClick(banner.findChild<QPushButton*>("queued-plan-notice-open"), Qt::LeftButton);
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(opened, 1);
  // Unlike the access banner's limit, this one is measured on the whole width, so no padding is
  // added.
  banner.resize(760, 120);
  drainEvents();
  EXPECT_TRUE(banner.inRow());
  banner.resize(759, 120);
  drainEvents();
  EXPECT_FALSE(banner.inRow());

  // A null open callback removes the open button altogether, and the dismiss button stays.
  QueuedSubscriptionNoticeBanner closeOnly(
      {"en", state(SubscriptionAccessKind::available, "Pro"), false, nullptr, [] {}}, theme());
  EXPECT_EQ(closeOnly.findChild<QPushButton*>("queued-plan-notice-open"), nullptr);
  EXPECT_NE(closeOnly.findChild<QPushButton*>("dismiss-queued-plan-notice"), nullptr);
}

// The notice's two actions wrap, 8 apart, where the banner is too narrow for them side by side:
// both stay whole inside the banner, and side by side again once there is room.
TEST(QueuedNoticeBanner, ActionsWrapInsideANarrowBanner) {
  for (const char* language : {"es", "pt", "en"}) {
    SCOPED_TRACE(language);
    QueuedSubscriptionNoticeBanner banner(
        {language, state(SubscriptionAccessKind::available, "Pro"), true, [] {}, [] {}}, theme());
    auto* open = banner.findChild<QPushButton*>("queued-plan-notice-open");
    auto* dismiss = banner.findChild<QPushButton*>("dismiss-queued-plan-notice");
    banner.resize(700, 200);
    banner.show();
    drainEvents();
    // The narrowest width that holds both buttons at their preferred sizes with the gap of 8; one
    // pixel less must wrap, while 40 more leaves room to spare.
    const int both = open->sizeHint().width() + 8 + dismiss->sizeHint().width();
    for (const int width : {both - 1, both + 40}) {
      banner.resize(width, banner.heightForWidth(width));
      banner.show();
      drainEvents();
      // The height is asked for again once the first resize has been laid out, since wrapping
      // changes how tall the banner must be.
      banner.resize(width, banner.heightForWidth(width));
      drainEvents();
      // Positions are mapped into the banner's coordinates because a button's own geometry is
      // relative to its direct parent.
      const QRect a(open->mapTo(&banner, QPoint(0, 0)), open->size());
      const QRect b(dismiss->mapTo(&banner, QPoint(0, 0)), dismiss->size());
      EXPECT_TRUE(banner.rect().contains(a)) << width;
      EXPECT_TRUE(banner.rect().contains(b)) << width;
      EXPECT_FALSE(a.intersects(b)) << width;
      EXPECT_GE(open->width(), open->sizeHint().width());
      // Centres may differ by a pixel through rounding. The comparison works both ways: level when
      // wide, not level when narrow.
      EXPECT_EQ(std::abs(a.center().y() - b.center().y()) <= 1, width > both) << width;
      // QRect's bottom is the last row inside it, hence the extra 1: a button at top 50 and 30
      // high has bottom 79, so the next starts at 88.
      if (width < both) EXPECT_EQ(b.top(), a.bottom() + 1 + 8);
    }
  }
}

}  // namespace
}  // namespace halvyn::test
