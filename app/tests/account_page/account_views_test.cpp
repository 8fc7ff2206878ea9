#include <gtest/gtest.h>
#include <qrencode.h>

#include <QDateTime>
#include <QFontInfo>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <memory>

#include "components/component_style.h"
#include "components/mono_figures.h"
#include "components/mono_toast.h"
#include "components/notifications_panel.h"
#include "components/overlay_host.h"
#include "components/qr_code.h"
#include "components/rebuild_focus.h"
#include "pages/account/account_page.h"
#include "pages/account/share_link_dialogs.h"
#include "pages/account/share_link_menu.h"
#include "pages/account/shared_links_panel.h"
#include "pages/sign_in/device_limit_dialog.h"
#include "share_link_editor_request.h"
#include "support/keyed_widgets.h"
#include "support/layout_checks.h"
#include "support/markup_checks.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"
#include "theme/halvyn_theme.h"

namespace halvyn::test {
namespace {

const std::string kMarkup = "<b>x</b><img src=\"http://x.test/a.png\">";

QCoro::Task<void> done() { co_return; }

QCoro::Task<std::optional<MessagesInfo>> answerOf(Shared<std::optional<MessagesInfo>> answer) {
  co_return co_await answer;
}

// A window with the app's overlay, for the account's views and dialogs.
class AccountViewsTest : public ::testing::Test {
 protected:
  AccountViewsTest() {
    applyHalvynTheme(&root, theme);
    root.resize(1100, 820);
    overlay = new OverlayHost(&root, &clock, theme);
    root.show();
  }
  static SubscriptionLinkInfo link(std::int64_t id, std::string url) {
    SubscriptionLinkInfo l;
    l.id = id;
    l.url = std::move(url);
    l.active = true;
    l.trafficQuota.mode = TrafficMode::unlimited;
    return l;
  }

