// Release checks and the install in the shell: when checks run, a required release that blocks
// connecting, the install's progress, cancellation, failure and success, and the exit
// preparation. The backend client is the real one on the fake backend; the installer is a fake.
#include <algorithm>

#include "shell/connecting_shell_test.h"
#include "shell/fake_release_installer.h"
#include "shell_nodes/node_shell_fixture.h"

namespace halvyn::test {
namespace {

// Both the scripted answers and the request count use this one path, so a check sent anywhere else
// would get no scripted answer and would not be counted.
constexpr const char* kReleaseCheckPath = "/api/releases/check-update";
// Sixty-four characters, the length of a SHA-256 digest written as hex text.
const std::string kReleaseDigest(64, 'a');

// Builds the data part of a check's answer. Only "none" is special and carries nothing but
// hasUpdate=false; any other level text goes out unchanged in a full offer. A caller that passes a
// build can place the offer above, at or below the running build.
Json releaseCheckData(const std::string& level, std::int64_t build = 2026121001) {
  if (level == "none") return {{"hasUpdate", false}};
  return {
      {"hasUpdate", true},        {"latestVersion", "1.7.0"},
      {"latestBuild", build},     {"downloadUrl", "https://download.example.net/halvyn-1.7.0.exe"},
      {"sha256", kReleaseDigest}, {"fileSize", 3},
      {"updateLevel", level},     {"releaseNotes", "Faster connections"}};
}

// The same offer as releaseCheckData, already parsed, for tests that put a release into the state
// without running a check. Version and build must stay in step with the JSON, because tests expect
// the identity "1.7.0+2026121001" and log lines that name 1.7.0.
ReleaseUpdateInfo offeredRelease(const std::string& level) {
  ReleaseUpdateInfo info;
  info.hasUpdate = true;
  info.latestVersion = "1.7.0";
  info.latestBuild = 2026121001;
  info.downloadUrl = "https://download.example.net/halvyn-1.7.0.exe";
  info.sha256 = kReleaseDigest;
  info.fileSize = 3;
  info.updateLevel = level;
  return info;
}

// Serves both as the backend's manifest answer and as the manifest signInOnTokyo() puts into the
// state, so a manifest load does not bring in different nodes.
ClientManifest releaseShellManifest() {
  ClientManifest manifest;
  manifest.nodes.push_back(tokyoManifestNode());
  ManifestProxyGroup group;
  group.name = "PROXY";
  manifest.proxyGroups.push_back(group);
  return manifest;
}

// Fixture for checks against the fake backend. A test scripts the check's answer with answer() or
// answers(), calls startShell(), and then runs checks through check() or lets the virtual clock
// bring them. Connecting also needs signInOnTokyo(), after startShell().
class ReleaseShellTest : public ConnectingShellTest<NodeShellTest> {
 protected:
  // A standing answer: it serves repeated checks until another one is scripted for the path.
  void answer(const std::string& level) {
    backend.on("GET", "*", kReleaseCheckPath, FakeResponse::envelope(releaseCheckData(level)));
  }
  // Scripts one response for each check, in the order given. The word "error" is this helper's own
  // and becomes a server error 500; the others go to releaseCheckData. Starting the shell uses up
  // none of them, since its own check waits on the virtual clock.
  void answers(const std::vector<std::string>& levels) {
    std::vector<FakeResponse> responses;
    for (const auto& level : levels) {
      responses.push_back(level == "error"
                              ? FakeResponse::apiError(500, "INTERNAL", "release service down")
                              : FakeResponse::envelope(releaseCheckData(level)));
    }
    backend.onSequence("GET", "*", kReleaseCheckPath, std::move(responses));
  }

  // Only the manifest is scripted here; the answer to the release check is left to the test. No
  // check has gone out when this returns.
  void startShell() {
    backend.on("GET", "*", "/api/v1/client/manifest",
               FakeResponse::envelope(releaseShellManifest().toJson()));
    // Real time for the client: moving the virtual clock never times out a request.
    makeApi(realTime());
    startNodes();
    // Drops what the start itself reported, so that later expectations on toasts and log lines see
    // only what the test caused.
    ui.toasts.clear();
    edit()._runtimeLogs.clear();
  }

