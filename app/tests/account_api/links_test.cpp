/*
 * Checks the way from a link to the browser: link text becomes a full web address, the address
 * becomes an opener command, and the command runs as a child process. Only http and https
 * addresses with a host get through; the rest raise InvalidLinkError while the link is built or
 * BrowserLaunchError while the command is. The link tests use a launcher that records addresses,
 * while the last test starts real processes and so needs /bin/sh.
 */
#include <gtest/gtest.h>

#include <optional>

#include "services/api/api_endpoints.h"
#include "services/links/halvyn_links.h"
#include "services/platform/browser_launcher.h"
#include "support/test_support.h"

namespace halvyn {
namespace {

// Turns a refusal into text, so accepted and refused links can share one table.
std::string webUrl(const std::string& text, const std::string& base = "https://www.site.test") {
  try {
    return HALVYNLinks::webUriFromUrl(text, base).toString().toStdString();
  } catch (const InvalidLinkError& e) {
    return std::string("error: ") + e.what();
  }
}

TEST(WebLinksTest, WebUriFromUrl) {
  struct Case {
    const char* text;
    const char* base;
    const char* result;
  };
  // A path starting with a slash is joined to the base without doubling the slash, and keeps its
  // query and fragment. A full address needs no base, is trimmed, and gets its scheme and host in
  // lower case. A bare pay/123 is refused even with a base.
  const std::vector<Case> cases = {
      {"/pay/123", "https://www.site.test", "https://www.site.test/pay/123"},
      {"/pay/123?x=1#top", "https://www.site.test/", "https://www.site.test/pay/123?x=1#top"},
      // A network-path form keeps the website's host.
      {"//evil.test/pay", "https://www.site.test", "https://www.site.test/pay"},
      {"  HTTPS://Pay.Example.com/a?b=c  ", "", "https://pay.example.com/a?b=c"},
      {"http://pay.example.com", "", "http://pay.example.com"},
      {"ftp://files.example.com/x", "", "error: invalid web url"},
      {"mailto:pay@example.com", "", "error: invalid web url"},
      {"javascript:alert(1)", "", "error: invalid web url"},
      {"file:///C:/Windows/System32/calc.exe", "", "error: invalid web url"},
      {"https:///no-host", "", "error: invalid web url"},
      {"pay/123", "https://www.site.test", "error: invalid web url"},
      {"", "https://www.site.test", "error: invalid web url"},
  };
  for (const auto& c : cases) EXPECT_EQ(webUrl(c.text, c.base), c.result) << c.text;
}

TEST(WebLinksTest, BrowserHandoffTicketMustBe43Base64UrlCharacters) {
  // 42 characters, one short, so the appended underscore makes exactly 43.
  const std::string ticket(42, 'a');
  EXPECT_EQ(HALVYNLinks::browserHandoffUri("  " + ticket + "_  ", "https://www.site.test/")
                .toString()
                .toStdString(),
            "https://www.site.test/app/#/auth/handoff?ticket=" + ticket + "_");
  // Lengths 42 and 44 fail, while = and + fail at the right length of 43. Blanks do not count as a
  // ticket, even 43 of them.
  for (const std::string& bad :
       {ticket, ticket + "aa", ticket + "=", ticket + "+", std::string(43, ' ')}) {
    try {
      HALVYNLinks::browserHandoffUri(bad, "https://www.site.test");
      ADD_FAILURE() << "accepted " << bad;
    } catch (const InvalidLinkError& e) {
      EXPECT_STREQ(e.what(), "invalid browser handoff ticket");
    }
  }
}

TEST(WebLinksTest, BrowserCommandsTakeTheAddressAsOneArgument) {
  // The root ends in a backslash, so the expected path also proves that the separator is not
  // doubled.
  const EnvironmentLookup env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "SystemRoot") return std::string("D:\\Win\\");
    return std::nullopt;
  };
  struct Case {
    const char* address;  // as the links hand it over: encoded
    const char* commandLine;
  };
  const std::vector<Case> cases = {
      {"https://pay.example.com/a?b=1&c=2",
       R"(D:\Win\System32\rundll32.exe url.dll,FileProtocolHandler https://pay.example.com/a?b=1&c=2)"},
      {"HTTP://x.test/%22quoted%22%20and%20spaced",
       R"(D:\Win\System32\rundll32.exe url.dll,FileProtocolHandler HTTP://x.test/%22quoted%22%20and%20spaced)"},
  };
  for (const auto& c : cases) {
    const LaunchCommand windows = windowsBrowserCommand(c.address, env);
    EXPECT_EQ(windows, (LaunchCommand{"D:\\Win\\System32\\rundll32.exe",
                                      {"url.dll,FileProtocolHandler", c.address}}));
    EXPECT_EQ(windowsCommandLine(windows), c.commandLine);
    EXPECT_EQ(linuxBrowserCommand(c.address), (LaunchCommand{"/usr/bin/xdg-open", {c.address}}));
  }
  // These have another scheme, no host, or characters that must arrive encoded: a raw space,
  // quotes, a non-ASCII letter, a line break. Without the check, the opener could read --help as
  // an option instead of an address.
  for (const char* refused : {"javascript:alert(1)", "file:///etc/passwd", "https://",
                              "https:///path", "https://a.test/with space", "https://a.test/\"q\"",
                              "https://ä.test/", "--help", "https://a.test/\n"}) {
    EXPECT_THROW(windowsBrowserCommand(refused, env), BrowserLaunchError) << refused;
    EXPECT_THROW(linuxBrowserCommand(refused), BrowserLaunchError) << refused;
  }
}

