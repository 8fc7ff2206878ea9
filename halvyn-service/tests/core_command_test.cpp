/*
 * Checks how the core's command is prepared: the controller address and secret are read from the
 * user's configuration, a copy is written with another address and the running secret, and the
 * arguments are pointed at that copy and at the work directory. The text and argument functions
 * are run through tables that compare whole results, so untouched parts are checked along with
 * changed ones. The remaining tests use a temporary folder for the written copies and real sockets
 * for the port the core is to listen on.
 */
#include "core_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/service_test_support.h"

namespace halvyn::service {
namespace {

using Args = std::vector<std::string>;

// Turns the outcome into text, so an exact message can be compared, or the marker used to ask just
// whether something was thrown.
std::string errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "<no error>";
}

TEST(ControllerAddress, NormalisesOrExplains) {
  struct Case {
    std::string value;
    std::string expected;  // the address, or the error text
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:19090", "127.0.0.1:19090"},
      {":9090", "127.0.0.1:9090"},
      {"[::1]:9090", "[::1]:9090"},
      {"http://127.0.0.1:9090/ui", "127.0.0.1:9090"},
      {"http://user@localhost:9090", "localhost:9090"},
      {"0.0.0.0:80", "0.0.0.0:80"},
      {"", "external-controller is empty"},
      {"9090", "external-controller is missing port: 9090"},
      {"127.0.0.1:abc", "external-controller port is invalid: abc"},
      {"::1:9090", "address ::1:9090: too many colons in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"://127.0.0.1:9090", "parse \"://127.0.0.1:9090\": missing protocol scheme"},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      got = normalizeControllerAddr(c.value);
    } catch (const std::exception& error) {
      got = error.what();
    }
    EXPECT_EQ(got, c.expected) << c.value;
  }
  // Unlike the function above, this one does not throw on text it cannot split but hands it back.
  EXPECT_EQ(normalizeListenAddr(":19090"), "127.0.0.1:19090");
  EXPECT_EQ(normalizeListenAddr("::1:9"), "::1:9");  // does not split: unchanged
  EXPECT_EQ(normalizeListenAddr("[::1]:9"), "[::1]:9");
}

TEST(ProxyConfig, ReadsTheFirstControllerAndSecretLines) {
  struct Case {
    std::string name;
    std::string config;
    std::string address;
    std::string secret;
  };
  const std::vector<Case> cases = {
      {"Plain", "mixed-port: 20260\nexternal-controller: 127.0.0.1:19090\nsecret: abc\n",
       "127.0.0.1:19090", "abc"},
      {"Missing", "mixed-port: 20260\n", "127.0.0.1:19090", ""},
      {"QuotedIPv6", "external-controller: '[::1]:9090'\nsecret: \"s e\"\n", "[::1]:9090", "s e"},
      {"SingleQuotedSecret", "secret: 'abc' # note\r\n", "127.0.0.1:19090", "abc"},
      {"FirstOfTwo", "external-controller: :1\nexternal-controller: :2\n", "127.0.0.1:1", ""},
      {"IndentedSecret", "tun:\n  secret: inner\nsecret: outer\n", "127.0.0.1:19090", "inner"},
      {"Comment", "external-controller: 127.0.0.1:7 # local\n", "127.0.0.1:7", ""},
      // An empty value stays on its own line: the next line is not read as the value.
      {"EmptySecretLine", "secret:\nexternal-controller: 127.0.0.1:5\n", "127.0.0.1:5", ""},
      {"EmptyControllerLine", "external-controller:\nsecret: abc\n", "127.0.0.1:19090", "abc"},
  };
  for (const Case& c : cases) {
    ProxyConfigInfo info = parseProxyConfig(c.config);
    EXPECT_EQ(info.controllerAddress, c.address) << c.name;
    EXPECT_EQ(info.secret, c.secret) << c.name;
  }
  // An address that is present but malformed is an error; the default covers just a missing or
  // empty one.
  EXPECT_EQ(errorOf([] { parseProxyConfig("external-controller: 9090\n"); }),
            "external-controller is missing port: 9090");
}

TEST(ProxyConfig, RewritesEveryControllerLineAndNothingElse) {
  struct Case {
    std::string name;
    std::string config;
    std::string expected;
  };
  const std::string address = "127.0.0.1:40001";
  // Only the value is exchanged: indentation, the spaces around the colon, comments and "\r\n"
  // stay. A comment glued to the value gets one space in front, since "#" directly after the port
  // would no longer start a comment. When no line matches, one is appended, after a line break if
  // the text lacks its last one.
  const std::vector<Case> cases = {
      {"Two", "external-controller: :1\nsecret: s\n  external-controller :  :2\n",
       "external-controller: 127.0.0.1:40001\nsecret: s\n  external-controller :  "
       "127.0.0.1:40001\n"},
      {"CommentKeepsItsSpace", "external-controller: 127.0.0.1:9 # ui\r\nx: 1",
       "external-controller: 127.0.0.1:40001 # ui\r\nx: 1"},
      {"CommentWithoutSpace", "external-controller: 127.0.0.1:9#ui\n",
       "external-controller: 127.0.0.1:40001 #ui\n"},
      {"AppendedAfterMissingLineBreak", "mode: rule",
       "mode: rule\nexternal-controller: 127.0.0.1:40001\n"},
      {"AppendedToEmpty", "", "external-controller: 127.0.0.1:40001\n"},
      // The empty line is not a match, so the next line survives and a line is appended.
      {"EmptyValueDoesNotSwallowNextLine", "external-controller:\nsecret: abc\n",
       "external-controller:\nsecret: abc\nexternal-controller: 127.0.0.1:40001\n"},
      {"OtherKeysUntouched", "external-controller-tls: :9443\nexternal-ui: ui\n",
       "external-controller-tls: :9443\nexternal-ui: ui\nexternal-controller: 127.0.0.1:40001\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rewriteExternalController(c.config, address), c.expected) << c.name;
  }
}

TEST(ProxyConfig, CopiesAlwaysCarryTheRunningSecret) {
  struct Case {
    std::string name;
    std::string config;
    std::string expected;
  };
  // The secret is compared by value, so 's3' in quotes already equals s3 and its line stays as it
  // is. A different or empty one is replaced in place, in double quotes; a missing one is appended
  // after the controller line. "A" is no valid address, which shows that the address is inserted
  // as given.
  const std::vector<Case> cases = {
      {"Same", "secret: s3\nmode: rule\n", "secret: s3\nmode: rule\nexternal-controller: A\n"},
      {"SameQuoted", "secret: 's3' # kept\n", "secret: 's3' # kept\nexternal-controller: A\n"},
      {"Missing", "mode: rule", "mode: rule\nexternal-controller: A\nsecret: \"s3\"\n"},
      {"Other", "secret: other # note\r\nx: 1\n",
       "secret: \"s3\" # note\r\nx: 1\nexternal-controller: A\n"},
      {"Empty", "secret:\n", "secret: \"s3\"\nexternal-controller: A\n"},
      // An indented secret belongs to something else: left alone, and the core gets its own.
      {"Nested", "proxies:\n  - secret: p\n",
       "proxies:\n  - secret: p\nexternal-controller: A\nsecret: \"s3\"\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rewriteControllerAccess(c.config, "A", "s3"), c.expected) << c.name;
  }
  // Inside the double quotes a quote and a backslash each need a backslash in front: a"b\c is
  // written as a\"b\\c.
  EXPECT_EQ(rewriteControllerAccess("", "A", "a\"b\\c"),
            "external-controller: A\nsecret: \"a\\\"b\\\\c\"\n");
}

TEST(CoreConfigFile, IsWrittenNewPrivateAndCleanedUpByTheNextRun) {
  test::TempDirectory dir;
  std::string path = writeCoreConfig("secret: s\n", "127.0.0.1:4", "s", dir.path());
  std::string name = std::filesystem::path(path).filename().string();
  EXPECT_TRUE(isCoreConfigName(name)) << name;
  EXPECT_EQ(std::filesystem::path(path).parent_path(), dir.path());
  EXPECT_EQ(test::readText(path), "secret: s\nexternal-controller: 127.0.0.1:4\n");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The copy contains the secret, so its owner alone may read or write it.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // A second copy in the same folder gets a new name instead of overwriting the first, which a
  // running core may still be using.
  EXPECT_NE(writeCoreConfig("", "127.0.0.1:4", "s", dir.path()), path);

  test::writeText(dir.file("halvynservice.yaml"), "keep");
  // Starts like a copy's name but has an extra ending, so a cleanup that looked at the beginning
  // alone would delete it.
  test::writeText(dir.file(".halvyn-core-.yaml.bak"), "keep");
  cleanupStaleCoreConfigs(dir.path());
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    left.push_back(entry.path().filename().string());
  }
  // A directory is listed in no fixed order, so the names are sorted before comparing. Both copies
  // written above must be gone.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".halvyn-core-.yaml.bak", "halvynservice.yaml"}));

  cleanupStaleCoreConfigs(dir.file("missing"));  // no folder: nothing to do, no failure
  // Writing, unlike cleaning up, has to report a missing folder.
  EXPECT_NE(errorOf([&] { writeCoreConfig("", "x", "s", dir.file("missing")); }), "<no error>");
}

TEST(CoreArguments, ConfigOptionLookup) {
  struct Case {
    Args args;
    std::string found;
    Args replaced;  // with the path "T"
  };
  // An option takes the next argument as its value even if that looks like an option. In "-d -f
  // a.yaml -f b.yaml" the first "-f" is therefore the value of "-d", and b.yaml is the path. The
  // first real occurrence counts, an empty "-f=" is filled in place, and a final "-f" without a
  // value is left standing while a complete pair is appended.
  const std::vector<Case> cases = {
      {{"-f", "a.yaml", "--config", "b.yaml"}, "a.yaml", {"-f", "T", "--config", "b.yaml"}},
      {{"--config=c.yaml", "-f"}, "c.yaml", {"--config=T", "-f"}},
      {{"-f", "--config", "x"}, "--config", {"-f", "T", "x"}},
      {{"-v", "-f"}, "", {"-v", "-f", "-f", "T"}},
      {{"-f="}, "", {"-f=T"}},
      {{"-f=a", "-f", "b"}, "a", {"-f=T", "-f", "b"}},
      {{"-f", "-a.yaml"}, "-a.yaml", {"-f", "T"}},
      {{"-d", "-f", "a.yaml", "-f", "b.yaml"}, "b.yaml", {"-d", "-f", "a.yaml", "-f", "T"}},
      {{"-d", "--config=a.yaml"}, "", {"-d", "--config=a.yaml", "-f", "T"}},
      {{}, "", {"-f", "T"}},
  };
  // Both functions get the same arguments, because they must agree on which occurrence is the
  // path: otherwise the file read and the one replaced could differ.
  for (const Case& c : cases) {
    EXPECT_EQ(findConfigPath(c.args), c.found) << testing::PrintToString(c.args);
    EXPECT_EQ(replaceConfigPath(c.args, "T"), c.replaced) << testing::PrintToString(c.args);
  }
}

TEST(CoreArguments, HomeDirectoryPointsAtTheWorkDirectory) {
  struct Case {
    Args args;
    Args expected;
  };
  // The same reading applies to "-d". In "-f -d -d -x" the first "-d" is the value of "-f" and
  // becomes TMP, and the second one takes "-x", which becomes W. "-ext" is no home option despite
  // its dash, and when both options are missing, "-f" is appended before "-d".
  const std::vector<Case> cases = {
      {{"-f", "c.yaml", "-d"}, {"-f", "TMP", "-d", "-d", "W"}},
      {{"-d", "old", "-f", "c.yaml"}, {"-d", "W", "-f", "TMP"}},
      {{"-d=old", "-d", "x"}, {"-d=W", "-d", "x", "-f", "TMP"}},
      {{"--config=c.yaml", "-ext"}, {"--config=TMP", "-ext", "-d", "W"}},
      {{"-v"}, {"-v", "-f", "TMP", "-d", "W"}},
      {{"-f", "-d", "-d", "-x"}, {"-f", "TMP", "-d", "W"}},
      {{"--config", "-d=c.yaml"}, {"--config", "TMP", "-d", "W"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(coreArguments(c.args, "TMP", "W"), c.expected) << testing::PrintToString(c.args);
  }
}

TEST(CoreAddress, ReservesAFreeLoopbackPort) {
  std::string address = reserveLoopbackAddress();
  ASSERT_EQ(address.rfind("127.0.0.1:", 0), 0u) << address;
  int port = std::stoi(address.substr(10));
  EXPECT_GT(port, 0);
  EXPECT_LT(port, 65536);
}

// The held port is handed to no one else, yet a listener with the shared-address option (as the
// core's) can still take it.
TEST(CoreAddress, HeldPortIsLeftForTheCoreAlone) {
  // The hold lives until the end of the test, so both listeners below meet a port that is still
  // taken.
  LoopbackPortHold hold(true);
  ASSERT_EQ(hold.address().rfind("127.0.0.1:", 0), 0u) << hold.address();
  const auto port = static_cast<unsigned short>(std::stoi(hold.address().substr(10)));
  boost::asio::io_context context;
  const boost::asio::ip::tcp::endpoint held(boost::asio::ip::make_address_v4("127.0.0.1"), port);
  boost::system::error_code error;

  // Opened and bound step by step, because the acceptor's constructor that takes an endpoint sets
  // the shared-address option by default, and this listener must be without it.
  boost::asio::ip::tcp::acceptor plain(context);
  plain.open(held.protocol());
  plain.bind(held, error);
  EXPECT_EQ(error, boost::asio::error::address_in_use);

  boost::asio::ip::tcp::acceptor core(context);
  core.open(held.protocol());
  // Has to be set before bind, which is where the system decides whether the address may be
  // shared.
  core.set_option(boost::asio::socket_base::reuse_address(true));
  core.bind(held, error);
  ASSERT_FALSE(error) << error.message();
  // A successful bind is not enough: listening on a shared address can still fail, for instance if
  // another socket already listens there, so it is checked separately.
  core.listen(boost::asio::socket_base::max_listen_connections, error);
  EXPECT_FALSE(error) << error.message();

  // Without holding, the port is only picked.
  EXPECT_EQ(LoopbackPortHold(false).address().rfind("127.0.0.1:", 0), 0u);
}

}  // namespace
}  // namespace halvyn::service