  // Writes the signed-in state directly, without a login request. The selected id has to equal the
  // id of the listed node; "jp-1" is also the node that the tests expect in the resume record.
  void signInOnTokyo() {
    auto& s = edit();
    s._authState.signedIn = true;
    s._authState.accessToken = "access";
    s._manifest = std::make_shared<const ClientManifest>(releaseShellManifest());
    NodeInfo node;
    node.id = "jp-1";
    node.name = "Tokyo 01";
    s._nodes = {node};
    s._selectedNodeId = "jp-1";
  }

  // Counts from the backend's own record of requests, so a check that the shell skipped or shared
  // with another does not raise the number.
  std::size_t checks() const {
    const auto& log = backend.requests();
    return std::count_if(log.begin(), log.end(),
                         [](const RecordedRequest& r) { return r.path == kReleaseCheckPath; });
  }

  // Runs a check to its end and then lets the follow-up work finish, so the log and the views can
  // be read at once. A failed check throws out of runTask, which skips settle(); a test that
  // expects a failure must catch it.
  std::optional<ReleaseUpdateInfo> check() {
    auto checking = shell->_checkReleaseUpdate();
    auto result = runTask(std::move(checking));
    settle();
    return result;
  }

  // Builds the views anew from the present state. A ShellScreen taken earlier keeps its old
  // values, so tests call this again after each change they want to see.
  ShellScreen screen() { return shell->screen(CallerContext(shell.get())); }