TEST(WebLinksTest, WindowsCommandLineQuotesOnlyWhatNeedsIt) {
  struct Case {
    std::vector<std::string> arguments;
    const char* line;
  };
  const std::vector<Case> cases = {
      {{"plain"}, R"(C:\p.exe plain)"},
      {{""}, R"(C:\p.exe "")"},
      {{"a b"}, R"(C:\p.exe "a b")"},
      {{R"(say "hi")"}, R"(C:\p.exe "say \"hi\"")"},
      {{R"(dir\ with\)"}, R"(C:\p.exe "dir\ with\\")"},
      {{R"(a\"b c)"}, R"(C:\p.exe "a\\\"b c")"},
      {{R"(no\space\)"}, R"(C:\p.exe no\space\)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windowsCommandLine({"C:\\p.exe", c.arguments}), c.line) << c.arguments.front();
  }
  EXPECT_EQ(windowsCommandLine({"C:\\Program Files\\p.exe", {}}), R"("C:\Program Files\p.exe")");
}

class RecordingLauncher final : public BrowserLauncher {
 public:
  // Applies the address check before recording, so a badly encoded link ends the test with an
  // exception instead of landing in the list.
  void open(const std::string& address) override {
    checkBrowserAddress(address);
    opened.push_back(address);
  }
  std::vector<std::string> opened;
};

TEST(WebLinksTest, LinksOpenEncodedAddressesOnTheWebsite) {
  RecordingLauncher launcher;
  const HALVYNLinks links(ApiEndpoints(), &launcher);
  const std::string base = defaultWebsiteBaseUrl();
  EXPECT_EQ(links.websiteBase(), base);

  links.openDownloadCenter();
  links.openReleaseNotes();
  links.openAccountDeletionInfo();
  links.openPrivacyPolicy();
  links.openBrowserHandoff(std::string(43, 'T'));
  links.openPaymentPage("/pay/7");
  // The outer blanks go, and the inner space and quotes are percent-encoded; the next link has its
  // host turned into punycode.
  links.openPaymentPage(" https://pay.example.com/a b?q=\"x\"&r=1 ");
  links.openPaymentPage("https://bücher.example/kasse");
  EXPECT_EQ(launcher.opened,
            (std::vector<std::string>{
                base + "/downloads", base + "/downloads?view=versions", base + "/delete-account/",
                base + "/privacy/", base + "/app/#/auth/handoff?ticket=" + std::string(43, 'T'),
                base + "/pay/7", "https://pay.example.com/a%20b?q=%22x%22&r=1",
                "https://xn--bcher-kva.example/kasse"}));

  for (const char* bad : {"javascript:alert(1)", "file:///C:/x", "relative/path"}) {
    EXPECT_THROW(links.openPaymentPage(bad), InvalidLinkError) << bad;
  }
  // Still the eight from above: the refused links threw before reaching the launcher.
  EXPECT_EQ(launcher.opened.size(), 8u);
}

// The opener as a real child process: a failed hand-off (the opener's error exit, a start that
// fails, a crash) reaches the caller with the opener's own words; a hand-off that works says
// nothing.
TEST(BrowserLauncherTest, AnOpenerThatFailsIsToldWithItsReason) {
  struct Case {
    const char* what;
    LaunchCommand command;
    std::optional<std::string> reason;
  };
  const std::string address = "https://pay.example.com/a?b=1";
  // With sh -c, the argument after the script becomes $0, which puts the address into the first
  // message. Text on the error output becomes the reason, without its line end; when there is
  // none, the exit code is named. The shell that kills itself has no exit code, so it is reported
  // as an abnormal end.
  const std::vector<Case> cases = {
      {"no browser known",
       {"/bin/sh",
        {"-c", "echo \"xdg-open: no method available for opening '$0'\" >&2; exit 3", address}},
       "xdg-open: no method available for opening '" + address + "'"},
      {"an error exit without words", {"/bin/sh", {"-c", "exit 4"}}, "/bin/sh ended with code 4"},
      {"a crash", {"/bin/sh", {"-c", "kill -KILL $$"}}, "/bin/sh ended abnormally"},
      {"no such opener",
       {"/nonexistent/xdg-open", {address}},
       "cannot start /nonexistent/xdg-open"},
      {"handed on", {"/bin/sh", {"-c", "echo opened >&2; exit 0"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto launcher = createLinuxBrowserLauncher([&](const std::string&) { return c.command; });
    std::optional<std::string> told;
    launcher->openWatched(address, [&](const std::string& reason) { told = reason; });
    if (c.reason) {
      ASSERT_TRUE(test::spinUntil([&] { return told.has_value(); }));
      EXPECT_EQ(*told, *c.reason);
    } else {
      // A working opener says nothing: wait for one started after it that fails on purpose.
      auto marker = createLinuxBrowserLauncher([](const std::string&) {
        // The delay gives the opener started before it time to report first.
        return LaunchCommand{"/bin/sh", {"-c", "sleep 0.2; exit 1"}};
      });
      bool marked = false;
      marker->openWatched(address, [&](const std::string&) { marked = true; });
      ASSERT_TRUE(test::spinUntil([&] { return marked; }));
      EXPECT_FALSE(told.has_value()) << *told;
    }
  }
  // An address that is no web address never reaches a command line.
  auto launcher = createLinuxBrowserLauncher(linuxBrowserCommand);
  EXPECT_THROW(launcher->openWatched("javascript:alert(1)", {}), BrowserLaunchError);
}

}  // namespace
}  // namespace halvyn
