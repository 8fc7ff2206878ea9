/*
 * Clicks the star of node rows on the real nodes page and checks that each toggle reaches the
 * shell's favourite ids, the stored preference and the list model. SetUp fills the shell's state
 * before the page is built from it. clickStar then presses where the row's delegate draws the
 * star, and starred reads the flag back from the model.
 */
#include <gtest/gtest.h>

#include <QListView>
#include <QTest>

#include "pages/nodes/node_list_view.h"
#include "pages/nodes/nodes_page.h"
#include "shell/shell_fixture.h"
#include "shell_nodes_page.h"

namespace halvyn::test {
namespace {

NodeInfo listed(const std::string& id, bool imported = false) {
  NodeInfo node;
  node.id = id;
  node.name = "Node " + id;
  node.region = "Japan";
  node.countryCode = "JP";
  node.latencyMs = 40;
  node.available = true;
  node.isImported = imported;
  return node;
}

// The nodes page offscreen, built from a real shell's composed screen and rebuilt on every
// change of the shell, as the window does.
class FavoriteStarTest : public ShellTest {
 protected:
  void SetUp() override {
    start();
    // state() is read-only to tests, so the cast writes straight into it. This has to come before
    // showNodesPageOf for the page's first build to hold these nodes.
    auto& s = const_cast<DesktopShellState&>(state());
    UserInfo user;
    user.id = "u-1";
    user.allowImportOwnNodes = true;
    user.subscription.kind = SubscriptionAccessKind::available;
    s._authState = AuthState{true, "token-1", "refresh-1", user};
    s._nodes = {listed("a"), listed("b"), listed("own-1", true)};
    auto import = std::make_shared<OwnNodeImportState>();
    import->nodes.resize(1);
    s._ownNodeImportState = import;

    page = showNodesPageOf(*shell, prefs.get(), &ui, holder);
    drainEvents();
  }
  void TearDown() override {
    // The page was built on the base fixture's shell and prefs, so its widgets go before the base
    // tears those down.
    holder.reset();
    ShellTest::TearDown();
  }

  // A failed ASSERT_TRUE leaves only this helper, not the calling test, which goes on to its own
  // checks.
  void clickStar(const std::string& id) {
    const QRect row = page->nodeRowRect(id);
    ASSERT_TRUE(row.isValid()) << id;
    QTest::mouseClick(page->listView()->viewport(), Qt::LeftButton, {},
                      NodeRowDelegate::favoriteRect(row).center());
    drainEvents();
    settle();
    drainEvents();
  }
  bool starred(const std::string& id) const {
    auto* model = static_cast<NodeListModel*>(page->listView()->model());
    const int row = model->rowOfNode(id);
    // A node missing from the list also counts as not starred, so a false result alone does not
    // prove that its row exists.
    return row >= 0 && model->rowAt(row).favorite;
  }

  std::unique_ptr<QWidget> holder;
  NodesPage* page = nullptr;
};

TEST_F(FavoriteStarTest, StarsOfServiceAndImportedNodesReachTheShellAndComeBackFilled) {
  clickStar("b");
  clickStar("own-1");
  // Favourites keep the order of the clicks, and the preference stores the same order as a JSON
  // array.
  EXPECT_EQ(state()._favoriteNodeIds, (std::vector<std::string>{"b", "own-1"}));
  EXPECT_EQ(prefs->getString("halvyn.favorite_nodes"), R"(["b","own-1"])");
  EXPECT_TRUE(starred("b"));
  EXPECT_TRUE(starred("own-1"));
  EXPECT_FALSE(starred("a"));

  // A second click on the same star takes the id out again and leaves the other favourite in
  // place.
  clickStar("b");
  EXPECT_EQ(state()._favoriteNodeIds, (std::vector<std::string>{"own-1"}));
  EXPECT_FALSE(starred("b"));
}

}  // namespace
}  // namespace halvyn::test
