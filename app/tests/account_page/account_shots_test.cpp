// Pictures of the account page and its dialogs in both themes, three languages and two widths,
// for a look by eye. Written only when HALVYN_SHOTS_DIR names a folder.
#include <gtest/gtest.h>

#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <stdexcept>

#include "components/notifications_panel.h"
#include "components/overlay_host.h"
#include "pages/account/account_dialogs.h"
#include "pages/account/account_page.h"
#include "pages/account/share_link_dialogs.h"
#include "share_link_editor_request.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"
#include "theme/halvyn_theme.h"

namespace halvyn::test {
namespace {

// Finishes at once with an empty result, whatever the name suggests; the co_return is what makes
// it a coroutine. It stands in as the notifications dialog's callback, and no scene here presses a
// button that would need a real answer.
QCoro::Task<std::optional<MessagesInfo>> never() { co_return std::nullopt; }
QCoro::Task<void> nothing() { co_return; }

// Fixed sample data, so pictures from two runs can be compared. Counts and totals are written by
// hand next to the lists they describe; change one and the other has to follow, or the page shows
// figures that disagree.
AccountPageProps accountProps(const std::string& language, std::int64_t nowMs) {
  AccountPageProps p;
  p.languageCode = language;
  UserInfo user;
  user.id = "1001";
  user.email = "demo@halvyn.test";
  user.planName = "Demo Pro";
  user.registeredAt = "2026-01-02T10:00:00Z";
  user.subscriptionLinkLimit = 3;
  p.auth = AuthState{true, "a", "r", user};
  DeviceSessionsInfo devices;
  devices.deviceLimit = 5;
  const char* names[] = {"This computer", "Demo phone", "Demo tablet"};
  // Gives ids 1 to 3, device ids dev-0 to dev-2 and addresses ending in 10, 11 and 12. Only the
  // first device is marked as the current one, so the list shows both kinds of row.
  for (int i = 0; i < 3; ++i) {
    DeviceSessionInfo d;
    d.id = i + 1;
    d.deviceId = "dev-" + std::to_string(i);
    d.deviceName = names[i];
    d.platform = i == 0 ? "windows" : i == 1 ? "android" : "ios";
    d.ipAddress = "192.0.2." + std::to_string(10 + i);
    d.lastSeenAt = "2026-05-01T08:04:00Z";
    d.isCurrent = i == 0;
    devices.items.push_back(d);
  }
  devices.deviceCount = 3;
  p.deviceSessions = devices;
  InviteInfo invite;
  // The two referrals are one settled and one unsettled, matching the two records below. The total
  // of 4.99 is the settled record's reward alone, since the pending record has no amount and no
  // currency.
  invite.totalReferrals = 2;
  invite.totalRewards = 4.99;
  invite.currency = "USD";
  invite.inviteCode = "DEMO42";
  invite.inviteUrl = "https://demo.halvyn.test/register?invite=DEMO42";
  invite.settledReferrals = 1;
  invite.unsettledReferrals = 1;
  invite.rewardRatePercent = 10;
  invite.recent = std::vector<InviteRecordInfo>{
      {"a***@example.com", "2026-04-25T10:00:00Z", "1001", 4.99, "USD", "settled"},
      {"b***@example.com", "2026-04-30T10:00:00Z", "", std::nullopt, "", "pending"}};
  p.invite = invite;
  SubscriptionLinkInfo link;
  link.id = 1;
  link.shareAlias = "Living room TV";
  link.url = "https://demo.halvyn.test/s/1-20481";
  link.createdAt = "2026-04-20";
  link.active = true;
  link.status = "active";
  link.trafficQuota.mode = TrafficMode::limited;
  // 1073741824 is 2^30, so this is 5 GiB. The LL suffix makes the multiplication 64-bit: the
  // product 5368709120 does not fit in a 32-bit int. The used bytes below are 700 MiB, about 14 %
  // of the limit.
  link.trafficLimitBytes = 5LL * 1073741824;
  link.usedBytes = 734003200;
  link.usageCount = 3;
  // Starts as a copy, so the address, creation date, limit and the active flag stay those of the
  // first link; only the id, alias, status and usage are changed. Fields added to the first link
  // above this line carry over too.
  SubscriptionLinkInfo disabled = link;
  disabled.id = 2;
  disabled.shareAlias = "Kitchen tablet";
  disabled.status = "disabled";
  disabled.usedBytes = 0;
  disabled.usageCount = 0;
  p.shareLinks = {link, disabled};
  (void)nowMs;
  return p;
}

TEST(AccountShotsTest, AccountPageAndDialogs) {
  const QByteArray folder = qgetenv("HALVYN_SHOTS_DIR");
  // An unset variable and an empty one both read as empty, so either skips the test. GTEST_SKIP
  // returns from the test body, so no folder is made and no window is built.
  if (folder.isEmpty()) GTEST_SKIP() << "HALVYN_SHOTS_DIR not set";
  QDir().mkpath(QString::fromUtf8(folder));
  VirtualClock clock;
  // Two themes, three languages and two widths make 12 rounds of eight pictures each, 96 files in
  // all.
  for (Brightness brightness : {Brightness::light, Brightness::dark}) {
    const HalvynTheme theme = buildHalvynTheme(brightness, kDefaultAccent);
    const char* themeName = brightness == Brightness::light ? "light" : "dark";
    for (const std::string language : {"en", "zh", "pt"}) {
      for (int width : {1100, 660}) {
        // The first call fills %1 to %3 together and the second puts the width in %4. The light
        // theme in English at 1100 gives "light_en_1100_" inside the folder, and shoot adds the
        // picture's name and ".png".
        const QString base = QStringLiteral("%1/%2_%3_%4_")
                                 .arg(QString::fromUtf8(folder), QString::fromLatin1(themeName),
                                      QString::fromStdString(language))
                                 .arg(width);
        // Takes one picture in a window of its own: build fills the window, events are drained so
        // that layout and dialogs settle, then the window is grabbed. Each call starts from a
        // fresh root and tracker, so no scene leaks into the next. The height is 820 unless the
        // caller passes another.
        const auto shoot = [&](const QString& name,
                               const std::function<void(QWidget&, TaskTracker&)>& build,
                               int height = 820) {
          QWidget root;
          root.setObjectName("appFrame");
          root.setAutoFillBackground(true);
          applyHalvynTheme(&root, theme);
          root.resize(width, height);
          auto* layout = new QVBoxLayout(&root);
          layout->setContentsMargins(24, 16, 24, 0);
          new OverlayHost(&root, &clock, theme);
          TaskTracker tasks;
          build(root, tasks);
          root.show();
          drainEvents();
          drainEvents();
          // The file type follows from the ".png" ending. A failed save is reported as a test
          // failure but does not stop the remaining pictures.
          EXPECT_TRUE(root.grab().save(base + name + ".png"));
          // A dialog's task waits until its sheet closes, so the sheets are closed first;
          // otherwise waiting for the tracker to be idle would not end. The wait has to come
          // before this scope ends, because the tasks hold a pointer to root, which lives on the
          // stack. Scenes without a dialog pass straight through.
          for (auto* sheet : root.findChildren<ModalSheet*>()) sheet->close();
          runTask(tasks.idle());
        };
        const AccountPageProps props = accountProps(language, clock.nowMs());
        shoot(
            "account",
            [&](QWidget& root, TaskTracker&) {
              auto* page = new AccountPage(&clock, theme, &root);
              root.layout()->addWidget(page);
              page->setProps(props);
            },
            1500);
        // A session that is signed in but has no user details. The reset is done on a copy,
        // because the editor scene below dereferences the user in the shared props.
        shoot("restored_session", [&](QWidget& root, TaskTracker&) {
          auto* page = new AccountPage(&clock, theme, &root);
          root.layout()->addWidget(page);
          AccountPageProps restored = props;
          restored.auth.user.reset();
          page->setProps(restored);
        });
        shoot("notifications", [&](QWidget& root, TaskTracker& tasks) {
          // Over the account page, which the dialog's backdrop blurs.
          auto* page = new AccountPage(&clock, theme, &root);
          root.layout()->addWidget(page);
          page->setProps(props);
          MessageInfo first;
          first.id = 2;
          first.title = first.titleEn = "Your share links are ready";
          first.content = first.contentEn =
              "Create a share link on the Account page and scan its QR code.";
          first.createdAt = "2026-05-01T08:04:00Z";
          // Copied from the first message, so it has the same time. It is marked read below, which
          // leaves one unread message and matches the count of 1 given to MessagesInfo.
          MessageInfo second = first;
          second.id = 1;
          second.title = second.titleEn = "Welcome to the HALVYN demo";
          second.content = second.contentEn =
              "Everything here is served by the local demo backend; no traffic leaves this "
              "machine.";
          second.read = true;
          auto dialog = std::make_shared<NotificationsDialogModel>(
              language, MessagesInfo{1, {first, second}}, [] { return never(); });
          tasks.start(showNotificationsDialog(&root, dialog, theme), "notifications");
        });
        shoot("share_link_editor", [&](QWidget& root, TaskTracker& tasks) {
          ShareLinkEditorRequest request;
          request.language = language;
          request.title = "Create share link";
          request.confirmLabel = "Create share link";
          // Works on a copy of the page's user and adds a traffic allowance: 200 GiB in total with
          // 30 GiB used leaves 170 GiB to share.
          UserInfo user = *props.auth.user;
          user.expiredAt = "2026-06-15";
          user.totalTrafficBytes = 200LL * 1073741824;
          user.usedTrafficBytes = 30LL * 1073741824;
          user.hasTotalTrafficData = true;
          user.trafficQuota.mode = TrafficMode::limited;
          user.subscription.kind = SubscriptionAccessKind::available;
          request.user = user;
          tasks.start(
              [](QWidget* root, ShareLinkEditorRequest request, TimerService* timers,
                 HalvynTheme theme) -> QCoro::Task<void> {
                auto editing = showShareLinkEditorDialog(root, std::move(request), timers, theme);
                co_await std::move(editing);
              }(&root, request, &clock, theme),
              "editor");
        });
        shoot(
            "delete_account",
            [&](QWidget& root, TaskTracker& tasks) {
              tasks.start(
                  [](QWidget* root, std::string language, HalvynTheme theme) -> QCoro::Task<void> {
                    // The callback would succeed at once, but nothing submits the form here; the
                    // picture shows the dialog as it opens. The refused form is pictured in
                    // RefusedDialogs.
                    auto deleting = showDeleteAccountDialog(
                        root, language, [](std::string, std::string) { return nothing(); }, {},
                        theme);
                    co_await std::move(deleting);
                  }(&root, language, theme),
                  "delete account");
            },
            760);
        shoot(
            "change_password",
            [&](QWidget& root, TaskTracker& tasks) {
              tasks.start(
                  [](QWidget* root, std::string language) -> QCoro::Task<void> {
                    auto changing = showChangePasswordDialog(
                        root, language, [](std::string, std::string) { return nothing(); });
                    co_await std::move(changing);
                  }(&root, language),
                  "change password");
            },
            760);
        shoot(
            "share_link_reset",
            [&](QWidget& root, TaskTracker& tasks) {
              tasks.start(
                  [](QWidget* root, std::string language, HalvynTheme theme) -> QCoro::Task<void> {
                    auto resetting =
                        showShareLinkResetDialog(root, language, "Living room TV", theme);
                    co_await std::move(resetting);
                  }(&root, language, theme),
                  "reset");
            },
            760);
        shoot("share_link_qr", [&](QWidget& root, TaskTracker& tasks) {
          ShareLinkQrRequest request;
          request.language = language;
          // The first link is the one with status "active"; the title repeats its alias by hand.
          request.link = props.shareLinks[0];
          request.title = "Living room TV";
          tasks.start(showShareLinkQrDialog(&root, request, theme), "qr");
        });
      }
    }
  }
}

// The co_return after the throw is never reached but must stay: it makes this a coroutine, so the
// exception is kept in the task and surfaces where the dialog awaits it. Without it the exception
// would leave the call itself.
QCoro::Task<void> shotWrongPassword() {
  throw std::runtime_error("The current password is incorrect.");
  co_return;
}

// The account dialogs after a refusal, in a low and a roomy window: where the error line shows.
TEST(AccountShotsTest, RefusedDialogs) {
  const QByteArray folder = qgetenv("HALVYN_SHOTS_DIR");
  if (folder.isEmpty()) GTEST_SKIP() << "HALVYN_SHOTS_DIR not set";
  QDir().mkpath(QString::fromUtf8(folder));
  VirtualClock clock;

  // Selecting everything first makes the typed text replace a preset value instead of being added
  // to it. ASSERT_TRUE returns only from this lambda, so a missing field fails the test while the
  // picture is still taken.
  const auto typeOver = [](QWidget& root, const char* key, const char* text) {
    auto* field = root.findChild<QLineEdit*>(QString::fromLatin1(key));
    ASSERT_TRUE(field);
    field->selectAll();
    QTest::keyClicks(field, text);
  };
  const auto click = [](QWidget& root, const char* key) {
    auto* button = root.findChild<QPushButton*>(QString::fromLatin1(key));
    ASSERT_TRUE(button);
    // QPushButton::click does nothing on a disabled button, so a form that has not enabled its
    // button would be pictured without an error line.
    button->click();
  };
  for (Brightness brightness : {Brightness::light, Brightness::dark}) {
    const HalvynTheme theme = buildHalvynTheme(brightness, kDefaultAccent);
    const char* themeName = brightness == Brightness::light ? "light" : "dark";
    for (const std::string language : {"en", "zh"}) {
      // Each size is a width and height pair. With two themes and two languages this makes eight
      // rounds of four pictures, named like "refused_light_en_660x420_delete_account.png".
      for (const QSize size : {QSize(660, 420), QSize(1100, 760)}) {
        const QString base = QStringLiteral("%1/refused_%2_%3_%4x%5_")
                                 .arg(QString::fromUtf8(folder), QString::fromLatin1(themeName),
                                      QString::fromStdString(language))
                                 .arg(size.width())
                                 .arg(size.height());
        // Unlike the shoot of the first test, this one shows the window before opening the dialog
        // and drains events between open and refuse, so the fields exist when refuse looks them up
        // by name. The later drains let the refusal arrive and be laid out before the grab.
        const auto shoot = [&](const QString& name,
                               const std::function<void(QWidget&, TaskTracker&)>& open,
                               const std::function<void(QWidget&)>& refuse) {
          QWidget root;
          root.setObjectName("appFrame");
          root.setAutoFillBackground(true);
          applyHalvynTheme(&root, theme);
          root.resize(size);
          new OverlayHost(&root, &clock, theme);
          TaskTracker tasks;
          root.show();
          open(root, tasks);
          drainEvents();
          refuse(root);
          drainEvents();
          drainEvents();
          EXPECT_TRUE(root.grab().save(base + name + ".png"));
          for (auto* sheet : root.findChildren<ModalSheet*>()) sheet->close();
          runTask(tasks.idle());
        };
        const auto openEditor = [&](bool trafficLeft) {
          // trafficLeft is captured by value because openEditor has already returned when this
          // lambda runs, and its parameter is gone. The things captured by reference belong to the
          // enclosing loops and outlive the call to shoot.
          return [&, trafficLeft](QWidget& root, TaskTracker& tasks) {
            tasks.start(
                [](QWidget* root, ShareLinkEditorRequest request, TimerService* timers,
                   HalvynTheme theme) -> QCoro::Task<void> {
                  auto editing = showShareLinkEditorDialog(root, std::move(request), timers, theme);
                  co_await std::move(editing);
                }(&root, sampleShareLinkEditorRequest(language, trafficLeft), &clock, theme),
                "editor");
          };
        };
        shoot(
            "delete_account",
            [&](QWidget& root, TaskTracker& tasks) {
              tasks.start(
                  [](QWidget* root, std::string language, HalvynTheme theme) -> QCoro::Task<void> {
                    auto deleting = showDeleteAccountDialog(
                        root, language,
                        [](std::string, std::string) { return shotWrongPassword(); }, {}, theme);
                    co_await std::move(deleting);
                  }(&root, language, theme),
                  "delete account");
            },
            [&](QWidget& root) {
              // Both fields are filled before the submit, so that the error pictured is the one
              // thrown by the callback and not a complaint about an empty field. The same
              // confirmation word is typed in both languages.
              typeOver(root, "delete-account-password", "secret");
              typeOver(root, "delete-account-confirmation", "DELETE");
              click(root, "delete-account-submit");
            });
        // A time limit of 0 and, in the next scene, a traffic figure of 9999 are typed over the
        // sample request's values and then saved.
        shoot("share_link_no_time", openEditor(true), [&](QWidget& root) {
          typeOver(root, "share-link-time-field", "0");
          click(root, "share-link-save");
        });
        shoot("share_link_too_much_traffic", openEditor(true), [&](QWidget& root) {
          typeOver(root, "share-link-traffic-field", "9999");
          click(root, "share-link-save");
        });
        // Nothing is typed or pressed here: with no traffic left to share, the picture is of the
        // editor just as it opens.
        shoot("share_link_traffic_used_up", openEditor(false), [](QWidget&) {});
      }
    }
  }
}

}  // namespace
}  // namespace halvyn::test