  // A function-local static is built on first use and kept until the process ends, so the pointer
  // given to the client stays valid from one test to the next.
  static TimerService* realTime() {
    static QtTimerService timers;
    return &timers;
  }
};

TEST_F(ReleaseShellTest, ChecksRunAfterStartAndOnResumeAtMostOnceInFifteenMinutes) {
  answer("none");
  startShell();
  EXPECT_EQ(checks(), 0u);

  // The check at start is tied to the virtual clock: none has gone out until the delay has passed.
  clock.advance(DesktopShell::kStartupReleaseCheckDelay);
  settle();
  EXPECT_EQ(checks(), 1u);
  EXPECT_TRUE(hasLog("Info No update available"));

  // The interval counts from the last check that ran. A resume right after it and another 1 ms
  // before the interval ends send nothing, and these refused resumes do not start the interval
  // again: 1 ms later a resume brings the count to 2.
  shell->didChangeAppLifecycleState(AppLifecycleState::resumed);
  settle();
  clock.advance(DesktopShell::kReleaseCheckInterval - Millis(1));
  shell->didChangeAppLifecycleState(AppLifecycleState::resumed);
  settle();
  EXPECT_EQ(checks(), 1u);

  clock.advance(Millis(1));
  shell->didChangeAppLifecycleState(AppLifecycleState::resumed);
  settle();
  EXPECT_EQ(checks(), 2u);
}

TEST_F(ReleaseShellTest, ConcurrentChecksShareOneRequestAndItsAnswer) {
  FakeResponse held = FakeResponse::envelope(releaseCheckData("recommended"));
  // Holding the answer keeps the first check open, so the second call is sure to meet a check in
  // flight.
  held.hold = true;
  backend.on("GET", "*", kReleaseCheckPath, held);
  startShell();

  auto first = shell->_checkReleaseUpdate();
  auto second = shell->_checkReleaseUpdate();
  // The request travels in real time, so the test waits for the backend to hold it before it looks
  // at the state in between.
  ASSERT_TRUE(spinUntil([&] { return backend.heldCount() == 1; }));
  EXPECT_TRUE(state()._releaseCheckInFlight.has_value());
  EXPECT_TRUE(screen().settings.releaseUpdate == std::nullopt);
  backend.releaseHeld();

  const auto a = runTask(std::move(first));
  const auto b = runTask(std::move(second));
  settle();
  EXPECT_EQ(checks(), 1u);
  // Both callers must get a value, not only the one that sent the request; the comparison below
  // also dereferences both.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->latestVersion, "1.7.0");
  // The shared check has to be cleared once it ends, or a later call could join a finished one.
  EXPECT_FALSE(state()._releaseCheckInFlight.has_value());
}

// What one answer leaves on screen: the log line, the required page or the banner.
TEST_F(ReleaseShellTest, TheAnswerDecidesBetweenNothingTheBannerAndTheRequiredPage) {
  // The expected outcome of one answer; banner and requiredPage say whether that part of the
  // screen is filled.
  struct Case {
    std::string level;
    std::string log;
    bool banner;
    bool requiredPage;
  };
  const std::vector<Case> cases = {
      {"none", "Info No update available", false, false},
      {"recommended", "Info Recommended update available: 1.7.0", true, false},
      {"required", "Info Required update available: 1.7.0", false, true},
  };
  // The order must match the cases, as each check takes the next answer. The shell is the same
  // throughout, so the last round also shows that a required release takes away the banner left by
  // the recommended one.
  answers({"none", "recommended", "required"});
  startShell();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    ASSERT_TRUE(check().has_value());
    EXPECT_TRUE(hasLog(c.log));
    const ShellScreen shown = screen();
    EXPECT_EQ(shown.updateBanner.has_value(), c.banner);
    EXPECT_EQ(shown.requiredUpdate.has_value(), c.requiredPage);
    EXPECT_EQ(shown.contentName, c.requiredPage ? "required-update" : "desktop-shell");
    EXPECT_FALSE(state()._releaseCheckError.has_value());
  }
}

TEST_F(ReleaseShellTest, AFailedCheckKeepsARequiredReleaseButDropsARecommendedOne) {
  // Two pairs of a good answer and a failure: the first failure meets a required release, the
  // second a recommended one.
  answers({"required", "error", "recommended", "error"});
  startShell();

  check();
  // A check that was asked for hands its failure to the caller, and the required page stays up
  // with the error shown on it.
  EXPECT_THROW(check(), std::exception);
  EXPECT_TRUE(screen().requiredUpdate.has_value());
  EXPECT_EQ(screen().requiredUpdate->checkError, "Update check failed");

  check();  // a successful check replaces even a required release
  EXPECT_FALSE(screen().requiredUpdate.has_value());
  EXPECT_TRUE(screen().updateBanner.has_value());

  // The automatic check only logs its failure.
  clock.advance(DesktopShell::kReleaseCheckInterval);
  // The interval has passed, so this resume runs a check by itself and meets the last "error".
  // Nobody awaits it, so the failure is visible only in the state and the log.
  shell->didChangeAppLifecycleState(AppLifecycleState::resumed);
  settle();
  EXPECT_FALSE(state()._releaseUpdate.has_value());
  EXPECT_EQ(state()._releaseCheckError, "Update check failed");
  EXPECT_FALSE(screen().updateBanner.has_value());
  const auto lines = logLines();
  // Only the start of the line is compared, since rfind with position 0 matches at the beginning
  // or not at all. The rest is the client's error text.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.rfind("Warning Automatic update check failed: ", 0) == 0;
  }));
}

TEST_F(ReleaseShellTest, ARequiredReleaseStopsTheProxyRemembersItAndBlocksConnecting) {
  // "none" is used up by the time the connection stands, so the explicit check below is the one
  // that meets "required".
  answers({"none", "required"});
  startShell();
  signInOnTokyo();
  auto connecting = shell->_toggleConnection(CallerContext(shell.get()));
  runTask(std::move(connecting));
  settle();
  ASSERT_TRUE(state()._connected);
  ASSERT_EQ(runtime->starts.size(), 1u);
  UserInfo user;
  user.id = "u-7";
  // Set only after connecting: the account id in the resume record must come from the state at the
  // moment the proxy is stopped.
  edit()._authState.user = user;
  // Switched on so that its clearing can be seen. A recovery still wanted would try to bring back
  // the proxy that was just stopped.
  edit()._recoveryWanted = true;
  // Without this the automatic connection would have no cause to start, and the last expectations
  // of the test would prove nothing.
  edit()._settings.autoConnect = true;

  check();
  EXPECT_FALSE(state()._connected);
  EXPECT_TRUE(hasLog("Warning Proxy stopped because update 1.7.0 is required"));
  EXPECT_FALSE(state()._recoveryWanted);
  ASSERT_TRUE(state()._updateConnectionToResume.has_value());
  EXPECT_EQ(state()._updateConnectionToResume->accountId, "u-7");
  EXPECT_EQ(state()._updateConnectionToResume->nodeId, "jp-1");
  EXPECT_TRUE(screen().requiredUpdate.has_value());

  // Neither the user nor the automatic connection gets through; a request from outside the page
  // (the tray's) is told why.
  ui.toasts.clear();
  auto again = shell->_toggleConnection(CallerContext(shell.get()));
  runTask(std::move(again));
  ASSERT_FALSE(ui.toasts.empty());
  EXPECT_EQ(ui.toasts.back().message, "Connection blocked until the required update is installed");
  EXPECT_EQ(ui.toasts.back().tone, "warning");
  shell->_maybeScheduleAutoConnect();
  settle();
  // Still the one start from before the check: neither attempt reached the runtime.
  EXPECT_EQ(runtime->starts.size(), 1u);
  EXPECT_FALSE(state()._autoConnectTimer);
  EXPECT_FALSE(state()._connected);
}