  VirtualClock clock;
  HalvynTheme theme = buildHalvynTheme(Brightness::light, kDefaultAccent);
  QWidget root;
  OverlayHost* overlay = nullptr;
  TaskTracker tasks;
};

TEST_F(AccountViewsTest, TheQrDialogPaintsLibqrencodesMatrixOfTheUrl) {
  const std::string url = "https://sub.example.test/s/0123456789abcdef?token=Zx9&name=Ünï";
  ShareLinkQrRequest request;
  request.link = link(5, url);
  request.title = "Family";
  request.valid = false;
  int copies = 0;
  request.onCopy = [&copies] { ++copies; };
  tasks.start(showShareLinkQrDialog(&root, request, theme), "qr");
  drainEvents();

  auto* view = keyed<QrCodeView>(&root, "share-link-qr-code");
  ASSERT_NE(view, nullptr);
  const QByteArray bytes = QString::fromStdString(url).toUtf8();
  QRcode* expected =
      QRcode_encodeData(static_cast<int>(bytes.size()),
                        reinterpret_cast<const unsigned char*>(bytes.constData()), 0, QR_ECLEVEL_M);
  ASSERT_NE(expected, nullptr);
  // What the view paints, read back module by module at each module's centre.
  const QImage image = view->grab().toImage();
  const int side = std::min(image.width(), image.height());
  const int unit = side / (expected->width + 8);
  ASSERT_GE(unit, 1);
  const int drawn = unit * expected->width;
  const int left = (image.width() - side) / 2 + (side - drawn) / 2;
  const int top = (image.height() - side) / 2 + (side - drawn) / 2;
  int mismatches = 0;
  for (int y = 0; y < expected->width; ++y) {
    for (int x = 0; x < expected->width; ++x) {
      const bool dark =
          qGray(image.pixel(left + x * unit + unit / 2, top + y * unit + unit / 2)) < 128;
      const bool wanted = (expected->data[y * expected->width + x] & 1) != 0;
      if (dark != wanted) ++mismatches;
    }
  }
  EXPECT_EQ(mismatches, 0);
  // The quiet zone is white.
  EXPECT_GT(qGray(image.pixel(left - unit, top - unit)), 200);
  QRcode_free(expected);

  EXPECT_TRUE(keyShown(&root, "share-link-qr-warning"));
  EXPECT_EQ(keyed<QLabel>(&root, "share-link-qr-url")->text().toStdString(), url);
  clickKey(&root, "share-link-qr-copy");
  EXPECT_EQ(copies, 1);
  EXPECT_TRUE(keyShown(&root, "share-link-qr-dialog"));  // copying leaves it open
  clickKey(&root, "share-link-qr-close");
  runTask(tasks.idle());
  EXPECT_FALSE(keyShown(&root, "share-link-qr-dialog"));
}

// The account page's texts from the backend (the user, the devices, the referral card with its
// currency, the share links) are drawn as written, never as markup.
TEST_F(AccountViewsTest, ThePageDrawsOutsideTextsAsWritten) {
  AccountPageProps p;
  UserInfo user;
  user.id = "1001";
  user.email = "demo@halvyn.test";
  user.nickname = markupText("nick");
  user.planName = markupText("plan");
  user.subscriptionLinkLimit = 3;
  p.auth = AuthState{true, "a", "r", user};
  DeviceSessionsInfo devices;
  devices.deviceLimit = 5;
  DeviceSessionInfo device;
  device.id = 1;
  device.deviceId = "dev-1";
  device.deviceName = markupText("device");
  device.platform = "windows";
  device.ipAddress = markupText("address");
  device.lastSeenAt = "2026-05-01T08:04:00Z";
  devices.items.push_back(device);
  devices.deviceCount = 1;
  p.deviceSessions = devices;
  InviteInfo invite;
  invite.totalReferrals = 1;
  invite.totalRewards = 4.99;
  invite.currency = markupText("currency");
  invite.inviteCode = markupText("code");
  invite.inviteUrl = "https://demo.halvyn.test/register?invite=DEMO42";
  invite.settledReferrals = 1;
  invite.recent =
      std::vector<InviteRecordInfo>{{markupText("invitee"), "2026-04-25T10:00:00Z", "1001", 4.99,
                                     markupText("rewardcurrency"), "settled"}};
  p.invite = invite;
  SubscriptionLinkInfo shared = link(1, "https://demo.halvyn.test/s/1");
  shared.shareAlias = markupText("alias");
  p.shareLinks = {shared};
  auto* page = new AccountPage(&clock, theme, &root);
  page->resize(1100, 1500);
  page->setProps(p);
  page->show();
  drainEvents();
  expectDrawnAsWritten(page,
                       {"nick", "plan", "device", "address", "currency", "code", "invitee",
                        "rewardcurrency", "alias"},
                       // The device's name and the currency may be cut short on their cards.
                       {"code", "alias"});
}

// At 1,100 and 660 wide, in English, Spanish and Chinese: the identity card's three buttons and
// the invite code row wrap inside their card instead of overlapping or leaving it, and a
// referral record's date follows the invitee in smaller type, the invitee cut before the date.
TEST_F(AccountViewsTest, AccountRowsWrapAndARecordsDateFollowsTheInvitee) {
  AccountPageProps p;
  UserInfo user;
  user.id = "1001";
  user.email = "demo@halvyn.test";
  user.planName = "Pro";
  p.auth = AuthState{true, "a", "r", user};
  InviteInfo invite;
  invite.totalReferrals = 1;
  invite.inviteCode = "DEMO42LONGCODE";
  invite.rewardRatePercent = 12.5;
  invite.settledReferrals = 1;
  invite.recent =
      std::vector<InviteRecordInfo>{{std::string(60, 'w') + "@example.test", "2026-04-25T10:00:00Z",
                                     "1001", 4.99, "USD", "settled"}};
  p.invite = invite;
  for (const int width : {1100, 660}) {
    for (const char* language : {"en", "es", "zh"}) {
      SCOPED_TRACE(std::to_string(width) + " " + language);
      p.languageCode = language;
      root.resize(width, 900);
      auto* page = new AccountPage(&clock, theme, &root);
      page->resize(width, 1500);
      page->setProps(p);
      page->show();
      drainEvents();
      QWidget* actions = keyed(page, "account-primary-actions");
      const QRect card = rectIn(actions->parentWidget(), page);
      expectApartAndInside(
          {keyed(page, "account-open-website-action"),
           keyed(page, "account-change-password-action"), keyed(page, "account-sign-out-action")},
          page, card);
      QWidget* codeRow = keyed(page, "invite-code-row");
      expectApartAndInside({keyed(page, "invite-code-value"), keyed(page, "invite-code-copy"),
                            keyed(page, "invite-summary-meta")},
                           page, rectIn(codeRow, page));
      EXPECT_LE(codeRow->width(), codeRow->parentWidget()->width());
      expectWrappedTextsWhole(codeRow);

      auto* invitee = keyed<ElidedLabel>(page, "invite-record-invitee");
      auto* date = keyed<QLabel>(page, "invite-record-date");
      EXPECT_EQ(date->text(), "· 2026-04-25");
      EXPECT_LT(QFontInfo(date->font()).pixelSize(), 13);
      EXPECT_TRUE(invitee->shownText().endsWith(QStringLiteral("…")));
      EXPECT_GE(date->x(), invitee->x() + invitee->width());
      EXPECT_GE(date->width(), date->sizeHint().width());
      delete page;
    }
  }
}

TEST_F(AccountViewsTest, ServerTextsWithMarkupShowLiterally) {
  const QString markup = QString::fromStdString(kMarkup);
  struct Case {
    const char* view;
    std::function<void()> show;
    const char* key;
  };
  MessageInfo message;
  message.id = 1;
  message.title = kMarkup;
  message.titleEn = kMarkup;
  message.content = kMarkup;
  message.contentEn = kMarkup;
  auto dialog = std::make_shared<NotificationsDialogModel>(
      "en", MessagesInfo{1, {message}},
      []() -> QCoro::Task<std::optional<MessagesInfo>> { co_return std::nullopt; });
  ShareLinkQrRequest qr;
  qr.link = link(3, kMarkup);
  qr.title = kMarkup;
  DeviceLimitChoice choice;
  choice.message = kMarkup;
  std::unique_ptr<DeviceLimitDialog> limit;
  const std::vector<Case> cases = {
      {"notification title",
       [&] { tasks.start(showNotificationsDialog(&root, dialog, theme), "notifications"); },
       "notification-title"},
      {"notification body", [] {}, "notification-body"},
      {"share link QR title", [&] { tasks.start(showShareLinkQrDialog(&root, qr, theme), "qr"); },
       "share-link-qr-title"},
      {"share link URL", [] {}, "share-link-qr-url"},
      {"share link reset title",
       [&] {
         tasks.start(
             [](QWidget* root, HalvynTheme theme) -> QCoro::Task<void> {
               auto asking = showShareLinkResetDialog(root, "en", kMarkup, theme);
               co_await std::move(asking);
             }(&root, theme),
             "reset");
       },
       "share-link-reset-title"},
      {"toast", [&] { MonoToast::show(&root, markup, "k", "error"); }, "mono-toast-message"},
      {"device-limit message",
       [&] {
         limit = std::make_unique<DeviceLimitDialog>("en", choice);
         limit->setParent(&root);
       },
       "device-limit-message"},
  };
  for (const auto& c : cases) {
    c.show();
    drainEvents();
    auto* label = keyed<QLabel>(&root, c.key);
    ASSERT_NE(label, nullptr) << c.view;
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << c.view;
    EXPECT_EQ(label->text(), markup) << c.view;
  }
  // The dialogs are closed, so their awaiting tasks end before the test does.
  for (const char* close :
       {"share-link-reset-cancel", "share-link-qr-close", "notifications-close"}) {
    if (auto* button = keyed<QAbstractButton>(&root, close)) {
      QTest::mouseClick(button, Qt::LeftButton);
      drainEvents();
    }
  }
  EXPECT_TRUE(spinUntil([&] { return tasks.running() == 0; }));
}

TEST_F(AccountViewsTest, NotificationsDialogMarksAllReadThroughTheShell) {
  MessageInfo unread;
  unread.id = 7;
  unread.title = "Renewal";
  unread.createdAt = "yesterday";
  Shared<std::optional<MessagesInfo>> answer;
  auto dialog = std::make_shared<NotificationsDialogModel>("en", MessagesInfo{1, {unread}},
                                                           [answer] { return answerOf(answer); });
  tasks.start(showNotificationsDialog(&root, dialog, theme), "notifications");
  drainEvents();
  EXPECT_TRUE(keyShown(&root, "notification-unread"));
  EXPECT_EQ(keyed<QLabel>(&root, "notification-time")->text(), "yesterday");

  auto* mark = keyed<QAbstractButton>(&root, "notifications-mark-all-read");
  ASSERT_TRUE(mark->isEnabled());
  QTest::mouseClick(mark, Qt::LeftButton);
  drainEvents();
  mark = keyed<QAbstractButton>(&root, "notifications-mark-all-read");
  EXPECT_EQ(mark->text(), "Processing...");
  EXPECT_FALSE(mark->isEnabled());

  MessageInfo read = unread.copyWith(true);
  answer.setValue(std::optional<MessagesInfo>(MessagesInfo{0, {read}}));
  drainEvents();
  mark = keyed<QAbstractButton>(&root, "notifications-mark-all-read");
  EXPECT_EQ(mark->text(), "Mark all read");
  EXPECT_FALSE(mark->isEnabled());  // nothing unread any more
  EXPECT_TRUE(keyShown(&root, "notification-read"));
  EXPECT_FALSE(keyShown(&root, "notification-unread"));
  // The panel built again has its height, so its buttons can be pressed.
  QAbstractButton* close = nullptr;
  for (auto* button : root.findChildren<QAbstractButton*>("notifications-close")) {
    if (button->isVisible()) close = button;
  }
  ASSERT_TRUE(close);
  EXPECT_FALSE(close->rect().isEmpty());
  QTest::mouseClick(close, Qt::LeftButton);
  drainEvents();
  runTask(tasks.idle());
  EXPECT_TRUE(dialog->closed());
}

// The window behind the notifications dialog is blurred under the theme's barrier: a hard edge
// between a black and a white half of the page turns into a slope, and far from the edge each
// half shows its colour under the barrier. A click outside the dialog still closes it.
TEST_F(AccountViewsTest, NotificationsDialogBlursTheWindowUnderTheThemesBarrier) {
  const auto halfPage = [this](Qt::GlobalColor color, int x) {
    auto* half = new QWidget(&root);
    half->setAutoFillBackground(true);
    QPalette palette;
    palette.setColor(QPalette::Window, color);
    half->setPalette(palette);
    half->setGeometry(x, 0, 550, 820);
    half->show();
  };
  halfPage(Qt::black, 0);
  halfPage(Qt::white, 550);
  struct Case {
    Brightness brightness;
    QRgb barrier;
  };
  for (const Case& c : {Case{Brightness::light, 0x70080F1A}, Case{Brightness::dark, 0x9403070D}}) {
    SCOPED_TRACE(c.brightness == Brightness::dark ? "dark" : "light");
    auto dialog = std::make_shared<NotificationsDialogModel>(
        "en", MessagesInfo{},
        []() -> QCoro::Task<std::optional<MessagesInfo>> { co_return std::nullopt; });
    tasks.start(showNotificationsDialog(&root, dialog, buildHalvynTheme(c.brightness, 0xFF2563EB)),
                "notifications");
    drainEvents();
    auto* backdrop = keyed<QWidget>(&root, "notifications-backdrop-filter");
    ASSERT_NE(backdrop, nullptr);
    EXPECT_EQ(backdrop->size(), root.size());
    const QImage picture = backdrop->grab().toImage();
    const QColor barrier = QColor::fromRgba(c.barrier);
    const auto under = [&](int ground) {
      return qRound(barrier.alphaF() * barrier.blue() + (1 - barrier.alphaF()) * ground);
    };
    EXPECT_NEAR(QColor(picture.pixel(40, 700)).blue(), under(0), 2);
    EXPECT_NEAR(QColor(picture.pixel(1060, 700)).blue(), under(255), 2);
    // 10 px either side of the edge: a sharp picture would show each half's colour there.
    EXPECT_GT(QColor(picture.pixel(540, 700)).blue(), under(0) + 20);
    EXPECT_LT(QColor(picture.pixel(560, 700)).blue(), under(255) - 20);

    QTest::mouseClick(keyed<QWidget>(&root, "modal-sheet"), Qt::LeftButton, {}, QPoint(20, 20));
    drainEvents();
    EXPECT_TRUE(dialog->closed());
  }
  runTask(tasks.idle());
}

// Each limit's number field carries its label above it and its unit beside it; the unit follows
// the chosen unit chip.
TEST_F(AccountViewsTest, TheShareLinkNumberFieldsShowTheirLabelAndUnit) {
  clock.setNowMs(QDateTime(QDate(2026, 6, 1), QTime(12, 0), Qt::UTC).toMSecsSinceEpoch());
  tasks.start(
      [](QPointer<QWidget> root, TimerService* timers, HalvynTheme theme) -> QCoro::Task<void> {
        auto editing =
            showShareLinkEditorDialog(root, sampleShareLinkEditorRequest("en"), timers, theme);
        co_await std::move(editing);
      }(&root, &clock, theme),
      "editor");
  drainEvents();
  const auto text = [this](const char* key) {
    auto* label = keyed<QLabel>(&root, key);
    return label && label->isVisibleTo(&root) ? label->text().toStdString() : "<none>";
  };
  EXPECT_EQ(text("share-link-time-field-label"), "Time limit");
  EXPECT_EQ(text("share-link-traffic-field-label"), "Traffic limit");
  EXPECT_EQ(text("share-link-time-field-unit"), "Day");
  EXPECT_EQ(text("share-link-traffic-field-unit"), "GB");
  keyed<QPushButton>(&root, "share-link-traffic-unit-MB")->click();
  drainEvents();
  EXPECT_EQ(text("share-link-traffic-field-unit"), "MB");
  keyed<QPushButton>(&root, "share-link-cancel")->click();
  runTask(tasks.idle());
}

AccountPageProps signedInProps(int devices) {
  AccountPageProps p;
  UserInfo user;
  user.id = "42";
  user.email = "ada@example.com";
  user.planName = "Pro";
  user.subscriptionLinkLimit = 3;
  p.auth = AuthState{true, "a1", "r1", user};
  DeviceSessionsInfo sessions;
  sessions.deviceLimit = 20;
  for (int i = 1; i <= devices; ++i) {
    DeviceSessionInfo device;
    device.id = i;
    device.deviceId = "dev-" + std::to_string(i);
    device.isCurrent = i == 1;
    sessions.items.push_back(device);
  }
  sessions.deviceCount = devices;
  p.deviceSessions = sessions;
  return p;
}

TEST_F(AccountViewsTest, DevicesArePagedBySixAndThePageFollowsAShrunkenList) {
  AccountPage page(&clock, theme, &root);
  page.resize(1100, 800);
  page.show();
  AccountPageProps before = signedInProps(13);
  std::vector<std::string> revoked;
  before.onRevokeDevice = [&revoked](DeviceSessionInfo d) { revoked.push_back(d.deviceId); };
  page.setProps(before);
  drainEvents();
  EXPECT_EQ(keyed<QLabel>(&page, "account-devices-page-indicator")->text(), "1 / 3");
  EXPECT_EQ(keyed<QLabel>(&page, "account-devices-count")->text(), "13 / 20");
  EXPECT_TRUE(keyShown(&page, "current-device-1"));
  EXPECT_FALSE(keyShown(&page, "account-revoke-session-1"));  // not this device
  QTest::mouseClick(keyed<QAbstractButton>(&page, "account-revoke-session-2"), Qt::LeftButton);
  EXPECT_EQ(revoked, std::vector<std::string>{"dev-2"});

  QTest::mouseClick(keyed<QAbstractButton>(&page, "account-devices-page-next"), Qt::LeftButton);
  drainEvents();
  QTest::mouseClick(keyed<QAbstractButton>(&page, "account-devices-page-next"), Qt::LeftButton);
  drainEvents();
  EXPECT_EQ(page.devicesPage(), 2);
  EXPECT_EQ(keyed<QLabel>(&page, "account-devices-page-indicator")->text(), "3 / 3");

  page.setProps(signedInProps(4));
  drainEvents();
  EXPECT_EQ(page.devicesPage(), 0);
  EXPECT_FALSE(keyShown(&page, "account-devices-page-indicator"));

  AccountPageProps loading = signedInProps(0);
  loading.deviceSessions.reset();
  page.setProps(loading);
  drainEvents();
  EXPECT_EQ(keyed<QLabel>(&page, "account-devices-count")->text(), "--");
}

// The last share link's "..." menu at the bottom of the window opens above its button, its end
// in line with the button's end, inside the window (smaller than the screen here, so the screen's
// own edge would not have stopped it).
TEST_F(AccountViewsTest, TheLastShareLinksMenuOpensAboveItAtTheWindowsEnd) {
  root.move(40, 40);
  root.resize(700, 460);
  AccountPage page(&clock, theme, &root);
  page.resize(700, 460);
  page.show();
  AccountPageProps props = signedInProps(3);
  for (int id = 1; id <= 6; ++id) {
    props.shareLinks.push_back(link(id, "https://sub.example.test/s/" + std::to_string(id)));
  }
  page.setProps(props);
  drainEvents();
  auto* more = keyed<QToolButton>(&page, "share-link-more-6");
  ASSERT_TRUE(more);
  // Scrolled so that the button stands at the window's bottom edge.
  auto* scroll = qobject_cast<QScrollArea*>(more->parentWidget());
  for (QWidget* w = more->parentWidget(); w && !scroll; w = w->parentWidget()) {
    scroll = qobject_cast<QScrollArea*>(w);
  }
  ASSERT_TRUE(scroll);
  scroll->ensureWidgetVisible(more, 0, 0);
  drainEvents();
  const QRect window(root.mapToGlobal(QPoint(0, 0)), root.size());
  const QRect button(more->mapToGlobal(QPoint(0, 0)), more->size());
  ASSERT_TRUE(window.contains(button));
  ASSERT_GT(button.bottom(), window.bottom() - 80) << "near the bottom";

  QTest::mouseClick(more, Qt::LeftButton);
  drainEvents();
  auto* menu = keyed<MenuPanel>(&root, "share-link-menu-6");
  ASSERT_TRUE(menu && menu->isVisible());
  const QRect shown(menu->mapToGlobal(QPoint(0, 0)), menu->size());
  EXPECT_TRUE(window.contains(shown));
  EXPECT_LT(shown.bottom(), button.top());
  EXPECT_EQ(shown.right(), button.right());
  QTest::mouseClick(more, Qt::LeftButton);
  drainEvents();
  EXPECT_FALSE(menu && menu->isVisible()) << "More again closes it";
}

// A share link's More menu: 156 wide with its corner radius, border and a shadow at 32 % with
// elevation 16; its entries in order, each at least 146 by 34 with the pointing hand, in the
// muted ink, and Delete in red 0xFFEF4444 apart from them, in both themes. The keyboard's entry
// takes the highest surface colour (Delete a faint red); More stays in the primary look while
// its menu is open. Choosing an entry closes the menu, puts the focus back on More and runs it.
TEST_F(AccountViewsTest, TheShareLinksMenuMarksDeleteInRed) {
  for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
    SCOPED_TRACE(brightness == Brightness::dark ? "dark" : "light");
    theme = buildHalvynTheme(brightness, kDefaultAccent);
    std::vector<std::int64_t> deleted;
    SharedLinksPanelProps props;
    props.links = {link(4, "https://sub.example.test/s/4")};
    props.onDelete = [&deleted](SubscriptionLinkInfo l) { deleted.push_back(l.id); };
    auto* panel = new SharedLinksPanel(props, theme, &root);
    panel->setGeometry(20, 20, 900, 300);
    panel->show();
    drainEvents();
    auto* more = keyed<ShareLinkMoreButton>(panel, "share-link-more-4");
    ASSERT_TRUE(more);
    const QImage before = root.grab().toImage();
    more->setFocus(Qt::TabFocusReason);
    QTest::keyClick(more, Qt::Key_Return);
    drainEvents();
    auto* menu = keyed<MenuPanel>(&root, "share-link-menu-4");
    ASSERT_TRUE(menu && menu->isVisible());
    EXPECT_EQ(menu->width(), 156);
    ASSERT_TRUE(menu->shadow());
    EXPECT_NEAR(menu->shadow()->color().alphaF(), 0.32, 0.005);
    EXPECT_EQ(menu->shadow()->elevation(), 16);
    const QRect box = rectIn(menu, &root);
    const QPoint below(box.center().x(), box.bottom() + 4);
    EXPECT_LT(root.grab().toImage().pixelColor(below).lightnessF(),
              before.pixelColor(below).lightnessF())
        << "no shadow";
    EXPECT_FALSE(more->hasFocus());
    EXPECT_TRUE(more->primaryLook()) << "open, More keeps the primary look";

    std::vector<std::string> keys;
    for (auto* entry : menu->findChildren<ShareLinkMenuEntry*>()) {
      SCOPED_TRACE(entry->objectName().toStdString());
      keys.push_back(entry->objectName().toStdString());
      EXPECT_GE(entry->width(), 146);
      EXPECT_GE(entry->height(), 34);
      EXPECT_EQ(entry->cursor().shape(), Qt::PointingHandCursor);
      EXPECT_EQ(entry->ink().rgba(), entry->danger() ? 0xFFEF4444u : mutedText(theme).rgba());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"share-link-qr-4", "share-link-edit-4",
                                              "share-link-toggle-4", "share-link-reset-4",
                                              "share-link-delete-4"}));
    auto* first = keyed<ShareLinkMenuEntry>(menu, "share-link-qr-4");
    auto* remove = keyed<ShareLinkMenuEntry>(menu, "share-link-delete-4");
    EXPECT_TRUE(first->hasFocus());
    EXPECT_EQ(first->fill().rgba(), theme.colors.surfaceContainerHighest.rgba());
    EXPECT_EQ(remove->fill().alpha(), 0);
    QTest::keyClick(first, Qt::Key_End);
    drainEvents();
    ASSERT_TRUE(remove->hasFocus());
    EXPECT_EQ(remove->fill().rgb(), QColor::fromRgba(0xFFEF4444).rgb());
    EXPECT_NEAR(remove->fill().alphaF(), 0.08, 0.005);
    // The word itself is drawn red.
    const QImage word = remove->grab().toImage();
    int red = 0;
    for (int x = 0; x < word.width(); ++x) {
      for (int y = 0; y < word.height(); ++y) {
        const QColor c = word.pixelColor(x, y);
        if (c.red() > 180 && c.green() < 110 && c.blue() < 110) ++red;
      }
    }
    EXPECT_GT(red, 10) << "Delete is not red";

