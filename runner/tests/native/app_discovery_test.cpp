/*
 * Checks how the list of applications is found, merged and served. The Windows path rules work on
 * text alone, with environment expansion and the file check passed in as functions, so no real
 * Windows files are needed; the Linux sources run on a made-up process folder and desktop entries
 * in a temporary directory. ApplicationCandidates merges sightings of the same file into one entry
 * and sorts them. SystemApplications runs the enumeration on a worker, shares one run among
 * waiting calls, keeps the last good list for a while and gives up on a run that takes too long,
 * all timed by a virtual clock.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <condition_variable>
#include <mutex>
#include <set>

#include "app_discovery_linux.h"
#include "application_discovery.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn::runner {
namespace {

std::u16string u(const char *text) { return QString::fromUtf8(text).toStdU16String(); }
std::string s(const std::u16string &text) { return QString::fromStdU16String(text).toStdString(); }

TEST(WindowsPathText, Normalize) {
  // A ".." cannot climb above a drive root, so "C:\..\..\x.exe" ends as "C:\x.exe", but on a
  // relative path the surplus ".." stays in front. After a server name the share is removed like
  // an ordinary folder. A trailing backslash is kept, and a path with nothing left becomes ".".
  const std::vector<std::pair<const char *, const char *>> cases = {
      {"C:\\Program Files\\App\\App.EXE", "C:\\Program Files\\App\\App.EXE"},
      {"C:\\a\\..\\b\\x.exe", "C:\\b\\x.exe"},
      {"C:/b//x.exe", "C:\\b\\x.exe"},
      {"C:\\.\\b\\.\\x.exe", "C:\\b\\x.exe"},
      {"C:\\..\\..\\x.exe", "C:\\x.exe"},
      {"\\\\server\\share\\..\\x.exe", "\\\\server\\x.exe"},
      {"//server/share/x.exe", "\\\\server\\share\\x.exe"},
      {"a\\..\\..\\x.exe", "..\\x.exe"},
      {"C:\\a\\b\\", "C:\\a\\b\\"},
      {"a\\..", "."},
      {"", "."},
  };
  for (const auto &[path, normalized] : cases) {
    EXPECT_EQ(s(windows_path::normalize(u(path))), normalized) << path;
  }
}

TEST(WindowsPathText, ListableExecutables) {
  // The last path part must end in .exe, in any letter case, with a name before the dot; a stream
  // suffix after a colon does not spoil it. The runner's own programs are refused by their whole
  // file name in whatever folder they lie, so halvyn2.exe still passes.
  const std::vector<std::pair<const char *, bool>> cases = {
      {"C:\\Apps\\App.EXE", true},
      {"C:app.exe", true},
      {"C:\\Apps\\app.exe:stream", true},
      {"C:/Apps/x.y.exe", true},
      {"C:\\Apps\\tool.bat", false},
      {"C:\\Apps\\.exe", false},
      {"C:\\Apps\\app.exe\\", false},
      {"C:\\dir.exe\\file", false},
      {"", false},
      {"C:\\x\\halvyn.exe", false},
      {"D:\\HALVYNService.EXE", false},
      {"C:/other/HalvynCore.exe", false},
      {"C:\\x\\halvyn2.exe", true},
  };
  for (const auto &[path, listable] : cases) {
    EXPECT_EQ(windows_path::isListableExecutable(u(path)), listable) << path;
  }
}

// Replaces the first %ProgramFiles% and leaves other text alone, which makes the expansion
// independent of the machine's environment.
std::u16string expandFake(std::u16string_view text) {
  std::u16string out(text);
  const std::u16string name = u"%ProgramFiles%";
  const auto at = out.find(name);
  if (at != std::u16string::npos) out.replace(at, name.size(), u"C:\\Program Files");
  return out;
}

TEST(WindowsPathText, CleanCommandPath) {
  // A quoted value ends at its closing quote and the arguments after it are dropped; without a
  // closing quote the result is empty. An unquoted value is trimmed and taken whole. Variables are
  // expanded in both forms.
  const std::vector<std::pair<const char *, const char *>> cases = {
      {"\"C:\\App\\app.exe\" --flag \"x\"", "C:\\App\\app.exe"},
      {"\"C:\\App\\app.exe --flag", ""},
      {"  %ProgramFiles%\\x.exe \t", "C:\\Program Files\\x.exe"},
      {"\"%ProgramFiles%\\y.exe\"", "C:\\Program Files\\y.exe"},
      {"   ", ""},
  };
  for (const auto &[value, path] : cases) {
    EXPECT_EQ(s(cleanCommandPath(u(value), expandFake)), path) << value;
  }
}

// Windows rules over a set of existing files (compared without letter case, as
// Windows does).
struct WindowsTable {
  std::set<std::u16string> files;
  // The file check captures this and reads files when a path is added, not when the table is
  // built, so the constructor body can still fill the set. For the same reason a WindowsTable must
  // stay where it was constructed.
  ApplicationCandidates table{windowsPathRules(expandFake, [this](const std::u16string &path) {
    // Lookups and stored paths go through the same normalizing and lowercasing; if one side
    // skipped a step, existing files would count as missing.
    return files.count(asciiLower(windows_path::normalize(path))) > 0;
  })};
  explicit WindowsTable(std::initializer_list<const char *> existing) {
    for (const char *path : existing) files.insert(asciiLower(windows_path::normalize(u(path))));
  }
  std::vector<std::string> list() const {
    std::vector<std::string> out;
    for (const ApplicationEntry &e : table.sorted()) {
      out.push_back(s(e.displayName) + "|" + s(e.executablePath) + "|" + s(e.processName) + "|" +
                    (e.running ? "running" : "-"));
    }
    return out;
  }
};

TEST(ApplicationCandidates, OneEntryPerFileTheFirstSourceNamesIt) {
  WindowsTable t({"C:\\Program Files\\App\\App.EXE", "C:\\b\\x.exe",
                  "C:\\Program Files\\Tool\\tool.exe", "C:\\halvyn.exe"});
  // An entry added without a name takes the file name without its extension, "App" for App.EXE,
  // and keeps it: "Application" and "Ex" arrive later and do not appear in the expected list. The
  // path also keeps its first spelling, in normalized form.
  t.table.add(u"C:\\Program Files\\App\\App.EXE", u"", true);
  t.table.add(u"C:\\PROGRAM FILES\\APP\\app.exe", u"", false);
  t.table.add(u"C:\\Program Files\\App\\App.exe", u"Application", false);
  t.table.add(u"C:\\a\\..\\b\\x.exe", u"", false);
  t.table.add(u" C:/b//x.exe ", u"  Ex  ", false);  // fills the empty name
  t.table.add(u"%ProgramFiles%\\Tool\\tool.exe", u"", false);
  t.table.add(u"C:\\missing\\gone.exe", u"Gone", true);
  t.table.add(u"C:\\HALVYN.EXE", u"Ourselves", true);
  t.table.add(u"C:\\Program Files\\App\\readme.txt", u"Doc", false);
  // The missing file, the runner's own program and the text file leave no entry. App was seen
  // running once, so it stays running although later sightings say otherwise.
  EXPECT_EQ(t.list(), (std::vector<std::string>{
                          "App|C:\\Program Files\\App\\App.EXE|App.EXE|running",
                          "tool|C:\\Program Files\\Tool\\tool.exe|tool.exe|-",
                          "x|C:\\b\\x.exe|x.exe|-",
                      }));
}

TEST(ApplicationCandidates, LaterRunningSightingMarksTheEntryRunning) {
  WindowsTable t({"C:\\Apps\\viewer.exe"});
  t.table.add(u"C:\\Apps\\viewer.exe", u"Picture Viewer", false);
  // The second sighting differs in letter case and has no name; it adds the running mark and
  // leaves the name and the path spelling of the first.
  t.table.add(u"c:\\apps\\VIEWER.exe", u"", true);
  EXPECT_EQ(t.list(),
            (std::vector<std::string>{"Picture Viewer|C:\\Apps\\viewer.exe|viewer.exe|running"}));
}

TEST(ApplicationCandidates, Order) {
  std::vector<ApplicationEntry> entries = {
      {u"Alpha", u"C:\\a.exe", u"a.exe", false},  {u"Tool", u"C:\\1\\b.exe", u"b.exe", false},
      {u"zeta", u"C:\\z.exe", u"z.exe", true},    {u"Tool", u"C:\\2\\A.exe", u"A.exe", false},
      {u"beta", u"C:\\be.exe", u"be.exe", false}, {u"Able", u"C:\\ab.exe", u"ab.exe", true},
  };
  // Running entries come first, then names without regard to case, so "beta" stands between
  // "Alpha" and "Tool". Equal names are ordered by process name and not by path: A.exe in C:\2
  // comes before b.exe in C:\1.
  std::sort(entries.begin(), entries.end(), compareApplicationEntries);
  std::vector<std::string> order;
  for (const ApplicationEntry &e : entries)
    order.push_back(s(e.displayName) + " " + s(e.processName));
  EXPECT_EQ(order, (std::vector<std::string>{"Able ab.exe", "zeta z.exe", "Alpha a.exe",
                                             "beta be.exe", "Tool A.exe", "Tool b.exe"}));
}

void writeFile(const QString &path, const QByteArray &content, bool executable) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  // A failed ASSERT leaves this helper but not the calling test, which then goes on without the
  // file.
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(content);
  file.close();
  ::chmod(QFile::encodeName(path).constData(), executable ? 0755 : 0644);
}

TEST(LinuxApplicationSources, ProcessesAndDesktopEntries) {
  test::TempDir dir;
  const QString bin = dir.file("bin");
  writeFile(bin + "/editor", "#!/bin/sh\n", true);
  writeFile(bin + "/viewer", "#!/bin/sh\n", true);
  writeFile(bin + "/notes", "not executable", false);
  writeFile(bin + "/HALVYNService", "#!/bin/sh\n", true);
  QDir().mkpath(dir.file("proc/123"));
  QDir().mkpath(dir.file("proc/456"));
  // The folder name is not a process number, so its link to viewer must not mark viewer as
  // running.
  QDir().mkpath(dir.file("proc/self-ish"));
  QFile::link(bin + "/editor", dir.file("proc/123/exe"));
  // A running program of the runner's own is left out of the list.
  QFile::link(bin + "/HALVYNService", dir.file("proc/456/exe"));
  QFile::link(bin + "/viewer", dir.file("proc/self-ish/exe"));
  const QString apps = dir.file("share/applications");
  writeFile(apps + "/editor.desktop",
            "[Desktop Entry]\nType=Application\nName=Text Editor\nExec=editor %F\n", false);
  // This entry lies in a subfolder, has a comment line, a quoted full path with an argument, and
  // blanks around the name. The name in the later action group must not replace "Viewer".
  writeFile(apps + "/sub/viewer.desktop",
            "# comment\n[Desktop Entry]\nType=Application\nName= Viewer \nExec=\"" + bin.toUtf8() +
                "/viewer\" --new\n[Desktop Action New]\nName=Other\n",
            false);
  writeFile(apps + "/hidden.desktop",
            "[Desktop "
            "Entry]\nType=Application\nName=Hidden\nExec=editor\nNoDisplay=true\n",
            false);
  writeFile(apps + "/link.desktop", "[Desktop Entry]\nType=Link\nName=Web\nURL=x\n", false);
  // The program exists in the search path but lacks the execute permission, so the entry is
  // dropped, as is the next one, whose program does not exist.
  writeFile(apps + "/notes.desktop", "[Desktop Entry]\nType=Application\nName=Notes\nExec=notes\n",
            false);
  writeFile(apps + "/gone.desktop", "[Desktop Entry]\nType=Application\nName=Gone\nExec=nothere\n",
            false);

  LinuxDiscoveryRoots roots;
  roots.procRoot = dir.file("proc");
  roots.applicationFolders = {apps};
  roots.searchPath = {"relative", bin};
  std::atomic<bool> cancelled{false};
  std::vector<std::string> listed;
  for (const ApplicationEntry &e : enumerateLinuxApplications(roots, cancelled)) {
    listed.push_back(s(e.displayName) + "|" + s(e.executablePath) + "|" + s(e.processName) + "|" +
                     (e.running ? "running" : "-"));
  }
  // The process sighting names editor after its file, and the desktop entry's "Text Editor" does
  // not replace that. Viewer is known from its desktop entry alone, hence its own name and no
  // running mark.
  EXPECT_EQ(listed, (std::vector<std::string>{
                        "editor|" + (bin + "/editor").toStdString() + "|editor|running",
                        "Viewer|" + (bin + "/viewer").toStdString() + "|viewer|-",
                    }));
}

// An enumeration the test lets finish, or fail, when it chooses.
struct ScriptedEnumeration {
  struct Shared {
    std::mutex lock;
    std::condition_variable changed;
    bool released = false;
    std::string failure;
    int runs = 0;
    std::vector<ApplicationEntry> entries = {{u"App", u"/bin/app", u"app", true}};
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();

  SystemApplications::Enumerate function() {
    // The worker holds its own reference to the shared state, so it can finish after the test's
    // objects are gone. It ignores the cancel flag on purpose of the tests below, which need an
    // outcome that arrives after a cancel.
    return [shared = shared](const std::atomic<bool> &) {
      std::unique_lock<std::mutex> guard(shared->lock);
      // Counted before the wait, so a test that sees the count rise knows the worker has entered
      // the enumeration.
      ++shared->runs;
      shared->changed.wait(guard, [&] { return shared->released; });
      // Uses up the release, so that the next run waits for one of its own. A release given before
      // the wait begins is not lost, because the wait checks the flag first.
      shared->released = false;
      if (!shared->failure.empty()) throw std::runtime_error(shared->failure);
      return shared->entries;
    };
  }
  void release(std::string failure = {}) {
    std::lock_guard<std::mutex> guard(shared->lock);
    shared->failure = std::move(failure);
    shared->released = true;
    shared->changed.notify_all();
  }
  int runs() {
    std::lock_guard<std::mutex> guard(shared->lock);
    return shared->runs;
  }
};

struct Answers {
  std::vector<std::string> got;
  NativeApplications::ListDone collect() {
    // The callback keeps a pointer to this object, so the Answers must outlive the calls it was
    // given to.
    return [this](std::optional<ChannelList> entries, std::string error) {
      got.push_back(entries ? ChannelValue(*entries).debugText() : "error " + error);
    };
  }
};

const char kAppList[] =
    "[{\"displayName\": \"App\", \"executablePath\": "
    "\"/bin/app\", \"processName\": \"app\", "
    "\"running\": true}]";

struct DiscoveryFixture : ::testing::Test {
  std::shared_ptr<test::VirtualClock> clock = std::make_shared<test::VirtualClock>();
  ScriptedEnumeration work;
  SystemApplications applications{clock, work.function()};
  Answers answers;

  ~DiscoveryFixture() override {
    // Cancelling comes first so that the worker released next has no waiting call left to answer,
    // since answers is destroyed before applications.
    applications.cancel();
    work.release();  // lets a worker still waiting end
  }
  // Leaves a stored list and one answer in answers.got, which is why the tests that begin with it
  // count their own answers from two.
  void runToSuccess() {
    applications.list(true, answers.collect());
    ASSERT_TRUE(test::spinUntil([&] { return work.runs() > 0; }));
    work.release();
    ASSERT_TRUE(test::spinUntil([&] { return !applications.isRunning(); }));
  }
};

TEST_F(DiscoveryFixture, CallsWhileARunIsBusyShareItsList) {
  applications.list(false, answers.collect());
  // Asking for a refresh does not start a second run while one is busy; the call joins the first
  // and gets the same list.
  applications.list(true, answers.collect());
  ASSERT_TRUE(test::spinUntil([&] { return work.runs() == 1; }));
  test::drainEvents();
  EXPECT_TRUE(answers.got.empty());
  work.release();
  ASSERT_TRUE(test::spinUntil([&] { return answers.got.size() == 2; }));
  EXPECT_EQ(answers.got, (std::vector<std::string>{kAppList, kAppList}));
  EXPECT_EQ(work.runs(), 1);
  // The timer that guards the run must be stopped once the run has ended.
  EXPECT_EQ(clock->activeTimers(), 0);
}

TEST_F(DiscoveryFixture, RecentListAnswersAtOnceUnlessRefreshedOrOlderThanFiveSeconds) {
  runToSuccess();
  clock->advance(std::chrono::seconds(1));
  applications.list(false, answers.collect());
  test::drainEvents();
  // One answer is from the setup run and one from this call, served from the list that is one
  // second old.
  EXPECT_EQ(answers.got.size(), 2u);
  EXPECT_FALSE(applications.isRunning());

  applications.list(true, answers.collect());
  EXPECT_TRUE(applications.isRunning());
  ASSERT_TRUE(test::spinUntil([&] { return work.runs() == 2; }));
  work.release();
  ASSERT_TRUE(test::spinUntil([&] { return answers.got.size() == 3; }));

  // Six seconds pass the five-second limit, so even a call that asks for no refresh starts a run.
  // The fixture's destructor lets that run end.
  clock->advance(std::chrono::seconds(6));
  applications.list(false, answers.collect());
  EXPECT_TRUE(applications.isRunning());
}

TEST_F(DiscoveryFixture, FailedRunKeepsTheEarlierList) {
  runToSuccess();
  applications.list(true, answers.collect());
  ASSERT_TRUE(test::spinUntil([&] { return work.runs() == 2; }));
  work.release("Access to the process list was denied");
  ASSERT_TRUE(test::spinUntil([&] { return answers.got.size() == 2; }));
  EXPECT_EQ(answers.got[1], "error Access to the process list was denied");
  // The clock has not moved since the good run, so its list is still fresh. The failed run did not
  // clear it, and the run count stays at two.
  applications.list(false, answers.collect());
  ASSERT_TRUE(test::spinUntil([&] { return answers.got.size() == 3; }));
  EXPECT_EQ(answers.got[2], kAppList);
  EXPECT_EQ(work.runs(), 2);
}

TEST_F(DiscoveryFixture, RunWithoutOutcomeTimesOutAfterThirtySeconds) {
  applications.list(false, answers.collect());
  ASSERT_TRUE(test::spinUntil([&] { return work.runs() == 1; }));
  // 29,750 ms plus the 250 ms below make exactly 30 seconds: no answer may come before that point,
  // and the error must be there once it is reached.
  clock->advance(std::chrono::milliseconds(29'750));
  EXPECT_TRUE(answers.got.empty());
  clock->advance(std::chrono::milliseconds(250));
  EXPECT_EQ(answers.got,
            (std::vector<std::string>{"error Windows application discovery timed out"}));
  EXPECT_FALSE(applications.isRunning());
  EXPECT_EQ(clock->activeTimers(), 0);
  // The late outcome is dropped, and a failed run leaves nothing cached.
  work.release();
  test::drainEvents();
  applications.list(false, answers.collect());
  EXPECT_TRUE(applications.isRunning());
  EXPECT_EQ(answers.got.size(), 1u);
}

TEST_F(DiscoveryFixture, CancelDropsTheWaitingCallsAndTheLateOutcome) {
  applications.list(false, answers.collect());
  ASSERT_TRUE(test::spinUntil([&] { return work.runs() == 1; }));
  applications.cancel();
  work.release();
  // Goes past the 30-second limit as well, so neither the late list nor a timeout error may reach
  // the cancelled call.
  clock->advance(std::chrono::seconds(31));
  test::drainEvents();
  EXPECT_TRUE(answers.got.empty());
  EXPECT_FALSE(applications.isRunning());
}

}  // namespace
}  // namespace halvyn::runner