// A release whose build is not newer than this one is no update, whatever its level: no
// required page, no banner, the connection stays, and the log says why.
TEST_F(ReleaseShellTest, AReleaseNotNewerThanThisBuildIsIgnoredEvenWhenRequired) {
  // The build number is a string macro, so it is parsed to derive the cases from the running
  // build. Equal is the boundary and own - 1 lies below it; both count as not newer.
  const std::int64_t own = std::strtoll(HALVYN_BUILD_NUMBER, nullptr, 10);
  std::vector<FakeResponse> responses;
  for (const auto& [level, build] : std::vector<std::pair<std::string, std::int64_t>>{
           {"required", own}, {"required", own - 1}, {"recommended", own}}) {
    responses.push_back(FakeResponse::envelope(releaseCheckData(level, build)));
  }
  backend.onSequence("GET", "*", kReleaseCheckPath, std::move(responses));
  startShell();
  signInOnTokyo();
  runTask(shell->_toggleConnection(CallerContext(shell.get())));
  settle();
  ASSERT_TRUE(state()._connected);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const auto answer = check();
    ASSERT_TRUE(answer.has_value());
    // The backend said hasUpdate=true, yet the caller gets false: the offer is turned down before
    // the answer is handed out, so callers need no build comparison of their own.
    EXPECT_FALSE(answer->hasUpdate);
    EXPECT_TRUE(hasLog("Info No update available"));
    EXPECT_FALSE(screen().requiredUpdate.has_value());
    EXPECT_FALSE(screen().updateBanner.has_value());
    EXPECT_EQ(screen().contentName, "desktop-shell");
    EXPECT_TRUE(state()._connected);
  }
  for (const std::int64_t build : {own, own - 1}) {
    // HALVYN_VERSION and HALVYN_BUILD_NUMBER are joined to the neighbouring text as adjacent
    // literals, so both must stay string literals.
    EXPECT_TRUE(hasLog("Warning Update 1.7.0+" + std::to_string(build) +
                       " ignored: not newer than this build (" HALVYN_VERSION
                       "+" HALVYN_BUILD_NUMBER ")"))
        << testing::PrintToString(logLines());
  }
  // One start in all: the connection was kept up, not stopped and started again.
  EXPECT_EQ(runtime->starts.size(), 1u);
}

// An update that failed after the app had handed off and ended is told at the next start: the
// log says what the update script recorded, the views show the install error and one toast.
TEST_F(ShellTest, AnUpdateThatFailedAfterTheAppHadGoneIsToldAtStart) {
  auto installer = std::make_shared<FakeReleaseInstaller>();
  // Has to be in place before start(), because that is when the recorded failures are told.
  installer->unshownFailures = {"the updated app did not confirm its start"};
  releaseInstaller = installer;
  start();
  // The toast stays general; the recorded reason goes to the log line only.
  EXPECT_EQ(ui.toasts, (std::vector<ShownToast>{
                           {"Update installation failed", "Update installation failed", "error"}}));
  const auto lines = logLines();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                "Error Update installation failed: the updated app did not confirm its start"),
      lines.end());
  EXPECT_EQ(state()._releaseInstallError, "Update installation failed");
}