    QTest::keyClick(remove, Qt::Key_Return);
    drainEvents();
    EXPECT_EQ(deleted, std::vector<std::int64_t>{4});
    EXPECT_FALSE(menu && menu->isVisible());
    EXPECT_TRUE(more->hasFocus());
    delete panel;
    drainEvents();
  }
}

// A link switched off from its "..." menu comes back as a new row; the keyboard stays on that
// link's "..." button (not the old one going, nor the window's first control), and so does it
// on the arrow that turned a page of devices, or on the other arrow once that one is off.
TEST_F(AccountViewsTest, TheKeyboardStaysOnTheControlThatHadItWhenThePageIsMadeAgain) {
  root.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&root));
  auto* before = new QPushButton("before the page", &root);  // where a lost focus would go next
  before->show();
  AccountPage page(&clock, theme, &root);
  page.resize(1100, 800);
  page.show();
  AccountPageProps props = signedInProps(13);
  props.shareLinks = {link(7, "https://sub.example.test/s/7"),
                      link(8, "https://sub.example.test/s/8")};
  std::vector<std::int64_t> toggled;
  props.onToggleShareLink = [&toggled](SubscriptionLinkInfo l) { toggled.push_back(l.id); };
  page.setProps(props);
  drainEvents();
  const auto rebuilt = [&](AccountPageProps next) {
    page.setProps(std::move(next));
    drainEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    drainEvents();
    return QApplication::focusWidget();
  };

  auto* more = keyed<QToolButton>(&page, "share-link-more-7");
  more->setFocus(Qt::TabFocusReason);
  QTest::keyClick(more, Qt::Key_Return);
  drainEvents();
  auto* disable = keyed<QAbstractButton>(&root, "share-link-toggle-7");
  ASSERT_TRUE(disable);
  QTest::mouseClick(disable, Qt::LeftButton);
  ASSERT_EQ(toggled, std::vector<std::int64_t>{7});
  props.shareLinks[0].active = false;
  QWidget* focused = rebuilt(props);
  ASSERT_TRUE(focused);
  EXPECT_EQ(focused->objectName().toStdString(), "share-link-more-7");
  EXPECT_TRUE(focused->isVisible());

  keyed<QWidget>(&page, "account-devices-page-next")->setFocus(Qt::TabFocusReason);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
  focused = rebuilt(props);
  ASSERT_EQ(page.devicesPage(), 1);
  ASSERT_TRUE(focused);
  EXPECT_EQ(focused->objectName().toStdString(), "account-devices-page-next");
  EXPECT_TRUE(focused->isVisible());
  // The focus came from the keyboard: it comes back as the keyboard's, with its ring.
  EXPECT_EQ(focusReasonOf(focused), Qt::TabFocusReason);
  // At the last page the arrow pressed is off: the keyboard goes to the other arrow.
  QTest::keyClick(focused, Qt::Key_Space);
  focused = rebuilt(props);
  ASSERT_EQ(page.devicesPage(), 2);
  ASSERT_TRUE(focused);
  EXPECT_EQ(focused->objectName().toStdString(), "account-devices-page-previous");
  EXPECT_TRUE(focused->isVisible());
}

