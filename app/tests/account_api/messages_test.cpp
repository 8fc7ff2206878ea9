/*
 * Checks the texts a reader gets from a message, the lenient reading of the portal announcement,
 * the identity of the queued-plan notice and the dismissal of an announcement. The localisation
 * cases build messages in memory and compare title and body for one language at a time. The
 * dismissal tests hand an in-memory preferences store to the dismissal store by pointer, run its
 * coroutines to the end and then look at the stored digest. Their steps depend on order, because a
 * later visibility check reads what an earlier dismissal wrote.
 */
#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "models/messages_info.h"
#include "services/local_stores/homepage_announcement_dismissal_store.h"
#include "support/fake_stores.h"
#include "support/test_support.h"

namespace halvyn {
namespace {

using test::runTask;

// The English body comes before the primary body here, so in message("alert:traffic", "Almost
// out", "快用完了") the Chinese text is the third argument. The primary title is fixed, which makes it
// easy to see in an expected value that no built-in title was used.
MessageInfo message(std::string kind, std::string contentEn, std::string content = "",
                    std::string titleEn = "") {
  MessageInfo m;
  m.id = 1;
  m.title = "标题";
  m.content = std::move(content);
  m.titleEn = std::move(titleEn);
  m.contentEn = std::move(contentEn);
  m.kind = std::move(kind);
  return m;
}

TEST(MessagesTest, LocalizedTextsFollowLanguageAndAlertKind) {
  struct Case {
    const char* what;
    MessageInfo message;
    const char* language;
    std::string title;
    std::string content;
  };
  // The number in a built-in text is taken from the English body first. In the first case "4,5"
  // wins over the 3 in the Chinese body and is written 4.5; in the second the English body has no
  // number, so the 3 is used.
  const std::vector<Case> cases = {
      {"decimal comma becomes a point",
       message("alert:traffic", "You have about 4,5 % left", "剩余约 3%"), "es",
       "El tráfico está a punto de agotarse",
       "A tu plan le queda menos del 5 % de tráfico (aprox. 4.5 %). Renueva o mejora el plan "
       "para evitar interrupciones."},
      {"primary body gives the number when the English one has none",
       message("alert:traffic", "Almost out", "剩余约 3%"), "zh", "流量即将用尽",
       "您的套餐剩余流量已不足 5%（约 3%），请及时续费或升级套餐，以免服务中断。"},
      {"no number: the backend's English body", message("alert:traffic", "Almost out", "快用完了"),
       "es", "El tráfico está a punto de agotarse", "Almost out"},
      {"no number, no English body: the primary body", message("alert:traffic", " ", "快用完了"),
       "pt", "O tráfego está quase esgotado", "快用完了"},
      {"kind in capitals with blanks", message(" ALERT:EXPIRY ", "", "expires in about 1 day"),
       "en", "Plan is about to expire",
       "Your plan expires in about 1 day. Renew in time to avoid interruption."},
      {"one day in Chinese", message("alert:expiry", "expires in about 1 day"), "zh",
       "套餐即将到期", "您的套餐将在约 1 天后到期，请及时续费以免服务中断。"},
      {"minus days keep their sign", message("alert:expiry", "ABOUT -3 DAYS"), "pt",
       "O plano está prestes a expirar",
       "Seu plano expira em cerca de -3 dias. Renove a tempo para evitar interrupções."},
      {"queued kind in capitals is no alert",
       message("ALERT:EXPIRY:QUEUED", "in about 5 days", "约 5 天"), "es", "标题",
       "in about 5 days"},
      {"queued expiry always plural", message("alert:expiry:queued", "", "约 1 天"), "id",
       "Paket akan segera berakhir",
       "Paket saat ini akan berakhir dalam sekitar 1 hari. Anda sudah memiliki paket antrean yang "
       "akan aktif otomatis sesuai jadwal. Tidak perlu memperpanjang lagi untuk masa berlaku ini."},
      {"English reader sees the backend's English alert text",
       message("alert:subscription:resolved", "Backend body", "", "Backend title"), "en",
       "Backend title", "Backend body"},
      {"English reader without English text gets the built-in text",
       message("alert:subscription:resolved", ""), "en-US", "Plan status updated",
       "This plan reminder no longer applies. View your current and queued plans for the latest "
       "status."},
      {"unknown language reads as English", message("", "Hello", "你好", "Hi"), "xx", "Hi",
       "Hello"},
      {"Chinese reader with a blank primary body", message("", "Hello", "  ", "Hi"), "zh", "标题",
       "Hello"},
  };
  // Title and body fall back separately: an alert without a number keeps its built-in title while
  // its body comes from the backend.
  for (const auto& c : cases) {
    EXPECT_EQ(c.message.localizedTitle(c.language), c.title) << c.what;
    EXPECT_EQ(c.message.localizedContent(c.language), c.content) << c.what;
  }
}

TEST(MessagesTest, PortalContentReadsAnnouncementLeniently) {
  EXPECT_EQ(
      PortalContent::fromJson(Json{{"announcement", "  Maintenance tonight \n"}}).announcement,
      "Maintenance tonight");
  // A number is accepted and turned into text.
  EXPECT_EQ(PortalContent::fromJson(Json{{"announcement", 12}}).announcement, "12");
  // A list, a null document, a missing key and a null value must end as the same empty content,
  // without an exception.
  for (const Json& empty :
       {Json::array({"x"}), Json(), Json{{"other", 1}}, Json{{"announcement", nullptr}}}) {
    EXPECT_EQ(PortalContent::fromJson(empty), PortalContent::empty()) << empty.dump();
  }
}

TEST(MessagesTest, QueuedNoticeIdentityChangesWithTheQueue) {
  EXPECT_EQ(QueuedSubscriptionNoticePreferences::identity(std::nullopt), "");
  UserInfo user;
  user.id = "42";
  user.email = "a@b.test";
  // A signed-in user with no queued plan has the same empty identity as no user.
  EXPECT_EQ(QueuedSubscriptionNoticePreferences::identity(user), "");

  // The subscription does not know its queue, so the first queued name stands in.
  user.queuedPlanNames = {"Max"};
  user.queuedPlanOrderNumbers = {"A1"};
  const std::string identity = QueuedSubscriptionNoticePreferences::identity(user);
  // The hash covers a compact JSON list, so the order of its elements and the absence of spaces
  // are part of the identity. Changing either would give an unchanged queue a new identity.
  EXPECT_EQ(identity, crypto::sha256Hex(R"(["42","a@b.test","Max","",["Max"],["A1"]])"));

  user.queuedPlanOrderNumbers = {"A2"};
  // The plan name is still "Max"; the new order number alone is enough to change the identity.
  EXPECT_NE(QueuedSubscriptionNoticePreferences::identity(user), identity);
}

TEST(MessagesTest, DismissedAnnouncementStaysHiddenUntilItsTextChanges) {
  test::MemoryPreferencesStore prefs;
  const HomepageAnnouncementDismissalStore store(&prefs);
  EXPECT_EQ(runTask(store.visibleAnnouncement("  Sale today  ")), "Sale today");
  EXPECT_TRUE(prefs.log.empty());  // reading never writes

  runTask(store.dismiss("Sale today"));
  EXPECT_EQ(prefs.getString(HomepageAnnouncementDismissalStore::kDigestKey),
            crypto::sha256Hex("Sale today"));
  // The text is trimmed before it is hashed, so other blanks around the same words do not bring
  // the announcement back.
  EXPECT_EQ(runTask(store.visibleAnnouncement("\tSale today ")), "");
  EXPECT_EQ(runTask(store.visibleAnnouncement("Sale tomorrow")), "Sale tomorrow");

  // Dismissing blank text must leave the stored digest alone, or the earlier dismissal would be
  // forgotten.
  runTask(store.dismiss("   "));
  EXPECT_EQ(prefs.getString(HomepageAnnouncementDismissalStore::kDigestKey),
            crypto::sha256Hex("Sale today"));
  EXPECT_EQ(runTask(store.visibleAnnouncement(" ")), "");
}

TEST(MessagesTest, FailedDismissalWriteIsReportedAndKeepsTheAnnouncementVisible) {
  test::MemoryPreferencesStore prefs;
  const HomepageAnnouncementDismissalStore store(&prefs);
  // The write error has to come out of the dismiss task. As no digest was saved, the next check
  // still shows the text.
  prefs.failWrites("disk full");
  EXPECT_EQ(test::taskError(store.dismiss("News")), "disk full");
  EXPECT_EQ(runTask(store.visibleAnnouncement("News")), "News");
}

}  // namespace
}  // namespace halvyn