// A required answer that arrives after the exit began acts on nothing: the exit's stop is the only
// one, and the log and the views stay as they were.
TEST_F(ReleaseShellTest, ACheckThatEndsAfterTheExitDoesNothing) {
  // The start's own check is over first: held, it would be the one the exit meets, and it times
  // out long before anything releases it.
  answer("none");
  startShell();
  clock.advance(DesktopShell::kStartupReleaseCheckDelay);
  // Counting the request is not enough: the check must also have ended, or the next call would
  // join it instead of sending the held one.
  ASSERT_TRUE(spinUntil([&] { return checks() == 1 && !state()._releaseCheckInFlight; }));
  FakeResponse held = FakeResponse::envelope(releaseCheckData("required"));
  held.hold = true;
  // Replaces the standing "none", so the next check gets an answer that would stop the proxy if it
  // were still acted on.
  backend.on("GET", "*", kReleaseCheckPath, held);
  signInOnTokyo();
  runTask(shell->_toggleConnection(CallerContext(shell.get())));
  settle();
  ASSERT_TRUE(state()._connected);

  const auto before = state()._releaseUpdate;
  const int stopsBefore = runtime->stops;
  auto checking = shell->_checkReleaseUpdate();
  ASSERT_TRUE(spinUntil([&] { return backend.heldCount() == 1; }));
  // The answer comes while the exit's stop is still under way.
  runtime->hold("stop");
  shell->didChangeAppLifecycleState(AppLifecycleState::detached);
  shell->dispose();
  ASSERT_TRUE(spinUntil([&] { return runtime->waiting("stop"); }));
  // Read once the exit's stop is waiting. A further stop would take the ownership over, so a
  // changed value gives it away.
  const std::int64_t exitStopOwner = state()._stoppingOwner;
  backend.releaseHeld();
  // (A check that still acted would begin a stop of its own, queued behind the exit's.)
  ASSERT_TRUE(
      spinUntil([&] { return checking.isReady() || state()._stoppingOwner != exitStopOwner; }));
  runtime->release("stop");
  runTask(shell->exitStop());
  runTask(std::move(checking));
  settle();

  EXPECT_EQ(runtime->stops, stopsBefore + 1);
  EXPECT_EQ(state()._releaseUpdate, before);
  EXPECT_FALSE(hasLog("Warning Proxy stopped because update 1.7.0 is required"));
}

// Fixture for installs: a shell with a fake installer and a recommended release already on the
// banner. The test presses install, then ends the install itself through the fake or the banner's
// cancel.
class ReleaseInstallTest : public ReleaseShellTest {
 protected:
  void SetUp() override {
    // The installer is handed over before the shell starts. The release is put into the state
    // after the start, so no check is needed to offer it.
    releaseInstaller = installer;
    answer("none");
    startShell();
    edit()._releaseUpdate = offeredRelease("recommended");
  }

  // Returns with the install still open. It goes through the banner, so the release on offer must
  // be one that shows a banner, not a required one.
  void pressInstall() {
    screen().updateBanner->onInstall();
    drainEvents();
  }

  // Initialised with the object, so it exists before SetUp() hands it to the shell. Test and shell
  // share this one instance, which lets the test steer an install that the shell began.
  std::shared_ptr<FakeReleaseInstaller> installer = std::make_shared<FakeReleaseInstaller>();
};

