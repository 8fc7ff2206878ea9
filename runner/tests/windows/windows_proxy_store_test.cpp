// The registry store with its snapshot, on the registry of the test's own prefix.

#include <gtest/gtest.h>

#include "proxy_settings_store.h"
#include "system_proxy.h"
#include "windows_test_support.h"

namespace halvyn::runner {
namespace {

using namespace wintest;

// Checks the registry store against real registry values: each test starts from kUser with no
// snapshot, changes the settings through applyProxy() and restoreProxy() or by direct writes, then
// reads the registry back. The snapshot value links the two calls, since enabling saves the user's
// settings there and restoring uses and deletes it. In kUser the proxy is off and ProxyServer does
// not exist, so a restore has to delete a value as well as overwrite one.
const ProxySettings kUser{ProxyValue::dword(0), ProxyValue::absent()};

class RegistryProxyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    deleteSnapshot();
    // An absent value is deleted, so a ProxyServer left by an earlier test does not carry over.
    writeSettings(kUser);
  }
  void TearDown() override { deleteSnapshot(); }
};

TEST_F(RegistryProxyStoreTest, EnableWritesTheValuesAndTheCommittedSnapshot) {
  ASSERT_TRUE(applyProxy(true, 7890));
  EXPECT_EQ(readValue(kInternetSettings, L"ProxyEnable"), ProxyValue::dword(1));
  ProxyValue server = readValue(kInternetSettings, L"ProxyServer");
  EXPECT_EQ(server.valueType, kRegSz);
  // 15 UTF-16 units of two bytes: 14 characters and the terminating null.
  EXPECT_EQ(server.bytes.size(), 30u);
  EXPECT_EQ(server, localProxySettings(7890).proxyServer);

  ProxyValue snapshot = readValue(kSnapshotKey, L"Snapshot");
  EXPECT_EQ(snapshot.valueType, kRegBinary);
  EXPECT_EQ(snapshot.bytes.size(), 94u);
  EXPECT_EQ(parseProxySnapshot(snapshot.bytes),
            (ProxySnapshot{kUser, localProxySettings(7890), std::nullopt}));

  // A second enable must keep the settings saved by the first. Had it saved what it found, the
  // restore would bring back port 7890 and not kUser.
  ASSERT_TRUE(applyProxy(true, 1080));
  ASSERT_TRUE(restoreProxy());
  EXPECT_EQ(readSettings(), kUser);
  EXPECT_FALSE(readValue(kSnapshotKey, L"Snapshot").present);
}

// Having nothing to restore counts as success, and a proxy set by someone else stays.
TEST_F(RegistryProxyStoreTest, RestoreWithoutSnapshotChangesNothing) {
  const ProxySettings other{ProxyValue::dword(1), ProxyValue::asciiString("corp:8080")};
  writeSettings(other);
  EXPECT_TRUE(restoreProxy());
  EXPECT_EQ(readSettings(), other);
}

TEST_F(RegistryProxyStoreTest, AJournalLeftByAStopIsResolved) {
  // Stopped after "ProxyServer" was written and before "ProxyEnable".
  const ProxySettings local = localProxySettings(7890);
  std::vector<std::uint8_t> journal =
      *serializeProxySnapshot(ProxySnapshot{kUser, local, ProxySnapshot::Pending{kUser, local}});
  writeValue(kSnapshotKey, L"Snapshot", ProxyValue{true, kRegBinary, journal});
  // ProxyEnable is still kUser's 0, so the registry now matches neither side of the pending change
  // as a whole.
  writeValue(kInternetSettings, L"ProxyServer", local.proxyServer);
  ASSERT_TRUE(restoreProxy());
  EXPECT_EQ(readSettings(), kUser);
  EXPECT_FALSE(readValue(kSnapshotKey, L"Snapshot").present);
}

TEST_F(RegistryProxyStoreTest, UnreadableSnapshotsAndOversizeValues) {
  auto store = registryStore();
  std::optional<ProxySnapshot> snapshot;
  // A DWORD is the wrong type for a snapshot; the next one has the right type but is one byte over
  // 64 KiB.
  writeValue(kSnapshotKey, L"Snapshot", ProxyValue::dword(2));
  EXPECT_EQ(store->loadSnapshot(snapshot), ProxySettingsStore::SnapshotLoad::Unreadable);
  writeValue(kSnapshotKey, L"Snapshot",
             ProxyValue{true, kRegBinary, std::vector<std::uint8_t>(65537, 0)});
  EXPECT_EQ(store->loadSnapshot(snapshot), ProxySettingsStore::SnapshotLoad::Unreadable);

  // With the proxy still on the local port, the unreadable snapshot turns it off.
  writeSettings(localProxySettings(7890));
  // The user's own settings cannot be known here, so the proxy is only switched off and the
  // snapshot dropped.
  ASSERT_TRUE(restoreProxy());
  EXPECT_EQ(readValue(kInternetSettings, L"ProxyEnable"), ProxyValue::dword(0));
  EXPECT_FALSE(readValue(kSnapshotKey, L"Snapshot").present);

  writeValue(kInternetSettings, L"ProxyServer",
             ProxyValue{true, kRegSz, std::vector<std::uint8_t>(65538, 'a')});
  ProxySettings current;
  EXPECT_FALSE(store->readCurrent(current));
  // Settings that cannot be read cannot be saved for a restore, so enabling fails and leaves no
  // snapshot.
  EXPECT_FALSE(applyProxy(true, 7890));
  EXPECT_FALSE(readValue(kSnapshotKey, L"Snapshot").present);
}

TEST_F(RegistryProxyStoreTest, AMissingKeyReadsAsAbsentValues) {
  ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, kInternetSettings), ERROR_SUCCESS);
  // Filled beforehand, so a readCurrent() that succeeds without setting both values is noticed.
  ProxySettings current{ProxyValue::dword(3), ProxyValue::dword(4)};
  ASSERT_TRUE(registryStore()->readCurrent(current));
  EXPECT_EQ(current, ProxySettings{});
  ASSERT_TRUE(applyProxy(true, 7890));
  ASSERT_TRUE(restoreProxy());
  EXPECT_EQ(readSettings(), ProxySettings{});
}

}  // namespace
}  // namespace halvyn::runner
