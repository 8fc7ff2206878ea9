// The update helper's Windows layer: the private job folder, and a helper started off the
// caller's thread whose outputs and end come back through the sink. The helper the tests start
// is this program playing a child ("--print", see child_process_windows_test.cpp).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "services/platform/update_helper_platform.h"
#include "windows_security_support.h"

namespace halvyn {

// Runs the object from createNativeUpdateHelperPlatform against the real system: job folders are
// made on disk and their access lists read back, and real child processes are started. For a
// started helper, recordingSink turns the callbacks into entries in a shared Recorded, and
// waitForEnd blocks the test until an exit or a failed start sets its flag. The callbacks may run
// on another thread, so Recorded's mutex guards what they write, and the tests take it again
// before reading.
std::string selfPath();

namespace {

using wintest::folderAccess;
using wintest::TemporaryFolder;

TEST(WindowsUpdateHelper, AJobFolderIsNewAndOnlyTheUserAndTheSystemMayEnterIt) {
  TemporaryFolder temporary;
  auto platform = createNativeUpdateHelperPlatform();
  const std::string first = platform->createJobFolder(temporary.utf8());
  const std::string second = platform->createJobFolder(temporary.utf8());
  EXPECT_NE(first, second);
  const std::string prefix = temporary.utf8() + "\\handoff-";
  // With position 0, rfind can match only at the start, so it gives 0 or npos. A mismatch stops
  // the test here because the slice below steps past the parent's length in the returned path.
  ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
  EXPECT_EQ(first.size(), prefix.size() + 16) << "16 random hexadecimal digits";
  // The parent comes from the wide path, as it may hold non-ASCII characters; only the tail,
  // expected to be ASCII, is widened character by character.
  const std::wstring path = temporary.path() + L"\\" +
                            std::wstring(first.begin() + temporary.utf8().size() + 1, first.end());
  EXPECT_TRUE(GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_DIRECTORY);
  if (wintest::keepsAccessLists(temporary.path())) {
    const auto access = folderAccess(path);
    EXPECT_TRUE(access.protectedList);
    // The whole list is compared in order, so an extra entry or the system (S-1-5-18) before the
    // user fails too.
    EXPECT_EQ(access.entries,
              (std::vector<std::wstring>{wintest::fullAccessFor(wintest::currentUserSid()),
                                         wintest::fullAccessFor(L"S-1-5-18")}));
  }
}

TEST(WindowsUpdateHelper, ARefusedUpdatesFolderGetsNoJobFolder) {
  TemporaryFolder temporary;
  // Share mode 0 keeps others out while the handle is open, so it is closed before the folder
  // calls.
  HANDLE file = CreateFileW((temporary.path() + L"\\file").c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_NEW, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  auto platform = createNativeUpdateHelperPlatform();
  for (const std::string& parent : {temporary.utf8(L"missing"), temporary.utf8(L"file")}) {
    SCOPED_TRACE(parent);
    EXPECT_THROW(platform->createJobFolder(parent), UpdateHelperPlatformError);
  }
}

// What a started helper reported, in order.
struct Recorded {
  std::mutex lock;
  std::condition_variable ended;
  std::vector<std::string> events;
  // Indexed by stream number: 1 is standard output, 2 standard error.
  std::string output[3];
  bool done = false;
};

std::shared_ptr<UpdateHelperSink> recordingSink(const std::shared_ptr<Recorded>& recorded) {
  auto sink = std::make_shared<UpdateHelperSink>();
  // Capturing the shared pointer by value keeps the record alive for callbacks that come after a
  // timed-out test has returned.
  auto note = [recorded](std::string event, bool last) {
    std::lock_guard<std::mutex> hold(recorded->lock);
    recorded->events.push_back(std::move(event));
    if (last) {
      recorded->done = true;
      recorded->ended.notify_all();
    }
  };
  sink->onStartFailed = [note](std::string failure) { note("failed: " + failure, true); };
  sink->onStarted = [note] { note("started", false); };
  // Output may come in pieces, so it is joined per stream and adds no event; the event count stays
  // independent of the chunks.
  sink->onOutput = [recorded](int stream, std::string bytes) {
    std::lock_guard<std::mutex> hold(recorded->lock);
    recorded->output[stream] += bytes;
  };
  sink->onStreamEnd = [note](int stream) { note("end " + std::to_string(stream), false); };
  sink->onExit = [note](std::optional<int> code) {
    note("exit " + (code ? std::to_string(*code) : std::string("none")), true);
  };
  return sink;
}

bool waitForEnd(const std::shared_ptr<Recorded>& recorded) {
  std::unique_lock<std::mutex> hold(recorded->lock);
  // The predicate covers spurious wakeups and an end that came before the wait; false means 30
  // seconds passed without one.
  return recorded->ended.wait_for(hold, std::chrono::seconds(30), [&] { return recorded->done; });
}

TEST(WindowsUpdateHelper, TheHelpersOutputsAndEndComeBackThroughTheSink) {
  auto platform = createNativeUpdateHelperPlatform();
  auto recorded = std::make_shared<Recorded>();
  // The inner quotes check that an argument reaches the child unchanged.
  platform->start({selfPath(), {"--print", "waiting \"for\" the app", "a warning", "7"}},
                  recordingSink(recorded));
  ASSERT_TRUE(waitForEnd(recorded));
  std::lock_guard<std::mutex> hold(recorded->lock);
  // Four events: started, two stream ends and the exit. The stream ends may come in either order,
  // so only the first and last are compared.
  ASSERT_EQ(recorded->events.size(), 4u);
  EXPECT_EQ(recorded->events.front(), "started");
  EXPECT_EQ(recorded->events.back(), "exit 7") << "after both streams ended";
  EXPECT_EQ(recorded->output[1], "waiting \"for\" the app");
  EXPECT_EQ(recorded->output[2], "a warning");
}

TEST(WindowsUpdateHelper, AHelperThatCannotStartIsReportedAndARelativeOneRefused) {
  auto platform = createNativeUpdateHelperPlatform();
  auto recorded = std::make_shared<Recorded>();
  platform->start({"C:\\nowhere\\powershell.exe", {}}, recordingSink(recorded));
  ASSERT_TRUE(waitForEnd(recorded));
  {
    std::lock_guard<std::mutex> hold(recorded->lock);
    ASSERT_EQ(recorded->events.size(), 1u);
    // Only the beginning is compared, leaving room for a reason after the path.
    EXPECT_EQ(recorded->events[0].rfind("failed: cannot start C:\\nowhere\\powershell.exe", 0), 0u)
        << recorded->events[0];
  }
  // Never found through the search path or the working folder.
  EXPECT_THROW(platform->start({"powershell.exe", {}}, recordingSink(std::make_shared<Recorded>())),
               UpdateHelperPlatformError);
}

TEST(WindowsUpdateHelper, TheRunningProgramAndItsProcess) {
  auto platform = createNativeUpdateHelperPlatform();
  EXPECT_EQ(platform->executablePath(), selfPath());
  EXPECT_EQ(platform->processId(), static_cast<std::int64_t>(GetCurrentProcessId()));
  EXPECT_EQ(platform->scriptFileName(), "update-windows.ps1");
}

}  // namespace
}  // namespace halvyn