TEST_F(ReleaseInstallTest, PressingInstallTwiceStartsOneInstallWhoseProgressReachesTheViews) {
  // The second press comes while the first install is open and must not reach the installer.
  pressInstall();
  pressInstall();
  ASSERT_EQ(installer->requests.size(), 1u);
  const ReleaseInstallRequest& request = installer->requests[0];
  // The identity joins version and build with a plus sign, which keeps two builds of the same
  // version apart.
  EXPECT_EQ(request.release.identity(), "1.7.0+2026121001");
  EXPECT_EQ(request.failureMessage, "Update installation failed");
  EXPECT_EQ(request.restartMessage, "Update installed. Restarting the app...");
  EXPECT_FALSE(request.proxyPort.has_value());  // not connected: the download goes direct

  ShellScreen shown = screen();
  EXPECT_TRUE(shown.updateBanner->installing);
  ASSERT_TRUE(shown.updateBanner->progress);
  // Progress exists from the press on, before the installer has reported anything, with a total of
  // 0 until a size is known.
  EXPECT_EQ(shown.updateBanner->progress->totalBytes, 0);
  EXPECT_TRUE(shown.settings.releaseInstalling);

  installer->progress(ReleaseInstallStage::downloading, 1, 3);
  shown = screen();
  // 1 of 3 bytes is 33.3 percent, shown as 33. Banner and settings page must show the same figure.
  EXPECT_EQ(shown.updateBanner->progress->percent(), 33);
  EXPECT_EQ(shown.settings.releaseInstallProgress->percent(), 33);

  installer->succeed();
  settle();
  EXPECT_FALSE(state()._releaseInstallInFlight.has_value());
  EXPECT_FALSE(state()._releaseInstallProgress);
}

// How an install ends: the log, the toast, the error line and the stored resume record.
TEST_F(ReleaseInstallTest, EachEndOfAnInstallIsReportedAsItShouldBe) {
  // One way for an install to end. An empty toast means that none may appear, and an empty error
  // that no error line is left.
  struct Case {
    std::string name;
    std::function<void()> end;
    std::string log;
    std::optional<ShownToast> toast;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"success", [this] { installer->succeed(); }, "Info Update installer started: 1.7.0",
       ShownToast{"Update installer started", "Update installer started", "success"}, std::nullopt},
      {"cancelled", [this] { screen().updateBanner->onCancel(); }, "Info Update download cancelled",
       std::nullopt, std::nullopt},
      {"failed",
       [this] { installer->fail(std::make_exception_ptr(std::runtime_error("disk full"))); },
       "Error Update installation failed: disk full",
       ShownToast{"Update installation failed", "Update installation failed", "error"},
       "Update installation failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A record is planted before each install, because only then can the test tell a removed
    // record from one that was never there. Its content does not matter here.
    runTask(prefs->set(UpdateConnectionResume::kRecordKey, "{}"));
    edit()._runtimeLogs.clear();
    ui.toasts.clear();
    pressInstall();
    c.end();
    settle();
    EXPECT_TRUE(hasLog(c.log));
    // Turns an empty list into an empty optional, so "no toast at all" can be compared like any
    // other expectation.
    const std::optional<ShownToast> lastToast =
        ui.toasts.empty() ? std::optional<ShownToast>() : std::optional(ui.toasts.back());
    EXPECT_EQ(lastToast, c.toast);
    EXPECT_EQ(state()._releaseInstallError, c.error);
    EXPECT_EQ(screen().settings.releaseInstallError, c.error);
    EXPECT_FALSE(state()._releaseInstallInFlight.has_value());
    EXPECT_FALSE(state()._releaseInstallCancellation);
    // A failed or cancelled install leaves nothing to resume on a later manual start.
    EXPECT_EQ(prefs->get(UpdateConnectionResume::kRecordKey).has_value(), c.name == "success");
  }
}

TEST_F(ReleaseInstallTest, AFailureIsLoggedWithItsDiagnosticsForTheDetailedLog) {
  pressInstall();
  // The last reported stage is what the diagnostics name, so this report has to come before the
  // failure.
  installer->progress(ReleaseInstallStage::verifying, 3, 3);
  installer->fail(std::make_exception_ptr(
      ReleaseInstallDiagnosticException("Installer digest mismatch", "expected=aa\nactual=bb")));
  settle();
  const auto& logs = state()._runtimeLogs;
  ASSERT_GE(logs.size(), 2u);
  EXPECT_TRUE(logs[0].detailedOnly);
  // The text is put together from the identity of the target, the last stage, the exception's type
  // with its message, and the exception's own diagnostics. The plain line for the user's log
  // carries the message alone.
  EXPECT_EQ(logs[0].message,
            "Update diagnostics: target=1.7.0+2026121001; stage=verifying\n"
            "halvyn::ReleaseInstallDiagnosticException: Installer digest mismatch\n"
            "expected=aa\nactual=bb\n");
  EXPECT_EQ(logs[1].message, "Update installation failed: Installer digest mismatch");
}

