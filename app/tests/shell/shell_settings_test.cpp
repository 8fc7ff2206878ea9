/*
 * Covers how stored settings come back at start and how the switches change them later. The
 * restore tests seed the preferences, start the shell, and compare the state with what is left in
 * the store, since bad values are repaired, removed or merely ignored depending on the key. The
 * switch tests call the shell's setters on a running shell and follow the result to the state, the
 * store, the tray, the log and the toasts. Seeds and failures must be in place before the start,
 * because the restore runs within it.
 */
#include "services/diagnostics/diagnostic_url.h"
#include "shell_fixture.h"

namespace halvyn::test {
namespace {

using SettingsRestoreTest = ShellTest;

// A stored port, the port then in use, and whether the key survives the start.
struct PortCase {
  const char* name;
  Json stored;
  int port;
  bool keyKept;
};

// Accepted ports run from 1 to 65535. Anything else falls back to 20260 and its key is removed, so
// the bad value is not met again at the next start. The text "8080" is refused too: the value must
// be a number, not digits in a string.
TEST_F(SettingsRestoreTest, PortOutOfRangeIsRemovedAndTheDefaultKept) {
  const PortCase cases[] = {
      {"zero", 0, 20260, false},      {"above range", 70000, 20260, false},
      {"negative", -1, 20260, false}, {"not a number", "8080", 20260, false},
      {"lowest", 1, 1, true},         {"highest", 65535, 65535, true},
      {"ordinary", 7890, 7890, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets an empty store of its own, so a key removed or kept in one case cannot affect
    // the next.
    prefs = std::make_shared<MemoryPreferencesStore>();
    prefs->seed("halvyn.mixed_port", c.stored);
    start();
    EXPECT_EQ(state()._settings.mixedPort, c.port);
    EXPECT_EQ(prefs->get("halvyn.mixed_port").has_value(), c.keyKept);
    shell.reset();
  }
}

// The stored text, the mode read from it, and the text in the store after the start.
struct ModeCase {
  const char* stored;
  ProxyMode mode;
  const char* storedAfter;
};

// Case and outer spaces are ignored, so "TUN" gives tunnel mode. Direct is no longer a mode to
// start in: it becomes rule and the store is rewritten. Unknown text also gives rule but is left
// as it was, so storedAfter is still "nonsense".
TEST_F(SettingsRestoreTest, ModeTextIsReadLenientlyAndDirectRepaired) {
  const ModeCase cases[] = {
      {"Direct ", ProxyMode::rule, "rule"},      {"direct", ProxyMode::rule, "rule"},
      {"TUN", ProxyMode::tunnel, "TUN"},         {"global", ProxyMode::global, "global"},
      {"nonsense", ProxyMode::rule, "nonsense"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    prefs = std::make_shared<MemoryPreferencesStore>();
    prefs->seed("halvyn.connection_mode", c.stored);
    start();
    EXPECT_EQ(state()._mode, c.mode);
    EXPECT_EQ(prefs->getString("halvyn.connection_mode"), c.storedAfter);
    shell.reset();
  }
}

// The stored address, the one used, and whether the key survives; a removed key means that the
// text was rejected.
struct ProbeCase {
  const char* stored;
  std::string used;
  bool keyKept;
};

// A missing scheme becomes http, outer spaces go, and the host is put in lower case. Empty text
// counts as no choice, so the default is used and the key stays. The former default, a scheme
// other than HTTP or HTTPS, and an address without a host are removed.
TEST_F(SettingsRestoreTest, HealthProbeAddressIsNormalisedOrRemoved) {
  const std::string fallback = ClientSettings::kDefaultHealthProbeUrl;
  const ProbeCase cases[] = {
      {"example.com/check", "http://example.com/check", true},
      {" https://Example.com/ ", "https://example.com/", true},
      {"", fallback, true},
      {DesktopShell::kFormerHealthProbeUrl, fallback, false},
      {"ftp://example.com", fallback, false},
      {"http://", fallback, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    prefs = std::make_shared<MemoryPreferencesStore>();
    prefs->seed("halvyn.health_probe_url", c.stored);
    start();
    EXPECT_EQ(state()._settings.healthProbeUrl, c.used);
    if (c.keyKept) {
      // The store keeps the text as it was written.
      EXPECT_EQ(prefs->getString("halvyn.health_probe_url"), c.stored);
    } else {
      EXPECT_FALSE(prefs->get("halvyn.health_probe_url"));
    }
    shell.reset();
  }
}

TEST_F(SettingsRestoreTest, AGivenDefaultProbeAddressStandsInUntilOneIsSaved) {
  for (const char* stored : {"", "https://example.com/"}) {
    SCOPED_TRACE(stored);
    prefs = std::make_shared<MemoryPreferencesStore>();
    // The empty case seeds nothing at all, which is how a store looks before any address was
    // saved.
    if (*stored) prefs->seed("halvyn.health_probe_url", stored);
    DesktopShellConfig c = config();
    c.defaultHealthProbeUrl = "http://127.0.0.1:8080/generate_204";
    // The shell is built by hand because the configuration has to be changed before it is
    // constructed.
    shell = std::make_unique<DesktopShell>(std::move(c));
    shell->initState();
    settle();
    EXPECT_EQ(state()._settings.healthProbeUrl,
              *stored ? stored : "http://127.0.0.1:8080/generate_204");
    shell.reset();
  }
}

TEST_F(SettingsRestoreTest, StoredValuesAreAppliedInOneGo) {
  prefs->seed("halvyn.protocol_scene", "game");
  prefs->seed("halvyn.home_node_card_mode", "recently_used");
  prefs->seed("halvyn.tun_enabled", true);
  prefs->seed("halvyn.start_on_boot", true);
  prefs->seed("halvyn.auto_connect", true);
  prefs->seed("halvyn.auto_check_update", false);
  prefs->seed("halvyn.show_logs", true);
  prefs->seed("halvyn.activation.telemetry_enabled", false);
  prefs->seed("halvyn.live_traffic_enabled", false);
  prefs->seed("halvyn.selected_node", "node-7");
  prefs->seed("halvyn.dismissed_queued_plan_notices", Json::array({"a", "b"}));
  // A key with no setting behind it any more: the restore deletes it, as checked below.
  prefs->seed("halvyn.system_proxy_guard", true);
  // Entries are trimmed, then blanks, repeats and non-strings are dropped, and the list stops at
  // five. " a " becomes "a", the second "a" and the 5 go, and "f" and "g" no longer fit.
  prefs->seed("halvyn.favorite_nodes", R"([" a ", "b", "", "a", 5, "c", "d", "e", "f", "g", " "])");
  // Both spellings of the keys are read, and a count may be text, so "4" becomes 4. An entry with
  // an empty id or one that is no object is dropped. Without a time an entry counts as used at the
  // epoch, which puts x behind y.
  prefs->seed("halvyn.recent_nodes",
              R"([{"node_id": "x", "use_count": "4"},
                  {"nodeId": "y", "lastUsedAt": "2026-01-02T00:00:00Z", "useCount": 2},
                  {"nodeId": ""}, 7])");
  // Updates that change the settings; the node list's own first load is an update of its own.
  int updates = 0;
  shell = std::make_unique<DesktopShell>(config());
  // The baseline is taken between construction and initState(), and the signal is connected there
  // as well, so that no change made by the restore is missed.
  ClientSettings seen = shell->state()._settings;
  QObject::connect(shell.get(), &DesktopShell::changed, [&] {
    // Only a signal that comes with different settings counts. Values applied one after another,
    // each with its own signal, would bring the count above 1.
    if (shell->state()._settings == seen) return;
    seen = shell->state()._settings;
    ++updates;
  });
  shell->initState();
  settle();

  EXPECT_EQ(state()._protocolScene, ProtocolScene::game);
  // The stored word "recently_used" is read as the frequent mode.
  EXPECT_EQ(state()._homeNodeCardMode, HomeNodeCardMode::frequent);
  ClientSettings expected;
  expected.tunEnabled = true;
  expected.startOnBoot = true;
  expected.autoConnect = true;
  expected.autoCheckUpdate = false;
  expected.showLogs = true;
  expected.telemetryEnabled = false;
  EXPECT_EQ(state()._settings, expected);
  EXPECT_FALSE(state()._liveTrafficEnabled);
  EXPECT_EQ(state()._selectedNodeId, "node-7");
  EXPECT_EQ(state()._dismissedQueuedPlanNotices, (std::set<std::string>{"a", "b"}));
  EXPECT_FALSE(prefs->get("halvyn.system_proxy_guard"));
  EXPECT_EQ(state()._favoriteNodeIds, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  ASSERT_EQ(state()._recentNodeUsages.size(), 2u);
  EXPECT_EQ(state()._recentNodeUsages[0].nodeId, "y");  // newer first
  EXPECT_EQ(state()._recentNodeUsages[1].nodeId, "x");
  EXPECT_EQ(state()._recentNodeUsages[1].useCount, 4);
  EXPECT_EQ(state()._recentNodeUsages[1].lastUsedAt.toMSecsSinceEpoch(), 0);
  EXPECT_EQ(updates, 1);
  // The last field of the published text is start on boot, restored as true here.
  EXPECT_EQ(tray.publishedStates().back(), "false|rule|en|true");
}

// The record's node wins over the stored selection and counts as one selection, hence generation
// 1. The record leaves the store as it is read, so the next start does not find it again; until
// the resume it lives on in _pendingUpdateResume.
TEST_F(SettingsRestoreTest, UpdateResumeRecordSelectsItsNode) {
  prefs->seed("halvyn.selected_node", "stored-node");
  prefs->seed("halvyn.last_installed_identity", UpdateConnectionResume::kInstalledIdentity);
  prefs->seed("halvyn.update_connection_resume",
              R"({"accountId":"","nodeId":"resume-node","mode":"global","scene":"game",)"
              R"("tunEnabled":false,"legacySelection":false})");
  start();
  EXPECT_EQ(state()._selectedNodeId, "resume-node");
  ASSERT_TRUE(state()._pendingUpdateResume);
  EXPECT_EQ(state()._pendingUpdateResume->mode, ProxyMode::global);
  EXPECT_EQ(state()._nodeSelectionGeneration, 1);
  EXPECT_FALSE(prefs->get("halvyn.update_connection_resume"));
  // The record's mode waits for the resume; the restore does not apply it.
  EXPECT_EQ(state()._mode, ProxyMode::rule);
}

TEST_F(SettingsRestoreTest, LanSharingWithoutCredentialsIsStoredOff) {
  prefs->seed("halvyn.lan_sharing", true);
  secrets.failOpen("secret store locked");
  start();
  EXPECT_FALSE(state()._settings.lanSharing);
  // The switch is also written back as off, so the store does not go on claiming a sharing that
  // could not be set up.
  EXPECT_EQ(prefs->getBool("halvyn.lan_sharing"), false);
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{"Warning LAN sharing credentials are unavailable"}));
}

TEST_F(SettingsRestoreTest, LanSharingWithCredentialsStaysOn) {
  prefs->seed("halvyn.lan_sharing", true);
  start();
  EXPECT_TRUE(state()._settings.lanSharing);
  // A start with sharing switched on must end with credentials in the secret store.
  EXPECT_TRUE(secrets.peek(std::string(LanSharingCredentials::kSecretKey)));
}

// A rule store whose load always fails, used to show that one broken part does not hold up the
// rest of the restore.
class FailingRuleStore final : public ApplicationRoutingRuleStore {
 public:
  QCoro::Task<std::vector<ApplicationRoutingRule>> load() override {
    throw std::runtime_error("Exception: rules unreadable");
    // Never reached, but needed: co_return is what makes load() a coroutine, so the exception is
    // kept in the task and comes out where the task is awaited, not at the call.
    co_return {};
  }
  QCoro::Task<void> save(std::vector<ApplicationRoutingRule>) override { co_return; }
};

TEST_F(SettingsRestoreTest, BrokenApplicationRulesAreLoggedAndTheRestGoesOn) {
  ruleStore = std::make_shared<FailingRuleStore>();
  prefs->seed("halvyn.show_logs", true);
  start();
  EXPECT_TRUE(state()._settingsRestored);
  EXPECT_TRUE(state()._settings.showLogs);
  EXPECT_TRUE(state()._applicationRoutingRules.empty());
  EXPECT_EQ(
      logLines(),
      (std::vector<std::string>{"Warning Application routing restore failed: rules unreadable"}));
}

TEST_F(SettingsRestoreTest, UnreadableStoreKeepsTheDefaults) {
  prefs->failOpen("preferences unreadable");
  // A good port behind a store that cannot be opened: had it been read, the settings would differ
  // from the defaults.
  prefs->seed("halvyn.mixed_port", 7890);
  start();
  EXPECT_FALSE(state()._settingsRestored);
  EXPECT_EQ(state()._settings, ClientSettings{});
  // The failure is not swallowed: it is kept as one escaped failure of the shell's tasks, while
  // _settingsRestored stays false.
  EXPECT_EQ(shell->tasks().escapedFailures().size(), 1u);
}

using SettingsSwitchTest = ShellTest;

TEST_F(SettingsSwitchTest, StartOnBootStoresPublishesAndLogsOnSuccess) {
  start();
  runTask(shell->_setStartOnBoot(shell.get(), true));
  settle();
  EXPECT_TRUE(state()._settings.startOnBoot);
  EXPECT_EQ(prefs->getBool("halvyn.start_on_boot"), true);
  EXPECT_EQ(tray.publishedStates().back(), "false|rule|en|true");
  EXPECT_EQ(logLines().front(), "Info Start on boot: On");
}

TEST_F(SettingsSwitchTest, StartOnBootRefusalToastsAndChangesNothing) {
  start();
  // The system turns the change down without giving a reason, so toast and log carry the general
  // message. The setting is stored only after the system has agreed.
  systemSettings->startOnBootAnswer = false;
  runTask(shell->_setStartOnBoot(shell.get(), true));
  EXPECT_FALSE(state()._settings.startOnBoot);
  EXPECT_FALSE(prefs->get("halvyn.start_on_boot"));
  ASSERT_EQ(ui.toasts.size(), 1u);
  EXPECT_EQ(ui.toasts[0],
            (ShownToast{"Startup setting failed", "Startup setting failed", "error"}));
  EXPECT_EQ(logLines().front(), "Error Startup setting failed");
}

TEST_F(SettingsSwitchTest, StartOnBootFromAPageThatWentAwayStopsSilently) {
  start();
  auto page = std::make_unique<QObject>();
  systemSettings->startOnBootAnswer = false;
  // The copy given to the fake shares its state with this one, so setValue() below lets the held
  // call go on. That allows the page to be destroyed exactly while the system's answer is
  // outstanding.
  Shared<void> answer;
  systemSettings->holdStartOnBoot = answer;
  auto running = shell->_setStartOnBoot(page.get(), true);
  page.reset();
  answer.setValue();
  runTask(std::move(running));
  EXPECT_TRUE(ui.toasts.empty());
  EXPECT_TRUE(logLines().empty());
}

// The system's entry changed after the page that asked had gone: the switch still follows it,
// so that the switch and the system agree at the next start.
TEST_F(SettingsSwitchTest, StartOnBootThatSucceedsAfterThePageWentAwayIsStillSaved) {
  start();
  // The second round begins with the switch on, left so by the first, so both directions are real
  // changes.
  for (const bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    auto page = std::make_unique<QObject>();
    Shared<void> answer;
    systemSettings->holdStartOnBoot = answer;
    auto running = shell->_setStartOnBoot(page.get(), enabled);
    page.reset();
    answer.setValue();
    runTask(std::move(running));
    settle();
    EXPECT_EQ(state()._settings.startOnBoot, enabled);
    EXPECT_EQ(prefs->getBool("halvyn.start_on_boot"), enabled);
    EXPECT_EQ(tray.publishedStates().back(),
              std::string("false|rule|en|") + (enabled ? "true" : "false"));
    ASSERT_FALSE(logLines().empty());
    EXPECT_EQ(logLines().front(), std::string("Info Start on boot: ") + (enabled ? "On" : "Off"));
  }
  EXPECT_TRUE(ui.toasts.empty());
}

// A path the system's entry cannot hold is refused with the reason on the switch.
TEST_F(SettingsSwitchTest, StartOnBootRefusedForItsPathSaysWhyAndChangesNothing) {
  start();
  const std::string reason =
      "Start on boot cannot be turned on: the app's path contains a line break or control "
      "character";
  // Unlike a plain refusal, this one brings its own text, which replaces the general message in
  // both the toast and the log.
  systemSettings->startOnBootRefusal = reason;
  runTask(shell->_setStartOnBoot(shell.get(), true));
  EXPECT_FALSE(state()._settings.startOnBoot);
  EXPECT_FALSE(prefs->get("halvyn.start_on_boot"));
  ASSERT_EQ(ui.toasts.size(), 1u);
  EXPECT_EQ(ui.toasts[0], (ShownToast{reason, reason, "error"}));
  EXPECT_EQ(logLines().front(), "Error " + reason);
}

TEST_F(SettingsSwitchTest, HidingTheLogsLeavesTheLogsPage) {
  start();
  shell->_showPage(MonoPageId::logs);
  runTask(shell->_setShowLogs(false));
  // The logs page goes away with the switch, so a user who is on it must be moved to a page that
  // still exists.
  EXPECT_EQ(state()._page, MonoPageId::settings);
  EXPECT_EQ(prefs->getBool("halvyn.show_logs"), false);
}

TEST_F(SettingsSwitchTest, AutoConnectIsStoredAndLogged) {
  start();
  runTask(shell->_setAutoConnect(true));
  EXPECT_TRUE(state()._settings.autoConnect);
  EXPECT_EQ(prefs->getBool("halvyn.auto_connect"), true);
  EXPECT_EQ(logLines().front(), "Info Auto connect: On");
}

TEST_F(SettingsSwitchTest, TelemetrySwitchStoresTheFlag) {
  start();
  runTask(shell->_setTelemetryEnabled(false));
  EXPECT_FALSE(state()._settings.telemetryEnabled);
  EXPECT_EQ(prefs->getBool("halvyn.activation.telemetry_enabled"), false);
}

TEST_F(SettingsSwitchTest, LiveTrafficOffClearsTheShownRatesAndIsStored) {
  start();
  runTask(shell->_setLiveTrafficEnabled(false));
  EXPECT_FALSE(state()._liveTrafficEnabled);
  // The generation rises from 0 to 1 with the change. The repeated call below leaves it at 1, so
  // the switch acts on a change and not on each call.
  EXPECT_EQ(state()._trafficSampleGeneration, 1);
  EXPECT_EQ(prefs->getBool("halvyn.live_traffic_enabled"), false);
  // The same value again changes nothing.
  runTask(shell->_setLiveTrafficEnabled(false));
  EXPECT_EQ(state()._trafficSampleGeneration, 1);
}

TEST_F(SettingsSwitchTest, HealthProbeAddressIsCheckedStoredAndLogged) {
  start();
  // A refused address comes back as the task's error, with text meant for the user.
  EXPECT_EQ(taskError(shell->_saveHealthProbeUrl("ftp://example.com")),
            "Enter a valid HTTP or HTTPS URL");
  runTask(shell->_saveHealthProbeUrl("probe.example.net/ok"));
  EXPECT_EQ(state()._settings.healthProbeUrl, "http://probe.example.net/ok");
  EXPECT_EQ(prefs->getString("halvyn.health_probe_url"), "http://probe.example.net/ok");
  // Only the host is logged; the path "/ok" is left out.
  EXPECT_EQ(logLines().front(), "Info Connection health target: probe.example.net");

  prefs->failWrites("disk full");
  EXPECT_EQ(taskError(shell->_saveHealthProbeUrl("https://other.example.net")),
            "Health probe URL could not be saved");
  // The write comes before the state changes, so after a failed one the shell goes on using the
  // address that is really stored.
  EXPECT_EQ(state()._settings.healthProbeUrl, "http://probe.example.net/ok");
}

}  // namespace
}  // namespace halvyn::test
