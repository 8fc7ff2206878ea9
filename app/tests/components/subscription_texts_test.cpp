/*
 * Pins down the exact wording a user reads about an expired, exhausted, inactive or blocked
 * subscription, and about a plan waiting in the queue. The tests build small access states, pass
 * them to the text functions and compare whole strings, so a change of wording, spacing or
 * punctuation fails here. Results also depend on the process time zone, which is why tests that
 * format times set a ScopedTimeZone before the first call. The last test covers the date and size
 * helpers whose output the longer sentences embed.
 */
#include "components/texts/subscription_texts.h"

#include <gtest/gtest.h>

#include "l10n/translations.h"
#include "support/test_support.h"

namespace halvyn::test {
namespace {

// The LL suffix keeps the arithmetic in 64 bits: 10 * kGiB is 10737418240, more than a 32-bit int
// can hold.
constexpr std::int64_t kGiB = 1LL << 30;

// Sets just the kind and the queued plan; byte counts, end date and access message keep their
// defaults until a test assigns them. An empty `queued` stands for no queued plan, an empty
// `startAt` for a plan whose start time is not known.
SubscriptionAccessState access(SubscriptionAccessKind kind, std::string queued = "",
                               std::string startAt = "") {
  SubscriptionAccessState a;
  a.kind = kind;
  a.queuedPlanName = std::move(queued);
  a.queuedPlanStartAt = std::move(startAt);
  return a;
}

TEST(SubscriptionTexts, QueuedNoticeInFiveLanguages) {
  // Start times are shown in the local zone, so UTC makes 08:30Z come out as 08:30 in each
  // language.
  ScopedTimeZone zone("UTC");
  const auto timed = access(SubscriptionAccessKind::expired, "Pro", "2026-02-01T08:30:00Z");
  // With no start time the sentence speaks of the scheduled time instead of printing a date.
  const auto untimed = access(SubscriptionAccessKind::expired, "Pro");
  struct Case {
    const char* language;
    std::string timedTraffic;
    std::string untimedRenewal;
  };
  const Case cases[] = {
      {"en",
       "Queued plan \"Pro\" will activate automatically at 2026-02-01 08:30. If the current "
       "traffic runs out first, the queued plan will activate automatically right away.",
       "Queued plan \"Pro\" will activate automatically at its scheduled start time. No "
       "additional renewal is needed for this expiry."},
      {"es",
       "El plan en espera «Pro» se activará automáticamente el 2026-02-01 08:30. Si el tráfico "
       "actual se agota antes, el plan en espera se activará automáticamente de inmediato.",
       "El plan en espera «Pro» se activará automáticamente a la hora programada. No es "
       "necesario renovar de nuevo por este vencimiento."},
      {"pt",
       "O plano na fila «Pro» será ativado automaticamente em 2026-02-01 08:30. Se o tráfego "
       "atual se esgotar antes, o plano na fila será ativado automaticamente de imediato.",
       "O plano na fila «Pro» será ativado automaticamente no horário programado. Não é "
       "necessário renovar novamente por este vencimento."},
      {"id",
       "Paket antrean \"Pro\" akan aktif otomatis pada 2026-02-01 08:30. Jika kuota saat ini "
       "habis lebih dulu, paket antrean akan langsung aktif otomatis.",
       "Paket antrean \"Pro\" akan aktif otomatis sesuai jadwal. Tidak perlu memperpanjang lagi "
       "untuk masa berlaku ini."},
      {"zh",
       "待生效套餐「Pro」将于 2026-02-01 08:30 自动生效。 "
       "若当前流量提前用尽，待生效套餐将立即自动启用。",
       "待生效套餐「Pro」将按预定时间自动生效。 本次到期无需重复续费。"},
      {"fr",  // any other language reads English
       "Queued plan \"Pro\" will activate automatically at 2026-02-01 08:30. If the current "
       "traffic runs out first, the queued plan will activate automatically right away.",
       "Queued plan \"Pro\" will activate automatically at its scheduled start time. No "
       "additional renewal is needed for this expiry."},
  };
  for (const auto& c : cases) {
    // The third argument picks the second sentence: true gives the one about traffic running out
    // early, leaving it out gives the one about not needing to renew.
    EXPECT_EQ(queuedSubscriptionNotice(c.language, timed, true), c.timedTraffic) << c.language;
    EXPECT_EQ(queuedSubscriptionNotice(c.language, untimed), c.untimedRenewal) << c.language;
  }
}

TEST(SubscriptionTexts, ActionAndCloseLabels) {
  const auto queued = access(SubscriptionAccessKind::expired, "Pro");
  const auto blank = access(SubscriptionAccessKind::expired, "   ");
  // The "de" row has no texts of its own and must fall back to English.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"en", "View queued plans", "Close notice"},
      {"es", "Ver planes en espera", "Cerrar aviso"},
      {"pt", "Ver planos na fila", "Fechar aviso"},
      {"id", "Lihat paket antrean", "Tutup pemberitahuan"},
      {"zh", "查看待生效套餐", "关闭提示"},
      {"de", "View queued plans", "Close notice"},
  };
  for (const auto& [language, action, close] : cases) {
    EXPECT_EQ(subscriptionActionLabel(language, queued), action);
    EXPECT_EQ(closeQueuedSubscriptionNoticeLabel(language), close);
    // A blank plan name is no queued plan.
    EXPECT_EQ(subscriptionActionLabel(language, blank), t(language, "Purchase a plan now"));
    EXPECT_EQ(queuedSubscriptionNotice(language, blank), "");
  }
}

TEST(SubscriptionTexts, TitleAndDetailByKind) {
  ScopedTimeZone zone("Asia/Shanghai");
  auto quota = access(SubscriptionAccessKind::quotaExceeded);
  quota.totalBytes = 10 * kGiB;
  // Multiplying before dividing keeps 1.5 GiB exact in integers: 1610612736 bytes.
  quota.usedBytes = 3 * kGiB / 2;
  auto small = quota;
  // A total below 1 MiB is shown in plain bytes, and usage above the total is not cut down to it:
  // the text reads 500001 / 500000 B.
  small.totalBytes = 500'000;
  small.usedBytes = 500'001;
  auto noTotal = quota;
  // With a total of zero there is no quota to compare with, so the detail is empty although 1.5
  // GiB is used.
  noTotal.totalBytes = 0;
  auto expired = access(SubscriptionAccessKind::expired);
  // In Shanghai this moment is already 07:30 on 8 March, yet the expected text says 2025-03-07:
  // the expiry day is the UTC day, unlike start times, which are local.
  expired.endAt = "2025-03-07T23:30:00Z";
  auto expiredShort = expired;
  // Too short to hold a date, so the whole detail is dropped rather than showing the raw text.
  expiredShort.endAt = "soon";
  auto expiredText = expired;
  // Not readable as a date, but long enough: its first ten characters are shown as they are.
  expiredText.endAt = "2025/03/07 at noon";
  auto blocked = access(SubscriptionAccessKind::serverBlocked);
  auto blockedWithMessage = blocked;
  // For blocked access the server's message takes the place of the standard title, not of the
  // detail.
  blockedWithMessage.accessMessage = "Account under review";
  struct Case {
    SubscriptionAccessState state;
    std::string title;
    std::string detail;
  };
  const Case cases[] = {
      {quota, t("en", "Traffic quota exhausted title"), "Used 1.5 / 10 GiB"},
      {small, t("en", "Traffic quota exhausted title"), "Used 500001 / 500000 B"},
      {noTotal, t("en", "Traffic quota exhausted title"), ""},
      {expired, t("en", "Plan expired title"), "Plan expired on 2025-03-07"},
      {expiredShort, t("en", "Plan expired title"), ""},
      {expiredText, t("en", "Plan expired title"), "Plan expired on 2025/03/07"},
      {access(SubscriptionAccessKind::inactive), t("en", "No active plan title"),
       t("en", "Purchase a plan to use proxy service")},
      {blocked, t("en", "Subscription access blocked title"), ""},
      {blockedWithMessage, "Account under review", ""},
      {access(SubscriptionAccessKind::available), "", ""},
      {access(SubscriptionAccessKind::unknown), "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(subscriptionAccessTitle("en", c.state), c.title) << toString(c.state.kind);
    EXPECT_EQ(subscriptionAccessDetail("en", c.state), c.detail) << toString(c.state.kind);
    // Without a queued plan the message is the title alone.
    EXPECT_EQ(subscriptionAccessMessage("en", c.state), c.title);
  }
  // The unit and the numbers stay the same in another language; only the words round them change.
  EXPECT_EQ(subscriptionAccessDetail("zh", quota), "已用 1.5 / 10 GiB");
}

TEST(SubscriptionTexts, QueuedPlanJoinsTheDetailAndTheMessage) {
  ScopedTimeZone zone("UTC");
  auto quota = access(SubscriptionAccessKind::quotaExceeded, "Pro");
  quota.totalBytes = 10 * kGiB;
  quota.usedBytes = 10 * kGiB;
  // The notice is built by the function under test, so the checks below cover how the parts are
  // joined, not the wording, which the first test fixes.
  const std::string trafficNotice = queuedSubscriptionNotice("en", quota, true);
  EXPECT_EQ(subscriptionAccessDetail("en", quota), "Used 10 / 10 GiB " + trafficNotice);
  EXPECT_EQ(subscriptionAccessMessage("en", quota),
            t("en", "Traffic quota exhausted title") + " Used 10 / 10 GiB " + trafficNotice);
  const auto inactive = access(SubscriptionAccessKind::inactive, "Pro");
  // The queued notice replaces the advice to purchase a plan, and takes its renewal form because
  // traffic is not what ended access.
  EXPECT_EQ(subscriptionAccessDetail("en", inactive), queuedSubscriptionNotice("en", inactive));
  // Leaves out title and usage, and picks the traffic form from the quotaExceeded kind by itself.
  EXPECT_EQ(subscriptionNoNodesMessage("en", quota), trafficNotice);
  EXPECT_EQ(subscriptionNoNodesMessage("es", access(SubscriptionAccessKind::expired)),
            t("es", "Purchase a plan to restore nodes"));
  // Server-blocked access keeps its own title even with a queued plan.
  const auto blocked = access(SubscriptionAccessKind::serverBlocked, "Pro");
  // This kind gets no queued notice in its detail, even though "Pro" is waiting.
  EXPECT_EQ(subscriptionAccessDetail("en", blocked), "");
}

TEST(SubscriptionTexts, StartTimesAndPlanWarning) {
  // Shanghai is eight hours ahead of UTC, so 08:30Z below must read 16:30.
  ScopedTimeZone zone("Asia/Shanghai");
  const auto notice = [](const char* start) {
    return queuedSubscriptionNotice("en", access(SubscriptionAccessKind::expired, " Pro ", start));
  };
  // The name is kept as stored; a blank between date and time is read like "T".
  EXPECT_EQ(notice("2026-02-01 08:30:00Z"),
            "Queued plan \" Pro \" will activate automatically at 2026-02-01 16:30. No additional "
            "renewal is needed for this expiry.");
  // A start time that cannot be parsed is put into the sentence unchanged.
  EXPECT_EQ(notice("next Monday"),
            "Queued plan \" Pro \" will activate automatically at next Monday. No additional "
            "renewal is needed for this expiry.");
  // A blank start time counts as missing, as an empty one does.
  EXPECT_EQ(notice("  "),
            "Queued plan \" Pro \" will activate automatically at its scheduled start time. No "
            "additional renewal is needed for this expiry.");

  UserInfo user;
  user.queuedPlanNames = {"Max"};
  // Without a user there is no queue to look at, so the base text comes back alone.
  EXPECT_EQ(subscriptionPlanWarning("en", nullptr, "Share link"), "Share link");
  EXPECT_EQ(subscriptionPlanWarning("en", &user, "Share link", true),
            "Share link Queued plan \"Max\" will activate automatically at its scheduled start "
            "time. If the current traffic runs out first, the queued plan will activate "
            "automatically right away.");
  user.queuedPlanNames.clear();
  // An empty queue also leaves the base text alone, and that text is translated on the way.
  EXPECT_EQ(subscriptionPlanWarning("zh", &user, "Refresh"), t("zh", "Refresh"));
}

TEST(SubscriptionTexts, DatesAndSizes) {
  // New York is five hours behind UTC on this date, as summer time starts two days later: 23:30Z
  // becomes 18:30.
  ScopedTimeZone zone("America/New_York");
  // A time without a zone is taken as local and keeps its clock reading, a bare date means
  // midnight, and unreadable text passes through.
  const std::pair<const char*, const char*> dateTimes[] = {
      {"2025-03-07T23:30:00Z", "2025-03-07 18:30"},
      {"2025-03-07 23:30:00", "2025-03-07 23:30"},
      {"2025-03-07", "2025-03-07 00:00"},
      {"not a date", "not a date"},
      {"", ""},
  };
  for (const auto& [text, expected] : dateTimes) EXPECT_EQ(_formatDateTime(text), expected);
  // Days are counted in UTC: 23:30 at -05:00 is 04:30 on the 8th. Blanks at the ends are ignored,
  // and a year below 1000 loses its leading zero.
  const std::pair<const char*, const char*> dates[] = {
      {"2025-03-07T23:30:00Z", "2025-03-07"},
      {"2025-03-07T23:30:00-05:00", "2025-03-08"},
      {" 2025-03-07T01:00:00 ", "2025-03-07"},
      {"0999-01-02", "999-01-02"},
      {"2025/03/07 12:00", "2025/03/07"},
      {"short", ""},
      {"  ", ""},
  };
  for (const auto& [text, expected] : dates) EXPECT_EQ(_subscriptionDate(text), expected) << text;
  // There is no KiB step: sizes stay in bytes up to 1048575 and turn to MiB at 1048576, then to
  // GiB at 1 << 30. Negative sizes read as zero.
  const std::pair<std::int64_t, const char*> sizes[] = {
      {0, "0 B"},
      {-5, "0 B"},
      {1023, "1023 B"},
      {1048575, "1048575 B"},
      {1048576, "1 MiB"},
      {3 * 1048576 / 2, "1.5 MiB"},
      {kGiB, "1 GiB"},
      {kGiB + kGiB / 4, "1.25 GiB"},
      {10 * kGiB, "10 GiB"},
  };
  for (const auto& [bytes, expected] : sizes) EXPECT_EQ(_subscriptionTrafficSize(bytes), expected);
  // The second argument, the total, chooses the unit for the first, so both halves of "1.5 / 10
  // GiB" share one: 512 KiB against 2 MiB gives 0.5.
  EXPECT_EQ(_subscriptionTrafficAmount(3 * kGiB / 2, 10 * kGiB), "1.5");
  EXPECT_EQ(_subscriptionTrafficAmount(512 * 1024, 2 * 1048576), "0.5");
  EXPECT_EQ(_subscriptionTrafficAmount(123, 1000), "123");
  EXPECT_EQ(_trimSubscriptionNumber(2.0), "2");
  EXPECT_EQ(_trimSubscriptionNumber(1.25), "1.25");
  // Rounding comes before trimming: 1.999 rounds to 2.00, and then the zeros and the point go.
  EXPECT_EQ(_trimSubscriptionNumber(1.999), "2");
}

}  // namespace
}  // namespace halvyn::test
