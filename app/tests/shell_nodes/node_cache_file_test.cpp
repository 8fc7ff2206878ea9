#include <QFileInfo>

#include "base/platform/data_protector.h"
#include "base/platform/file_system.h"
#include "base/store/background_writer.h"
#include "base/store/file_secret_store.h"
#include "node_shell_fixture.h"

namespace halvyn::test {
namespace {

using NodeCacheFileTest = NodeShellTest;

// The offline copy of an account's manifest and node list grows with the list (megabytes for a
// large account): it is kept encrypted in a file of its own, and the secret store holds the
// secrets alone. A copy an earlier version left in the secret store goes with the next save.
// (Ten times the nodes shows the growth; the sizes stay small for the sanitised CI build.)
TEST_F(NodeCacheFileTest, TheSecretStoreDoesNotGrowWithTheNodeList) {
  std::map<int, qint64> secretBytes;
  std::map<int, qint64> cacheBytes;
  for (const int count : {100, 1'000}) {
    SCOPED_TRACE(count);
    TempDir dir;
    auto files = createNativeFileSystem();
    auto protector = createUserDataProtector(files.get(), dir.file("secrets.key").toStdString());
    BackgroundWriter writer;
    const std::string secretsPath = dir.file("secrets.bin").toStdString();
    const std::string cachePath = dir.file("node-cache.bin").toStdString();
    auto secretStore =
        std::make_shared<FileSecretStore>(files.get(), protector.get(), secretsPath, &writer);
    auto cacheStore =
        std::make_shared<FileSecretStore>(files.get(), protector.get(), cachePath, &writer);
    runTask(secretStore->write("halvyn.auth.token", "bearer-token"));
    runTask(secretStore->write(SecureClientManifestCacheStore::_key("u-1"), "{\"earlier\":1}"));

    // The manifest an earlier connect cached, and the list the backend now gives.
    ClientManifest manifest;
    Json nodes = Json::array();
    for (int i = 0; i < count; ++i) {
      const std::string id = "n" + std::to_string(i);
      manifest.nodes.push_back(manifestNode(id, "Node " + id, id + ".example.net"));
      nodes.push_back(node(id, "Node " + id, id + ".example.net"));
    }
    runTask(SecureClientManifestCacheStore(cacheStore.get(), &clock).saveManifest("u-1", manifest));
    backend.on("GET", "*", "/api/v1/client/nodes", nodesPage(nodes));

    DesktopShellConfig c = config();
    c.api = api ? api : makeApi();
    c.secrets = secretStore;
    c.nodeCache = cacheStore;
    c.latencyProbe = probe;
    c.nodeRuntime = nodeRuntime;
    shell = std::make_unique<DesktopShell>(std::move(c));
    shell->initState();
    settle();
    signIn(user());
    loadNodes();
    ASSERT_EQ(state()._nodes.size(), static_cast<std::size_t>(count));
    shell->dispose();
    runTask(shell->tasks().idle());
    shell.reset();
    writer.waitForIdle();

    FileSecretStore secretsAgain(files.get(), protector.get(), secretsPath);
    EXPECT_EQ(runTask(secretsAgain.read("halvyn.auth.token")), "bearer-token");
    EXPECT_EQ(runTask(secretsAgain.read(SecureClientManifestCacheStore::_key("u-1"))),
              std::nullopt);
    FileSecretStore cacheAgain(files.get(), protector.get(), cachePath);
    const auto cached = runTask(SecureClientManifestCacheStore(&cacheAgain, &clock).load("u-1"));
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->nodes.size(), static_cast<std::size_t>(count));
    secretBytes[count] = QFileInfo(QString::fromStdString(secretsPath)).size();
    cacheBytes[count] = QFileInfo(QString::fromStdString(cachePath)).size();
  }
  EXPECT_EQ(secretBytes[100], secretBytes[1'000]);
  EXPECT_LT(secretBytes[1'000], 1'024);
  EXPECT_GT(cacheBytes[1'000], 5 * cacheBytes[100]);
}


// Writing the node cache reads and seals the whole file, a long job for a large account: the list
// is on screen and a fetched manifest goes on to the connection before that write is done, and the
// write still lands afterwards, in the order the two were asked for.
TEST_F(NodeCacheFileTest, TheListAndTheManifestDoNotWaitForTheCacheWrite) {
  ClientManifest cached;
  cached.nodes.push_back(manifestNode("old", "Old", "old.example.net"));
  runTask(SecureClientManifestCacheStore(nodeSecrets.get(), &clock).saveManifest("u-1", cached));
  backend.on("GET", "*", "/api/v1/client/nodes",
             nodesPage(Json::array({node("n1", "Tokyo", "t.example.net")})));
  backend.on("GET", "*", "/api/v1/client/manifest",
             FakeResponse::envelope(
                 {{"defaults", {{"mixedPort", 1080}}},
                  {"nodes", Json::array({{{"id", "n1"},
                                          {"name", "Tokyo"},
                                          {"server", "t.example.net"},
                                          {"port", 443}}})},
                  {"proxyGroups", Json::array({{{"name", "PROXY"}}})}}));
  startNodes();
  signIn(user());
  nodeSecrets->holdWrites();

  auto loading = shell->_loadNodes();
  ASSERT_TRUE(spinUntil([&] { return !state()._nodes.empty(); }));
  EXPECT_EQ(state()._nodes.front().id, "n1");
  EXPECT_FALSE(state()._nodesLoading);
  auto fetching = shell->_fetchManifestWithOwnNodes();
  ASSERT_TRUE(spinUntil([&] { return fetching.isReady(); }));
  EXPECT_EQ(runTask(std::move(fetching))->nodes.size(), 1u);
  ASSERT_TRUE(spinUntil([&] { return nodeSecrets->heldWrites() == 1; }));

  nodeSecrets->releaseWrites();
  runTask(std::move(loading));
  ASSERT_TRUE(spinUntil([&] {
    if (nodeSecrets->heldWrites() > 0) nodeSecrets->releaseWrites();
    return shell->tasks().running() == 0;
  }));
  const auto entry = runTask(SecureClientManifestCacheStore(nodeSecrets.get(), &clock).load("u-1"));
  ASSERT_TRUE(entry);
  ASSERT_EQ(entry->nodes.size(), 1u);
  EXPECT_EQ(entry->nodes.front().id, "n1");
  ASSERT_EQ(entry->manifest.nodes.size(), 1u);
  EXPECT_EQ(entry->manifest.nodes.front().id, "n1");
  for (const std::string& line : logLines()) {
    EXPECT_EQ(line.find("cache failed"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace halvyn::test
