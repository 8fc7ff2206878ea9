#include <gtest/gtest.h>

#include <QFile>

#include "services/telemetry/client_activation_reporter.h"
#include "support/test_support.h"

namespace halvyn {
namespace {

using R = ClientActivationReporter;

// Already in the normal form, lower case without spaces, so it is the expected value for
// upper-case and padded input too.
constexpr const char* kSession = "3f2a9c1e-7b4d-4e8f-a1b2-0c9d8e7f6a5b";
constexpr const char* kChannel = "kbc1_42_windows_0123456789abcdef0123456789abcdef";

TEST(ActivationAttributionTest, DownloadSessionFromArgumentsAndLinks) {
  const std::string upper = "3F2A9C1E-7B4D-4E8F-A1B2-0C9D8E7F6A5B";
  struct Case {
    std::vector<std::string> arguments;
    std::optional<std::string> expected;
  };
  // Letter case is ignored in the id and in a link's scheme and host, but not in the option name.
  // The refused links each change one detail of the accepted one: an added or repeated parameter,
  // a path (even a lone slash), a port, a user name, a fragment, another host or scheme.
  const std::vector<Case> cases = {
      {{"--download-session-id=" + upper}, kSession},
      {{"--download-session-id= " + std::string(kSession) + " "}, kSession},
      {{"--Download-Session-Id=" + std::string(kSession)}, std::nullopt},
      // Not a version-4 id, so the next argument is looked at.
      {{"--download-session-id=3f2a9c1e-7b4d-1e8f-a1b2-0c9d8e7f6a5b",
        "halvyn://download-attribution?session_id=" + std::string(kSession)},
       kSession},
      {{"HALVYN://DOWNLOAD-ATTRIBUTION?session_id=" + upper}, kSession},
      {{"halvyn://download-attribution?session_id=" + std::string(kSession) + "&x=1"},
       std::nullopt},
      {{"halvyn://download-attribution?session_id=" + std::string(kSession) +
        "&session_id=" + kSession},
       std::nullopt},
      {{"halvyn://download-attribution/?session_id=" + std::string(kSession)}, std::nullopt},
      {{"halvyn://download-attribution/x?session_id=" + std::string(kSession)}, std::nullopt},
      {{"halvyn://download-attribution:443?session_id=" + std::string(kSession)}, std::nullopt},
      {{"halvyn://u@download-attribution?session_id=" + std::string(kSession)}, std::nullopt},
      {{"halvyn://download-attribution?session_id=" + std::string(kSession) + "#f"}, std::nullopt},
      {{"halvyn://channel-attribution?session_id=" + std::string(kSession)}, std::nullopt},
      {{"other://download-attribution?session_id=" + std::string(kSession)}, std::nullopt},
      {{"--smoke-test", "C:\\Program Files\\HALVYN\\halvyn.exe"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(R::downloadSessionFromArguments(c.arguments), c.expected) << c.arguments.back();
  }
}

TEST(ActivationAttributionTest, ChannelIdentifierFromArgumentsAndLinks) {
  struct Case {
    std::string argument;
    std::optional<std::string> expected;
  };
  // An identifier is kbc1, a number above 0 without leading zeros, a platform and 32 hex digits,
  // joined by underscores. The refused option rows break one part each: 042, 0, ios, 31 digits, 33
  // digits, a letter g, kbc2. Parsing accepts linux here; comparing the platform is left to the
  // step that remembers the identifier.
  const std::vector<Case> cases = {
      {"--channel-identifier=" + std::string(kChannel), kChannel},
      {"--channel-identifier=KBC1_42_WINDOWS_0123456789ABCDEF0123456789ABCDEF", kChannel},
      {"--channel-identifier=kbc1_7_linux_0123456789abcdef0123456789abcdef",
       "kbc1_7_linux_0123456789abcdef0123456789abcdef"},
      {"halvyn://channel-attribution?channel_id=" + std::string(kChannel), kChannel},
      {"halvyn://channel-attribution?channel_id=" + std::string(kChannel) + "&a=b", std::nullopt},
      {"--channel-identifier=kbc1_042_windows_0123456789abcdef0123456789abcdef", std::nullopt},
      {"--channel-identifier=kbc1_0_windows_0123456789abcdef0123456789abcdef", std::nullopt},
      {"--channel-identifier=kbc1_42_ios_0123456789abcdef0123456789abcdef", std::nullopt},
      {"--channel-identifier=kbc1_42_windows_0123456789abcdef0123456789abcde", std::nullopt},
      {"--channel-identifier=kbc1_42_windows_0123456789abcdef0123456789abcdefa", std::nullopt},
      {"--channel-identifier=kbc1_42_windows_0123456789abcdef0123456789abcdeg", std::nullopt},
      {"--channel-identifier=kbc2_42_windows_0123456789abcdef0123456789abcdef", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(R::channelIdentifierFromArguments({c.argument}), c.expected) << c.argument;
  }
}

TEST(ActivationAttributionTest, ChannelFileIsReadWhenSmallAndValid) {
  test::TempDir dir;
  // Truncates the same path each time, so a check sees only its own bytes. ASSERT_TRUE would not
  // compile here, because it returns without a value and the lambda returns a string.
  auto write = [&dir](const QByteArray& bytes) {
    const QString path = dir.file("halvyn-channel.txt");
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
    file.close();
    return path.toStdString();
  };
  const QByteArray id(kChannel);
  // A byte-order mark, blanks and line ends around the identifier are ignored. The parts make 3 +
  // 4 + 48 + 1 = 56 bytes, so 456 spaces follow to reach 512, the largest size still read.
  QByteArray padded = "\xEF\xBB\xBF  \r\n" + id + "\n";
  padded.append(QByteArray(512 - padded.size(), ' '));
  ASSERT_EQ(padded.size(), 512);

  EXPECT_EQ(R::channelIdentifierFromFile(write(padded)), kChannel);
  // The added byte is a space that trimming would drop, so only the size can cause the refusal.
  EXPECT_EQ(R::channelIdentifierFromFile(write(padded + " ")), std::nullopt) << "513 bytes";
  EXPECT_EQ(R::channelIdentifierFromFile(write(id + "\xff")), std::nullopt) << "not UTF-8";
  EXPECT_EQ(R::channelIdentifierFromFile(write("kbc1_1_linux_" + QByteArray(32, 'a'))),
            "kbc1_1_linux_" + std::string(32, 'a'));
  EXPECT_EQ(R::channelIdentifierFromFile(dir.file("missing.txt").toStdString()), std::nullopt);
  EXPECT_EQ(R::channelIdentifierFromFile(dir.path().toStdString()), std::nullopt) << "a folder";
}

TEST(ActivationAttributionTest, RuntimeArchAndEventTimeWindow) {
  // windows_arm64 also contains "arm", so the two names must be told apart by more than a search
  // for the shorter one.
  for (const auto& [abi, arch] :
       std::vector<std::pair<std::string, std::string>>{{"windows_arm64", "arm64"},
                                                        {"windows_x64", "x64"},
                                                        {"Windows_ARM", "arm"},
                                                        {"windows_ia32", "x86"},
                                                        {"riscv64", "unknown"}}) {
    EXPECT_EQ(R::runtimeArchFromAbiName(abi), arch) << abi;
  }
  EXPECT_NE(R::runtimeArch(), "unknown") << "this build's own processor is known";

  const std::int64_t now = 1'767'225'600'000;  // 2026-01-01T00:00:00Z
  struct Case {
    std::string stored;
    bool refresh;
  };
  // The rows bracket the limits: the past one lies between 6 and 8 days, the future one between 9
  // and 11 minutes. With +08:00 ignored, the offset row would seem 8 hours ahead and need a
  // refresh.
  for (const auto& c :
       std::vector<Case>{{"2025-12-26T00:00:00.000Z", false},   // 6 days old
                         {"2025-12-24T00:00:00.000Z", true},    // 8 days old
                         {"2026-01-01T00:09:00Z", false},       // 9 minutes ahead
                         {"2026-01-01T00:11:00.000Z", true},    // 11 minutes ahead
                         {"2026-01-01T08:00:00+08:00", false},  // now, written with an offset
                         {"", true},
                         {"yesterday", true}}) {
    EXPECT_EQ(R::_eventTimeNeedsRefresh(c.stored, now), c.refresh) << c.stored;
  }
}

}  // namespace
}  // namespace halvyn
