#include <gtest/gtest.h>

#include "models/json.h"
#include "shell/recent_node_usage.h"
#include "shell_fixture.h"

namespace halvyn::test {
namespace {

class ShellFavoritesTest : public ShellTest {
 protected:
  // The star as the nodes page reaches it: through the composed screen's callback.
  void star(const std::string& id) {
    runTask(shell->screen({}).nodes.onToggleFavorite(id));
    settle();
  }
  std::string stored() const { return prefs->getString("halvyn.favorite_nodes").value_or("-"); }
  std::vector<std::string> favorites() const { return state()._favoriteNodeIds; }
};

TEST_F(ShellFavoritesTest, TheStarMarksAndUnmarksTrimmedIdsUpToFive) {
  start();
  star(" a ");
  EXPECT_EQ(favorites(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(stored(), R"(["a"])");
  star("   ");
  EXPECT_EQ(favorites(), (std::vector<std::string>{"a"}));
  for (const char* id : {"b", "c", "d", "e"}) star(id);
  EXPECT_EQ(stored(), R"(["a","b","c","d","e"])");

  // A sixth is refused with a warning and nothing is written.
  const auto writes = prefs->log.size();
  star("f");
  EXPECT_EQ(ui.toasts.back(), (ShownToast{t("en", "Favorite node limit reached"),
                                          "Favorite node limit reached", "warning"}));
  EXPECT_EQ(prefs->log.size(), writes);
  EXPECT_EQ(favorites().size(), 5u);

  // Unmarking one of the five makes room; a new one goes to the end.
  star("c");
  star("f");
  EXPECT_EQ(favorites(), (std::vector<std::string>{"a", "b", "d", "e", "f"}));
  EXPECT_EQ(stored(), R"(["a","b","d","e","f"])");
  // The node list is not consulted: ids of nodes nobody lists are kept.
  EXPECT_TRUE(state()._nodes.empty());
}

TEST_F(ShellFavoritesTest, AFailedWriteKeepsTheListAndSaysSo) {
  start();
  star("a");
  prefs->failWrites("disk full");
  star("b");
  EXPECT_EQ(favorites(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(stored(), R"(["a"])");
  EXPECT_EQ(logLines().front(), "Error Favorite update failed: disk full");
  EXPECT_EQ(ui.toasts.back(),
            (ShownToast{t("en", "Favorite update failed"), "Favorite update failed", "error"}));

  prefs->stopFailing();
  star("b");
  EXPECT_EQ(favorites(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(ShellFavoritesTest, MarksSurviveARestart) {
  start();
  star("x");
  star("y");
  shell.reset();
  start();
  EXPECT_EQ(favorites(), (std::vector<std::string>{"x", "y"}));
}

QDateTime minute(int m) { return QDateTime::fromMSecsSinceEpoch(m * 60'000LL, Qt::UTC); }

std::vector<std::string> idsOf(const std::vector<RecentNodeUsage>& usages) {
  std::vector<std::string> ids;
  for (const auto& usage : usages)
    ids.push_back(usage.nodeId + ":" + std::to_string(usage.useCount));
  return ids;
}

TEST(RecentNodeUsages, StoredRecordsAreReadLeniently) {
  struct Case {
    const char* json;
    const char* id;
    std::int64_t count;
    std::int64_t usedAtMs;
  };
  const Case cases[] = {
      {R"({"nodeId": " n1 ", "lastUsedAt": "2026-01-02T03:04:05Z", "useCount": 3})", "n1", 3,
       1'767'323'045'000},
      {R"({"node_id": "n2", "use_count": "4"})", "n2", 4, 0},
      {R"({"nodeId": "n3", "useCount": 2.6, "lastUsedAt": "yesterday"})", "n3", 3, 0},
      {R"({"nodeId": 42, "useCount": "many"})", "42", 1, 0},
      {R"({"nodeId": "  "})", "", 0, 0},
      {R"(["n4"])", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const RecentNodeUsage usage = RecentNodeUsage::fromJson(Json::parse(c.json));
    EXPECT_EQ(usage.nodeId, c.id);
    EXPECT_EQ(usage.useCount, c.count);
    EXPECT_EQ(usage.lastUsedAt.toMSecsSinceEpoch(), c.usedAtMs);
  }
  const auto back = RecentNodeUsage::fromJson(RecentNodeUsage{"n5", minute(90), 7}.toJson());
  EXPECT_EQ(back.toJson().dump(),
            R"({"nodeId":"n5","lastUsedAt":"1970-01-01T01:30:00.000Z","useCount":7})");
}

TEST(RecentNodeUsages, OneRecordPerNodeNewestFirstAtMostTwelve) {
  // The newer record of a node wins whatever its count; on equal times the higher count does.
  const auto kept = normalizeRecentNodeUsages({{"a", minute(1), 9},
                                               {"b", minute(5), 1},
                                               {"a", minute(3), 1},
                                               {"", minute(9), 1},
                                               {"b", minute(5), 4},
                                               {"b", minute(5), 2}});
  EXPECT_EQ(idsOf(kept), (std::vector<std::string>{"b:4", "a:1"}));

  // A first use counts one and goes first; a thirteenth node pushes out the oldest record.
  std::vector<RecentNodeUsage> usages;
  for (int i = 0; i < 12; ++i) usages.push_back({"n" + std::to_string(i), minute(100 - i), 2});
  const auto next = recentNodeUsagesWithUse(usages, "new", minute(200));
  ASSERT_EQ(next.size(), 12u);
  EXPECT_EQ(idsOf(next).front(), "new:1");
  EXPECT_EQ(next.front().lastUsedAt, minute(200));
  EXPECT_EQ(idsOf(next).back(), "n10:2");
  // Another use of a known node raises its count and moves it first.
  EXPECT_EQ(idsOf(recentNodeUsagesWithUse(next, "n5", minute(201))).front(), "n5:3");
}

}  // namespace
}  // namespace halvyn::test
