// Apply and restore over an in-memory store: the user's values come back after every change,
// every failed step and every stop half-way.

#include <gtest/gtest.h>

#include "proxy_settings.h"
#include "support/memory_proxy_settings_store.h"
#include "system_proxy.h"

namespace halvyn::runner {
namespace {

using test::MemoryProxySettingsStore;

// Runs applySystemProxy and restore against an in-memory store that counts and logs its changing
// steps, so a test can fail or stop the work at a chosen step. Enabling saves a snapshot before it
// touches the values and again after the notification; restore works from that snapshot and
// deletes it last. The fault tests walk a table of transactions, break one step, clear the faults
// and call restore, which must bring back these user values. The closing tests store a snapshot
// that cannot be decoded and check what can still be recovered.
const ProxySettings kUser{ProxyValue::dword(0), ProxyValue::asciiString("corp.example:3128")};

// Sets the values directly rather than through the store's write calls, so steps and log start out
// empty.
MemoryProxySettingsStore storeWithUserValues() {
  MemoryProxySettingsStore store;
  store.current = kUser;
  return store;
}

// With no snapshot there is nothing to undo. That counts as success, and the step count of 0
// proves that neither a value write nor a notification was made.
TEST(ProxyTransaction, RestoreWithoutSnapshotWritesNothing) {
  MemoryProxySettingsStore store = storeWithUserValues();
  EXPECT_TRUE(store.restore());
  EXPECT_EQ(store.steps, 0);
  EXPECT_EQ(store.current, kUser);
}

TEST(ProxyTransaction, EnableThenDisableBringsTheUserValuesBack) {
  MemoryProxySettingsStore store = storeWithUserValues();
  ASSERT_TRUE(applySystemProxy(store, true, 7890));
  EXPECT_EQ(store.current, localProxySettings(7890));
  // The snapshot goes in before the first value, so a stop between the writes still leaves the
  // user's values on record. The second save marks the transaction as finished: the snapshot's
  // last field, checked below, is empty by then.
  EXPECT_EQ(store.log, (std::vector<std::string>{"saveSnapshot", "ProxyServer", "ProxyEnable",
                                                 "notify", "saveSnapshot"}));
  EXPECT_EQ(store.snapshot(), (ProxySnapshot{kUser, localProxySettings(7890), std::nullopt}));

  store.log.clear();
  // The port plays no part in disabling: 1234 differs from the enabled 7890, and the user's values
  // still come back.
  ASSERT_TRUE(applySystemProxy(store, false, 1234));
  EXPECT_EQ(store.current, kUser);
  EXPECT_FALSE(store.snapshotValue.present);
  // The snapshot is deleted only after both values and the notification. Deleting it earlier would
  // lose the user's values if the process stopped in between.
  EXPECT_EQ(store.log, (std::vector<std::string>{"saveSnapshot", "ProxyServer", "ProxyEnable",
                                                 "notify", "deleteSnapshot"}));
}

// The second enable finds the proxy on port 7890, which is the runner's own setting. Only the
// applied half of the snapshot may move on to 1080; saving 7890 as the user's would make the later
// restore point at the local port.
TEST(ProxyTransaction, SecondEnableKeepsTheUserValuesFromBeforeTheFirst) {
  MemoryProxySettingsStore store = storeWithUserValues();
  ASSERT_TRUE(applySystemProxy(store, true, 7890));
  ASSERT_TRUE(applySystemProxy(store, true, 1080));
  EXPECT_EQ(store.snapshot(), (ProxySnapshot{kUser, localProxySettings(1080), std::nullopt}));
  ASSERT_TRUE(store.restore());
  EXPECT_EQ(store.current, kUser);
}

TEST(ProxyTransaction, ValuesChangedByHandBelongToTheUser) {
  const ProxySettings byHand{ProxyValue::dword(1), ProxyValue::asciiString("other:8080")};

  MemoryProxySettingsStore disabled = storeWithUserValues();
  ASSERT_TRUE(applySystemProxy(disabled, true, 7890));
  // Now the current values differ from the ones the snapshot says were applied, which is how
  // restore can tell that somebody else changed them.
  disabled.current = byHand;
  disabled.log.clear();
  EXPECT_TRUE(disabled.restore());
  EXPECT_EQ(disabled.current, byHand);
  // A single deletion and no value write: the outdated snapshot is dropped and the newer choice
  // stays.
  EXPECT_EQ(disabled.log, std::vector<std::string>{"deleteSnapshot"});

  MemoryProxySettingsStore enabledAgain = storeWithUserValues();
  ASSERT_TRUE(applySystemProxy(enabledAgain, true, 7890));
  enabledAgain.current = byHand;
  ASSERT_TRUE(applySystemProxy(enabledAgain, true, 7891));
  // Enabling again over foreign values takes them as the new user settings, so the older
  // corp.example values are given up on purpose.
  EXPECT_EQ(enabledAgain.snapshot()->userSettings, byHand);
  ASSERT_TRUE(enabledAgain.restore());
  EXPECT_EQ(enabledAgain.current, byHand);
}

// Each refusal must come before the first changing step, because without a known starting state or
// a usable port there would be nothing sound to save or return to.
TEST(ProxyTransaction, PortZeroAndUnreadableValuesWriteNothing) {
  MemoryProxySettingsStore portZero = storeWithUserValues();
  EXPECT_FALSE(applySystemProxy(portZero, true, 0));
  EXPECT_EQ(portZero.steps, 0);

  MemoryProxySettingsStore unreadable = storeWithUserValues();
  unreadable.failReadCurrent = true;
  EXPECT_FALSE(applySystemProxy(unreadable, true, 7890));
  EXPECT_EQ(unreadable.steps, 0);

  MemoryProxySettingsStore noSnapshotAccess = storeWithUserValues();
  noSnapshotAccess.failLoadSnapshot = true;
  EXPECT_FALSE(applySystemProxy(noSnapshotAccess, true, 7890));
  // Restore reports failure here, unlike the case of an absent snapshot: a snapshot that cannot be
  // loaded may still hold the user's values.
  EXPECT_FALSE(noSnapshotAccess.restore());
  EXPECT_EQ(noSnapshotAccess.steps, 0);
}

TEST(ProxyTransaction, AbsentValuesAreRestoredByDeletingThem) {
  MemoryProxySettingsStore store;  // no Internet Settings values at all
  ASSERT_TRUE(applySystemProxy(store, true, 7890));
  ASSERT_TRUE(store.restore());
  // Default settings mean that both values are absent. Writing a 0 or an empty text instead would
  // not compare equal, so the snapshot has to remember absence as well.
  EXPECT_EQ(store.current, ProxySettings{});
}

// Each row: the transaction under test and how many steps it takes when nothing fails.
struct Transaction {
  const char* name;
  // Brings the store into the state before the transaction.
  void (*prepare)(MemoryProxySettingsStore&);
  bool (*run)(MemoryProxySettingsStore&);
  // Bounds the fault loops below, so it must equal the real number of changing steps. If a
  // transaction gains a step, raise this number, or the new last step is not failed by the first
  // fault test.
  int steps;
};

// The five steps are a snapshot save, ProxyServer, ProxyEnable, the notification, and a final save
// or, for restore, the deletion. Numbered from 0, step 4 is thus the final save or deletion.
const Transaction kTransactions[] = {
    {"first enable", [](MemoryProxySettingsStore&) {},
     [](MemoryProxySettingsStore& s) { return applySystemProxy(s, true, 7890); }, 5},
    {"second enable",
     [](MemoryProxySettingsStore& s) { ASSERT_TRUE(applySystemProxy(s, true, 7890)); },
     [](MemoryProxySettingsStore& s) { return applySystemProxy(s, true, 1080); }, 5},
    {"restore", [](MemoryProxySettingsStore& s) { ASSERT_TRUE(applySystemProxy(s, true, 7890)); },
     [](MemoryProxySettingsStore& s) { return s.restore(); }, 5},
};

TEST(ProxyTransactionFaults, AFailedStepLeavesAStateTheNextRestoreRecovers) {
  for (const Transaction& t : kTransactions) {
    for (int step = 0; step < t.steps; ++step) {
      SCOPED_TRACE(std::string(t.name) + ", step " + std::to_string(step) + " fails");
      MemoryProxySettingsStore store = storeWithUserValues();
      t.prepare(store);
      // Taken after prepare, so for the second enable and for restore it holds the local proxy on
      // 7890, not the user's values.
      const ProxySettings before = store.current;
      store.failAt(step);
      EXPECT_FALSE(t.run(store));
      // The rollback of a failed write puts back what was there before the transaction, unless
      // the failing step is the final deletion of a restore, whose values are already the user's.
      if (std::string(t.name) == "restore" && step == t.steps - 1) {
        EXPECT_EQ(store.current, kUser);
      } else {
        EXPECT_EQ(store.current, before);
      }
      store.clearFaults();
      // One restore without faults must be enough, whichever step failed before it.
      EXPECT_TRUE(store.restore());
      EXPECT_EQ(store.current, kUser);
      EXPECT_FALSE(store.snapshotValue.present);
    }
  }
}

TEST(ProxyTransactionFaults, AStopAtAnyStepLeavesAStateTheNextRestoreRecovers) {
  for (const Transaction& t : kTransactions) {
    // Runs one past the last step: with 5 steps, stopping before step 5 lets the transaction
    // finish, and restoring after a complete run must work too.
    for (int step = 0; step <= t.steps; ++step) {
      SCOPED_TRACE(std::string(t.name) + ", stopped before step " + std::to_string(step));
      MemoryProxySettingsStore store = storeWithUserValues();
      t.prepare(store);
      store.crashAt(step);
      // The result is ignored because it depends on the step: a run that is not cut short
      // succeeds.
      t.run(store);
      // A new process finds what the stopped one left behind.
      store.clearFaults();
      EXPECT_TRUE(store.restore());
      EXPECT_EQ(store.current, kUser);
      EXPECT_FALSE(store.snapshotValue.present);
    }
  }
}

TEST(ProxyTransactionFaults, AStopDuringTheRollbackStillLeavesARecoverableState) {
  for (const Transaction& t : kTransactions) {
    // Starts at 1 because step 0 is the snapshot save; when that fails, no proxy value has been
    // written that a rollback would have to put back.
    for (int fail = 1; fail < t.steps; ++fail) {
      // The rollback's own steps are counted on from the failed one. With step 2 failing, the
      // stops tried are 3 to 8; a stop beyond the rollback's end simply does not happen.
      for (int stop = fail + 1; stop <= fail + 6; ++stop) {
        SCOPED_TRACE(std::string(t.name) + ", step " + std::to_string(fail) +
                     " fails, stopped before step " + std::to_string(stop));
        MemoryProxySettingsStore store = storeWithUserValues();
        t.prepare(store);
        store.failAt(fail);
        store.crashAt(stop);
        EXPECT_FALSE(t.run(store));
        store.clearFaults();
        EXPECT_TRUE(store.restore());
        EXPECT_EQ(store.current, kUser);
        EXPECT_FALSE(store.snapshotValue.present);
      }
    }
  }
}

// Without a readable snapshot the user's values are lost, so restore can only switch the proxy
// off. The server text stays as it was, since nothing is known to replace it. One stored value has
// undecodable bytes, the other the wrong registry type.
TEST(ProxyTransactionUnreadableSnapshot, TurnsOffTheLocalProxyAndDropsTheSnapshot) {
  const ProxyValue garbage{true, kRegBinary, {9, 9, 9, 9}};
  const ProxyValue wrongType{true, kRegDword, {2, 0, 0, 0}};
  for (const ProxyValue& stored : {garbage, wrongType}) {
    MemoryProxySettingsStore store = storeWithUserValues();
    ASSERT_TRUE(applySystemProxy(store, true, 7890));
    store.snapshotValue = stored;
    EXPECT_TRUE(store.restore());
    EXPECT_EQ(store.current,
              (ProxySettings{ProxyValue::dword(0), localProxySettings(7890).proxyServer}));
    EXPECT_FALSE(store.snapshotValue.present);
  }
}

// The current server is not the local proxy, so there is nothing to switch off, and the unreadable
// snapshot is the only thing removed.
TEST(ProxyTransactionUnreadableSnapshot, LeavesSomeoneElsesValuesAlone) {
  MemoryProxySettingsStore store = storeWithUserValues();
  store.snapshotValue = ProxyValue{true, kRegBinary, {1, 2, 3}};
  EXPECT_TRUE(store.restore());
  EXPECT_EQ(store.current, kUser);
  EXPECT_EQ(store.log, std::vector<std::string>{"deleteSnapshot"});
}

TEST(ProxyTransactionUnreadableSnapshot, EnableRecoversFirstSoTheLocalPortNeverBecomesTheUsers) {
  MemoryProxySettingsStore store = storeWithUserValues();
  ASSERT_TRUE(applySystemProxy(store, true, 7890));
  store.snapshotValue = ProxyValue{true, kRegBinary, {1, 2, 3}};
  // Enabling has to deal with the damaged snapshot first. Otherwise the values for port 7890 would
  // be saved as the user's, and the restore below would bring a local port back.
  ASSERT_TRUE(applySystemProxy(store, true, 7891));
  EXPECT_EQ(store.current, localProxySettings(7891));
  ASSERT_TRUE(store.restore());
  EXPECT_FALSE(looksLikeLocalProxy(store.current));
  EXPECT_EQ(store.current.proxyEnable, ProxyValue::dword(0));
}

}  // namespace
}  // namespace halvyn::runner