TEST_F(AccountViewsTest, RestoredSessionShowsTheNoticeAndLinksWithoutLimit) {
  AccountPage page(&clock, theme, &root);
  page.resize(1100, 800);
  page.show();
  AccountPageProps restored;
  restored.auth = AuthState{true, "a1", "r1", std::nullopt};
  int signOuts = 0;
  restored.onLogout = [&signOuts] {
    ++signOuts;
    return done();
  };
  page.setProps(restored);
  drainEvents();
  EXPECT_TRUE(keyShown(&page, "account-restored-session"));
  EXPECT_FALSE(keyShown(&page, "account-identity-meta"));
  EXPECT_EQ(keyed<QLabel>(&page, "share-links-count")->text(), "0 / --");
  for (QPushButton* create : page.findChildren<QPushButton*>("share-link-create")) {
    EXPECT_FALSE(create->isEnabled());
  }
  clickKey(&page, "account-restored-sign-out");
  EXPECT_EQ(signOuts, 1);
}

// The restored-session card is as high as its note and button need at the width the card really
// has, in every language and at both window widths (sized for the column's full width, where the
// note took one line less, it cut the bottom of "Sign out").
TEST_F(AccountViewsTest, RestoredSessionCardGivesItsNoteAndButtonTheirHeight) {
  for (const char* language : {"en", "zh", "es", "pt", "id"}) {
    for (const int width : {1100, 660}) {
      SCOPED_TRACE(std::string(language) + " " + std::to_string(width));
      AccountPage page(&clock, theme, &root);
      page.resize(width - 48, 760);
      page.show();
      AccountPageProps restored;
      restored.languageCode = language;
      restored.auth = AuthState{true, "a1", "r1", std::nullopt};
      page.setProps(restored);
      drainEvents();
      auto* card = keyed<QWidget>(&page, "account-restored-session");
      auto* note = keyed<QLabel>(&page, "account-restored-note");
      auto* signOut = keyed<QPushButton>(&page, "account-restored-sign-out");
      ASSERT_TRUE(card && note && signOut);
      EXPECT_LE(card->width(), 560);
      EXPECT_GE(note->height(), note->heightForWidth(note->width()));
      EXPECT_GE(signOut->height(), signOut->sizeHint().height());
      EXPECT_TRUE(card->rect().contains(rectIn(signOut, card)));
    }
  }
}

