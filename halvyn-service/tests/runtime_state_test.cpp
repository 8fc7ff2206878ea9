/*
 * Exercises the service's on-disk runtime state in real temporary folders: log redaction and
 * rotation, the pid file, the folder handle beneath both, and UTF-8/UTF-16 conversion.
 * RuntimeOutputWriter passes text unchanged to a standard error callback and redacted to
 * RuntimeLog, which moves startup.log to startup.log.1 when the next chunk would not fit. Log and
 * pid file can be opened by folder path or share one StateDirectory, which stays with the opened
 * folder even after its name leads elsewhere. A log is closed before its final contents are
 * compared.
 */
#include "runtime_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/service_test_support.h"

namespace halvyn::service {
namespace {

using test::fileExists;
using test::readText;
using test::TempDirectory;

// Keeps the nine permission bits and drops the file type. If stat fails, the zeroed struct yields
// 0, so the caller's own comparison fails too, next to the failure recorded here.
unsigned modeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// A value ends at the next blank and quotes do not extend it: from 'quoted value' the part up to
// the blank is replaced and value' stays. Keys match in either letter case, and the spacing before
// the value is kept as written.
TEST(RuntimeLogRedaction, ReplacesSecretsTokensAndLanPasswords) {
  struct Case {
    std::string line;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"secret: abc123", "secret: [redacted]"},
      {"SECRET:abc123 next-word", "SECRET:[redacted] next-word"},
      {"  secret  :  'quoted value'", "  secret  :  [redacted] value'"},
      {"Authorization: Bearer tok.en~+/-_9 rest", "Authorization: Bearer [redacted] rest"},
      {"bearer\t\tabc", "bearer\t\t[redacted]"},
      {"  - \"halvyn:AbCdEfGhIjKlMnOpQrStUvWxYz01_-45\"", "  - \"halvyn:[redacted]\""},
      {"secret: a and Bearer b", "secret: [redacted] and Bearer [redacted]"},
      // Nothing to hide: no value, a link of the product's scheme, ordinary text.
      {"secret:", "secret:"},
      {"secret:   ", "secret:   "},
      {"bearer", "bearer"},
      {"open halvyn://download-attribution?session_id=1",
       "open halvyn://download-attribution?session_id=1"},
      {"level=info msg=\"started\"", "level=info msg=\"started\""},
  };
  for (const Case& c : cases) EXPECT_EQ(redactRuntimeLine(c.line), c.expected) << c.line;
}

struct SplitCase {
  std::string name;
  std::vector<std::string> chunks;
  std::string hidden;  // must not reach either log file
};

// GoogleTest finds this overload through the parameter's namespace when it prints a failing case;
// without it the struct would be dumped as raw bytes.
void PrintTo(const SplitCase& c, std::ostream* out) { *out << c.name; }

class RuntimeLogSplitWrites : public testing::TestWithParam<SplitCase> {};

// The splits fall inside a key, a value or the scheme word, so matching chunk by chunk would miss
// them: "config secr" followed by "et: s3cr3t-value" forms a key only once joined. Redaction
// therefore has to carry state from one write to the next.
TEST_P(RuntimeLogSplitWrites, SecretWrittenInPiecesNeverReachesTheFile) {
  const SplitCase& c = GetParam();
  TempDirectory dir;
  auto log = RuntimeLog::open(dir.path(), kRuntimeLogMaxBytes);
  std::string standardError;
  // The writer gets a plain pointer, so the log must outlive it; declaring the log first ensures
  // that.
  RuntimeOutputWriter writer(log.get(), [&](std::string_view chunk) { standardError += chunk; });
  std::string whole;
  for (const std::string& chunk : c.chunks) {
    // The result counts the input bytes taken, not the bytes logged, which differ once a value is
    // replaced.
    EXPECT_EQ(writer.write(chunk), chunk.size());
    whole += chunk;
  }
  // UnfinishedLineAtClose sends no newline, so its redacted text must be in the file by the time
  // close returns.
  log->close();

  std::string logged = readText(log->path()) + readText(log->path() + ".1");
  EXPECT_EQ(logged.find(c.hidden), std::string::npos) << logged;
  // Without this check a log that simply dropped the line would pass.
  EXPECT_NE(logged.find("[redacted]"), std::string::npos) << logged;
  EXPECT_EQ(standardError, whole);  // standard error gets the text as written
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, RuntimeLogSplitWrites,
    testing::Values(
        SplitCase{"SecretValueSplit",
                  {"level=info secret: 0123456789abcdef0123", "456789abcdef0123456789abcdef\n"},
                  "456789abcdef"},
        SplitCase{"SecretKeySplit", {"config secr", "et: s3cr3t-value\n"}, "s3cr3t-value"},
        SplitCase{"BearerWordSplit",
                  {"GET /configs Authorization: Bea", "rer eyJhbGciOi.J9\n"},
                  "eyJhbGciOi"},
        SplitCase{"TokenSplitThrice", {"bearer tok", "en-", "value\nnext line\n"}, "en-value"},
        SplitCase{"LanPasswordSplit",
                  {"  - \"halvyn:AbCdEfGhIjKlMn", "OpQrStUvWxYz012345\"\n"},
                  "OpQrStUvWxYz"},
        SplitCase{"UnfinishedLineAtClose", {"secret: abc", "def"}, "abcdef"}),
    [](const testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

// With their newlines the chunks are 200,000, 100,000 and 200,000 bytes. Each later chunk would
// bring the current file to 300,000, so both rotate first, and the second rotation replaces the
// backup that held the first chunk.
TEST(RuntimeLog, RotatesOnceAtTheLimitAndKeepsOneOldFile) {
  TempDirectory dir;
  auto log = RuntimeLog::open(dir.path(), kRuntimeLogMaxBytes);
  const std::string first(199999, 'a');
  const std::string second(99999, 'b');
  const std::string third(199999, 'c');
  log->write(first + "\n");
  EXPECT_FALSE(fileExists(log->path() + ".1"));
  log->write(second + "\n");  // 300,000 bytes would pass the limit: rotate first
  EXPECT_EQ(readText(log->path() + ".1"), first + "\n");
  EXPECT_EQ(readText(log->path()), second + "\n");
  log->write(third + "\n");
  log->close();
  EXPECT_EQ(readText(log->path() + ".1"), second + "\n");
  EXPECT_EQ(readText(log->path()), third + "\n");
  EXPECT_FALSE(fileExists(log->path() + ".2"));
  // The current file was created by a rotation, so this shows that rotation keeps the owner-only
  // mode as well.
  EXPECT_EQ(modeOf(log->path()), 0600u);
}

// Pins the boundary: limit - 1 bytes plus a newline equals the limit and still fits, while the two
// bytes of "y\n" then go over it and start a new file.
TEST(RuntimeLog, ChunkThatFillsTheFileExactlyDoesNotRotateButTheNextOneDoes) {
  TempDirectory dir;
  auto log = RuntimeLog::open(dir.path(), kRuntimeLogMaxBytes);
  log->write(std::string(kRuntimeLogMaxBytes - 1, 'x') + "\n");
  EXPECT_FALSE(fileExists(log->path() + ".1"));
  EXPECT_EQ(std::filesystem::file_size(log->path()),
            static_cast<std::uintmax_t>(kRuntimeLogMaxBytes));
  log->write("y\n");
  log->close();
  EXPECT_EQ(std::filesystem::file_size(log->path() + ".1"),
            static_cast<std::uintmax_t>(kRuntimeLogMaxBytes));
  EXPECT_EQ(readText(log->path()), "y\n");
}

TEST(RuntimeLog, OversizedChunkKeepsItsLastBytes) {
  TempDirectory dir;
  auto log = RuntimeLog::open(dir.path(), kRuntimeLogMaxBytes);
  // 37,856 bytes of 'h' followed by 262,144 bytes of tail make 300,000. The head is cut so that
  // the tail fills one file exactly, yet write still reports the whole chunk as taken.
  std::string chunk = std::string(300000 - 262144, 'h') + std::string(262143, 't') + "\n";
  EXPECT_EQ(log->write(chunk), chunk.size());
  log->close();
  EXPECT_EQ(readText(log->path()), std::string(262143, 't') + "\n");
}

TEST(RuntimeLog, OpenCreatesMissingFoldersAndEmptiesAnOldLog) {
  TempDirectory dir;
  std::string state = dir.file("a/b/state");
  EXPECT_THROW(RuntimeLog::open(state, 0), std::runtime_error);
  // Checks the wording; that something is thrown at all is established by the EXPECT_THROW before
  // it.
  try {
    RuntimeLog::open(state, 0);
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "runtime log maximum must be positive");
  }
  auto first = RuntimeLog::open(state, 1000);
  first->write("old run\n");
  first->close();
  // The intermediate folder is checked too, because a private leaf under an open parent could
  // still be renamed or replaced by others.
  EXPECT_EQ(modeOf(dir.file("a")), 0700u);
  EXPECT_EQ(modeOf(state), 0700u);

  auto second = RuntimeLog::open(state, 1000);
  second->close();
  EXPECT_EQ(readText(second->path()), "");
}

TEST(RuntimeLog, FailedRotationIsReportedButStandardErrorStillGetsTheText) {
  TempDirectory dir;
  auto log = RuntimeLog::open(dir.path(), 16);
  // A backup name that cannot be removed makes every rotation fail.
  std::filesystem::create_directories(dir.file("startup.log.1/blocker"));
  // These 11 bytes fit in 16; the next 11 would make 22 and force a rotation, which fails because
  // a non-empty folder holds the backup name.
  log->write("0123456789\n");
  EXPECT_THROW(log->write("abcdefghij\n"), std::runtime_error);

  std::string standardError;
  RuntimeOutputWriter writer(log.get(), [&](std::string_view chunk) { standardError += chunk; });
  // The same failed rotation that threw from log->write is absorbed by the writer, so a broken log
  // does not cost the caller its output. The file keeps the last text that fitted.
  EXPECT_EQ(writer.write("klmnopqrst\n"), 11u);
  EXPECT_EQ(standardError, "klmnopqrst\n");
  log->close();
  EXPECT_EQ(readText(log->path()), "0123456789\n");
}

TEST(RuntimePidFile, WritesThePidAndRemovesOnlyItsOwn) {
  TempDirectory dir;
  std::string state = dir.file("state");
  RuntimePidFile pidFile = writeRuntimePid(state, 4242);
  EXPECT_EQ(pidFile.path, state + "/runtime.pid");
  EXPECT_EQ(readText(pidFile.path), "4242\n");
  EXPECT_EQ(modeOf(pidFile.path), 0600u);
  pidFile.remove();
  EXPECT_FALSE(fileExists(pidFile.path));
  pidFile.remove();  // already gone: nothing happens

  RuntimePidFile mine = writeRuntimePid(state, 4242);
  // The returned object is dropped at once and the file stays, so removal takes an explicit remove
  // call and does not happen on destruction.
  writeRuntimePid(state, 5151);  // a later run took the file over
  mine.remove();
  EXPECT_EQ(readText(mine.path), "5151\n");

  // Ownership is decided by the number with surrounding blanks and line ends ignored, so this
  // still counts as pid 4242 and is removed.
  test::writeText(mine.path, "  4242 \r\n");
  mine.remove();
  EXPECT_FALSE(fileExists(mine.path));
}

// What an ordinary user can put at a state file's name in the folder an elevated service
// writes into: none of it may make the service write anywhere but a file of its own.
TEST(StateFiles, LinksPipesAndSecondNamesAreRefused) {
  struct Case {
    std::string name;
    std::string file;
    std::function<void(const std::string& at, const std::string& victim)> plant;
    std::string error;  // the end of the refusal
  };
  auto symlink = [](const std::string& at, const std::string& victim) {
    std::filesystem::create_symlink(victim, at);
  };
  auto hardLink = [](const std::string& at, const std::string& victim) {
    std::filesystem::create_hard_link(victim, at);
  };
  // Opening a pipe can block until the other end is opened, so the refusal must come without
  // waiting for a reader. The victim plays no part here.
  auto fifo = [](const std::string& at, const std::string&) { ::mkfifo(at.c_str(), 0600); };
  const std::vector<Case> cases = {
      {"PidLink", kRuntimePidName, symlink, " is a link or reparse point"},
      {"PidHardLink", kRuntimePidName, hardLink, " is a link or reparse point"},
      {"PidPipe", kRuntimePidName, fifo, " is not a regular file"},
      {"LogLink", kStartupLogName, symlink, " is a link or reparse point"},
      {"LogHardLink", kStartupLogName, hardLink, " is a link or reparse point"},
      {"LogPipe", kStartupLogName, fifo, " is not a regular file"},
  };
  for (const Case& c : cases) {
    TempDirectory dir;
    std::string state = dir.file("state");
    std::filesystem::create_directories(state);
    std::string victim = dir.file("victim");
    test::writeText(victim, "precious\n");
    c.plant(state + "/" + c.file, victim);
    std::string error;
    try {
      // The file name selects the writer under test. If nothing is thrown, error stays empty and
      // the comparison with the full refusal text fails.
      if (c.file == kRuntimePidName) {
        writeRuntimePid(state, 4242);
      } else {
        RuntimeLog::open(state, kRuntimeLogMaxBytes)->write("line\n");
      }
    } catch (const std::exception& failure) {
      error = failure.what();
    }
    EXPECT_EQ(error, state + "/" + c.file + c.error) << c.name;
    EXPECT_EQ(readText(victim), "precious\n") << c.name;
  }
}

// The folder is held from the start: once its name leads elsewhere, rotation, the pid file's
// removal and reads still happen in the folder that was opened.
TEST(StateFiles, FolderReplacedByALinkLeadsNowhere) {
  TempDirectory dir;
  std::string state = dir.file("state");
  std::filesystem::create_directories(state);
  std::shared_ptr<StateDirectory> held = StateDirectory::open(state);
  auto log = RuntimeLog::open(held, 16);
  // The pid file shares the log's folder handle, so its later removal is resolved in the held
  // folder and not through the path.
  RuntimePidFile pid = writeRuntimePid(held, 4242);
  test::writeText(state + "/next.yaml", "mine");

  std::string decoy = dir.file("decoy");
  std::filesystem::create_directories(decoy);
  for (const char* name : {"startup.log", "startup.log.1", "runtime.pid", "next.yaml"}) {
    // The decoy pid file holds the same 4242 on purpose: a removal by path would take it for its
    // own and delete it.
    test::writeText(decoy + "/" + name, name == std::string("runtime.pid") ? "4242\n" : "decoy");
  }
  std::filesystem::rename(state, dir.file("moved"));
  std::filesystem::create_directory_symlink(decoy, state);

  log->write("0123456789\n");
  log->write("abcdefghij\n");  // past 16 bytes: rotates
  EXPECT_EQ(held->readFile("next.yaml", 100), "mine");
  pid.remove();
  log->close();
  for (const char* name : {"startup.log", "startup.log.1", "next.yaml"}) {
    EXPECT_EQ(readText(decoy + "/" + name), "decoy") << name;
  }
  EXPECT_EQ(readText(decoy + "/runtime.pid"), "4242\n");
  EXPECT_EQ(readText(dir.file("moved/startup.log.1")), "0123456789\n");
  EXPECT_EQ(readText(dir.file("moved/startup.log")), "abcdefghij\n");
  EXPECT_FALSE(fileExists(dir.file("moved/runtime.pid")));

  // A fresh open goes by name and meets the link, so it is refused, while the handle opened
  // earlier keeps working.
  EXPECT_THROW(StateDirectory::open(state), LinkedPathError);
  EXPECT_THROW(held->readFile("missing.yaml", 100), std::runtime_error);
  test::writeText(dir.file("moved/big.yaml"), std::string(101, 'x'));
  try {
    held->readFile("big.yaml", 100);
    ADD_FAILURE() << "a file over the limit was read";
  } catch (const std::exception& error) {
    // The message is built from the path the folder was opened under, although the 101-byte file
    // now lies in "moved".
    EXPECT_EQ(std::string(error.what()), state + "/big.yaml exceeds 100 bytes");
  }
}

TEST(Utf16Conversion, RoundTripsAndReplacesInvalidBytes) {
  // The characters take one, two, three and four bytes in UTF-8; the last lies above U+FFFF and so
  // needs the surrogate pair D83D DE00 in UTF-16.
  const std::string text = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";  // a, e-acute, CJK, emoji
  std::u16string wide = utf8ToUtf16(text);
  EXPECT_EQ(wide, (std::u16string{u'a', u'\u00E9', u'\u4E2D', 0xD83D, 0xDE00}));
  EXPECT_EQ(utf16ToUtf8(wide), text);
  // Each undecodable byte yields its own U+FFFD: one for FF, then two for C0 AF, an overlong form
  // that must not decode to a slash.
  EXPECT_EQ(utf8ToUtf16("x\xFFy\xC0\xAF"), (std::u16string{u'x', 0xFFFD, u'y', 0xFFFD, 0xFFFD}));
}

}  // namespace
}  // namespace halvyn::service