TEST_F(ReleaseInstallTest, TheExitPreparationSavesTheConnectionAndStopsTheProxy) {
  // Makes the fake run the shell's exit preparation as part of succeed(), before the install
  // counts as done.
  installer->callBeforeExit = true;
  UpdateConnectionResume saved;
  saved.accountId = "u-7";
  saved.nodeId = "jp-1";
  edit()._updateConnectionToResume = saved;
  pressInstall();
  installer->succeed();
  // The preparation now waits on the virtual clock: the notice is already shown, but nothing is
  // stored until the clock moves.
  drainEvents();
  EXPECT_EQ(ui.toasts.back().message, "Update ready. The app will restart shortly.");
  EXPECT_FALSE(prefs->get(UpdateConnectionResume::kRecordKey).has_value());  // after 3 s

  clock.advance(DesktopShell::kUpdateExitDelay);
  settle();
  // The record is what the next start reads to bring the connection back, so it must be in the
  // store before the app goes.
  EXPECT_EQ(prefs->getString(UpdateConnectionResume::kRecordKey), saved.toJsonText());
  EXPECT_TRUE(hasLog("Warning Proxy stopped for application update"));
  EXPECT_TRUE(hasLog("Info Update installer started: 1.7.0"));
}

TEST_F(ReleaseInstallTest, AnIncompleteProxyStopFailsTheHandOff) {
  installer->callBeforeExit = true;
  // The installer reports success here, yet the install must end as failed: handing off with the
  // system proxy still set would leave the system pointing at a proxy that is gone.
  systemSettings->refuseProxyOff = true;
  pressInstall();
  installer->succeed();
  drainEvents();
  clock.advance(DesktopShell::kUpdateExitDelay);
  settle();
  EXPECT_TRUE(hasLog("Error Update installation failed: Could not stop the proxy for update"));
  EXPECT_EQ(state()._releaseInstallError, "Update installation failed");
}

TEST_F(ReleaseInstallTest, LeavingTheAppCancelsTheRunningInstall) {
  pressInstall();
  ASSERT_EQ(installer->requests.size(), 1u);
  shell->dispose();
  settle();
  // Looks at the token in the request the installer received, since that is how a running download
  // learns that it should stop.
  EXPECT_TRUE(installer->requests[0].cancellation->isCancelled());
}

// A user's own choice of mode, node or scene wins over the connection saved before an update.
TEST_F(ReleaseShellTest, CancellingAPendingResumeForgetsItEverywhere) {
  answer("none");
  startShell();
  UpdateConnectionResume resume;
  resume.nodeId = "jp-1";
  edit()._pendingUpdateResume = resume;
  edit()._connecting = true;  // the resumed connection's attempt was on its way
  // The resume exists twice, pending in the state and as a record in the store. Both must go, or
  // the next start would bring the old connection back.
  runTask(prefs->set(UpdateConnectionResume::kRecordKey, resume.toJsonText()));

  runTask(shell->_cancelPendingUpdateRecovery());
  settle();
  EXPECT_FALSE(state()._pendingUpdateResume.has_value());
  EXPECT_FALSE(state()._connecting);
  EXPECT_FALSE(prefs->get(UpdateConnectionResume::kRecordKey).has_value());
}

TEST_F(ReleaseShellTest, WithoutAnInstallerNoInstallIsOffered) {
  answer("none");
  startShell();
  edit()._releaseUpdate = offeredRelease("recommended");
  ShellScreen shown = screen();
  ASSERT_TRUE(shown.updateBanner.has_value());
  // An empty callback is how the views are told that an action is not on offer. The manual
  // download stays, so the user still has a way to the release.
  EXPECT_FALSE(shown.updateBanner->onInstall);
  EXPECT_TRUE(shown.updateBanner->onManualDownload);
  EXPECT_FALSE(shown.settings.onInstallRelease);

  edit()._releaseUpdate = offeredRelease("required");
  shown = screen();
  ASSERT_TRUE(shown.requiredUpdate.has_value());
  EXPECT_FALSE(shown.requiredUpdate->onInstall);
}

}  // namespace
}  // namespace halvyn::test