// In the dark theme a status tag's text stands out from its fill as laid over the dark card
// (pale fills left the muted "Invalid" and "Unused" nearly unreadable).
TEST_F(AccountViewsTest, StatusTagsStayReadableInTheDarkTheme) {
  const HalvynTheme dark = buildHalvynTheme(Brightness::dark, kDefaultAccent);
  SharedLinksPanelProps props;
  SubscriptionLinkInfo expired = link(1, "https://share.test/s/1");
  expired.active = false;
  props.links = {expired, link(2, "https://share.test/s/2")};
  props.linkCount = 2;
  props.nowMs = 1'700'000'000'000;
  SharedLinksPanel panel(props, dark);
  panel.resize(1000, 400);
  const auto tags = panel.findChildren<MonoTag*>();
  ASSERT_GE(tags.size(), 4);
  for (const MonoTag* tag : tags) {
    SCOPED_TRACE(tag->label().toStdString());
    const QColor fill = tag->backgroundColor();
    const QColor card = dark.colors.surface;
    const double a = fill.alphaF();
    const QColor laid = QColor::fromRgbF(fill.redF() * a + card.redF() * (1 - a),
                                         fill.greenF() * a + card.greenF() * (1 - a),
                                         fill.blueF() * a + card.blueF() * (1 - a));
    EXPECT_GE(contrastRatio(tag->textColor(), laid), 3.0);
  }
}

}  // namespace
}  // namespace halvyn::test
