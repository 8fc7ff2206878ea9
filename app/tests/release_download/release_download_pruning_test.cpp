/*
 * Fills an updates folder with installers, partial files and hand-off jobs of chosen ages, prunes
 * it and checks what is left. Ages are modification times counted back from one `now`, which the
 * prune also receives, so the time a test takes does not matter. Old installers go unless an
 * unfinished job names them, and a job whose plan cannot be read protects them all. The last test
 * runs a whole download to show that pruning comes before the search for a partial file.
 */
#include "services/update/release_download_pruning.h"

#include <QDateTime>
#include <QDir>
#include <chrono>
#include <filesystem>

#include "release_download_fixture.h"

namespace halvyn::test {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kDayMs = 24LL * 60 * 60 * 1000;
// As long as a SHA-256 in hex, which is what a partial file's name carries.
const std::string kHex = std::string(64, 'c');

class UpdatesFolderPruneTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return root + "/" + name; }

  void age(const std::string& name, double days) {
    // Fractions of a day count: 7.1 days are about 613,440,000 ms. The file system wants its own
    // clock's time, hence the conversion from system time.
    const auto when = std::chrono::sys_time<std::chrono::milliseconds>(
        std::chrono::milliseconds(now - static_cast<std::int64_t>(days * kDayMs)));
    fs::last_write_time(path(name), std::chrono::file_clock::from_sys(when));
  }
  void file(const std::string& name, double days, const std::string& text = "MZ") {
    QFile out(QString::fromStdString(path(name)));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(text.data(), static_cast<qint64>(text.size()));
    // Closed before the age is set, as bytes flushed later would renew the modification time.
    out.close();
    age(name, days);
  }
  // A hand-off folder with a plan naming `installer` (none: no plan) and a status (none: none).
  void job(const std::string& name, double days, std::optional<std::string> plan,
           std::optional<std::string> status) {
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(path(name))));
    if (plan) file(name + "/plan.json", days, *plan);
    if (status) file(name + "/status.json", days, *status);
    // Comes last because creating files in a folder renews the folder's own time.
    age(name, days);
  }
  static std::string planFor(const std::string& installer) {
    return Json{{"installerPath", installer}, {"parentPid", 1}}.dump();
  }
  // Looks at the link itself, so a link counts as present even if its target is gone.
  bool exists(const std::string& name) const { return fs::exists(fs::symlink_status(path(name))); }
  void prune() { DefaultWindowsReleaseInstaller::_pruneCompletedDownloads(root, now); }

  TempDir dir;
  // Initialised from `dir`, which therefore has to be declared before it.
  std::string root = dir.path().toStdString();
  std::int64_t now = QDateTime::currentMSecsSinceEpoch();
};

TEST_F(UpdatesFolderPruneTest, OldInstallersGoAndEverythingElseStays) {
  file("HALVYN-2.0-7-setup.exe", 8);
  file("HALVYN-2.0-6-setup.exe", 6);
  file("HALVYN-2.0-7-setup.exe." + kHex + ".part", 8);
  // Together with the six-day installer that stays, this brackets the age limit between 6 and 7.1
  // days. The name has no checksum and still counts as a partial download.
  file("HALVYN-1.9-1-setup.exe.part", 7.1);
  // Other names, however old.
  file("HALVYN-2.0-7-setup.exe." + std::string(64, 'C') + ".part", 30);
  // The installer turns a blank in a version into a dash, so it would not produce this name
  // itself.
  file("HALVYN-2.0 7-setup.exe", 30);
  file("HALVYN--setup.exe", 30);
  file("OTHER-2.0-7-setup.exe", 30);
  file("HALVYN-2.0-7-setup.exe.bak", 30);
  file("notes.txt", 30);
  // A folder and a link with installer names: only plain files may go. The link's target is 30
  // days old, so a check that followed the link would take it for old.
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(path("HALVYN-3-setup.exe"))));
  age("HALVYN-3-setup.exe", 30);
  fs::create_symlink(path("notes.txt"), path("HALVYN-4-setup.exe"));

  prune();

  EXPECT_FALSE(exists("HALVYN-2.0-7-setup.exe"));
  EXPECT_TRUE(exists("HALVYN-2.0-6-setup.exe"));
  EXPECT_FALSE(exists("HALVYN-2.0-7-setup.exe." + kHex + ".part"));
  EXPECT_FALSE(exists("HALVYN-1.9-1-setup.exe.part"));
  for (const char* kept :
       {"HALVYN-2.0 7-setup.exe", "HALVYN--setup.exe", "OTHER-2.0-7-setup.exe",
        "HALVYN-2.0-7-setup.exe.bak", "notes.txt", "HALVYN-3-setup.exe", "HALVYN-4-setup.exe"}) {
    EXPECT_TRUE(exists(kept)) << kept;
  }
  EXPECT_TRUE(exists("HALVYN-2.0-7-setup.exe." + std::string(64, 'C') + ".part"));
}

TEST_F(UpdatesFolderPruneTest, UnfinishedJobsProtectTheirInstallers) {
  struct Row {
    std::string status;  // empty: no status file
  };
  // A job is finished when its state is "complete", or "failed" with `recovered` being the boolean
  // true. The text "true" and a bare array are neither.
  const std::vector<std::optional<std::string>> unfinished = {
      std::nullopt,
      R"({"state":"waiting"})",
      R"({"state":"failed","detail":"x"})",
      R"({"state":"failed","recovered":"true"})",
      R"({"state":"complete")",  // broken: the plan's installer is known, so it is kept
      R"(["complete"])",
  };
  for (std::size_t i = 0; i < unfinished.size(); ++i) {
    const std::string installer = "HALVYN-1." + std::to_string(i) + "-1-setup.exe";
    // Old enough to go on age alone, so only the job can be what keeps it.
    file(installer, 30);
    // Named with other letter case and separators than the file.
    std::string named = QString::fromStdString(path(installer)).toUpper().toStdString();
    // The plan now says "\HALVYN-1.0-1-SETUP.EXE" at its end where the file is
    // "/HALVYN-1.0-1-setup.exe"; an exact comparison would miss it and remove the installer.
    std::replace(named.begin(), named.end(), '/', '\\');
    job("handoff-" + std::to_string(i), 30, planFor(named), unfinished[i]);
  }
  prune();
  for (std::size_t i = 0; i < unfinished.size(); ++i) {
    EXPECT_TRUE(exists("HALVYN-1." + std::to_string(i) + "-1-setup.exe")) << i;
    EXPECT_TRUE(exists("handoff-" + std::to_string(i))) << i;
  }
}

TEST_F(UpdatesFolderPruneTest, AJobThatCannotBeJudgedKeepsEveryInstaller) {
  // None of these gives a usable path: no plan, no object, a blank path, a number, broken JSON. As
  // the job may need any installer, none can be removed.
  const std::vector<std::optional<std::string>> plans = {
      std::nullopt, "[]", R"({"installerPath":"  "})", R"({"installerPath":7})", "{broken",
  };
  for (const auto& plan : plans) {
    file("HALVYN-2.0-7-setup.exe", 8);
    job("handoff-undecided", 1, plan, std::nullopt);
    job("handoff-done", 8, planFor(path("HALVYN-0-1-setup.exe")), R"({"state":"complete"})");
    prune();
    EXPECT_TRUE(exists("HALVYN-2.0-7-setup.exe")) << plan.value_or("<no plan>");
    EXPECT_TRUE(exists("handoff-undecided"));
    // Finished old jobs still go.
    EXPECT_FALSE(exists("handoff-done")) << plan.value_or("<no plan>");
    // Cleared so that no plan.json is carried into the next round.
    fs::remove_all(path("handoff-undecided"));
  }
}

TEST_F(UpdatesFolderPruneTest, FinishedJobsGoWhenOldUnlessTheyHoldALink) {
  file("HALVYN-1-1-setup.exe", 8);
  job("handoff-complete", 8, planFor(path("HALVYN-1-1-setup.exe")), R"({"state":"complete"})");
  file("HALVYN-2-1-setup.exe", 8);
  // Here `recovered` is a real boolean, unlike the quoted "true" above, so the failed job counts
  // as finished.
  job("handoff-recovered", 9, planFor(path("HALVYN-2-1-setup.exe")),
      R"({"state":"failed","detail":"x","recovered":true})");
  file("HALVYN-3-1-setup.exe", 6);
  job("handoff-young", 6, planFor(path("HALVYN-3-1-setup.exe")), R"({"state":"complete"})");
  file("outside.txt", 0);
  job("handoff-linked", 8, planFor(path("HALVYN-9-1-setup.exe")), R"({"state":"complete"})");
  // The link lies one folder further down, so a look at the job's top level alone would not find
  // it.
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(path("handoff-linked/deep"))));
  fs::create_symlink(path("outside.txt"), path("handoff-linked/deep/link"));
  // Making "deep" renewed the folder's time. Without this line the job would stay for being young,
  // and the link would prove nothing.
  age("handoff-linked", 8);

  prune();

  EXPECT_FALSE(exists("handoff-complete"));
  EXPECT_FALSE(exists("HALVYN-1-1-setup.exe"));
  EXPECT_FALSE(exists("handoff-recovered"));
  EXPECT_FALSE(exists("HALVYN-2-1-setup.exe"));
  EXPECT_TRUE(exists("handoff-young"));
  EXPECT_TRUE(exists("HALVYN-3-1-setup.exe"));
  EXPECT_TRUE(exists("handoff-linked/deep/link"));
  EXPECT_TRUE(exists("outside.txt"));
}

TEST(ReleaseInstallerKey, ComparesPathsWithoutCaseOrSeparatorDifferences) {
  EXPECT_EQ(releaseInstallerKey("C:/Users/A/Temp/HALVYN-1-setup.exe"),
            "c:\\users\\a\\temp\\halvyn-1-setup.exe");
  EXPECT_EQ(releaseInstallerKey("/tmp/X/Y.exe"), "\\tmp\\x\\y.exe");
  // A relative path is made absolute against the current folder before the comparison.
  EXPECT_EQ(releaseInstallerKey("rel/A.exe"),
            releaseInstallerKey(QDir::currentPath().toStdString() + "/rel/a.exe"));
}

// Inside a download: an old partial file of the very release is removed first, so the download
// starts again from 0.
TEST_F(ReleaseDownloadTest, AnOldPartialDownloadIsPrunedBeforeTheDownloadLooksAtIt) {
  // The planted file gets its age from the real clock, so the virtual clock is moved to the same
  // time for the eight days to count.
  clock.setNowMs(QDateTime::currentMSecsSinceEpoch());
  // A correct start of the installer: had it survived the pruning, the download could have resumed
  // from byte 1000.
  writeFile(partialPath(), installer.substr(0, 1000));
  fs::last_write_time(partialPath(), fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));

  EXPECT_EQ(install(release()), "<no exception>");
  ASSERT_EQ(downloads().size(), 1u);
  EXPECT_FALSE(downloads()[0].header("range"));
  EXPECT_EQ(progress.front().receivedBytes, 0);
}

}  // namespace
}  // namespace halvyn::test
