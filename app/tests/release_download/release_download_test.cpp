/*
 * Runs the release installer from the release's description to the hand-off and compares its error
 * texts, progress reports, requests and files on disk with what each test expects. A test first
 * tells the fake backend what to answer, then calls install(), which yields the error text or "<no
 * exception>", or start(), which returns early so that the test can cut, stall, time out or cancel
 * the download halfway. The partial file links the runs: what one attempt leaves there decides
 * whether the next one sends a range, starts at 0 or asks for nothing. Time-outs run on a virtual
 * clock, so they come only when a test advances it. A table of failures covers bad answers, and a
 * small tunnelling proxy covers the proxy route.
 */
#include <sys/stat.h>

#include <QTcpServer>
#include <QTcpSocket>
#include <filesystem>

#include "release_download_fixture.h"
#include "support/fake_private_folders.h"

namespace halvyn::test {
namespace {

using Stage = ReleaseInstallStage;

// An HTTP proxy on loopback that tunnels CONNECT requests and records their targets.
class TunnelProxy : public QObject {
 public:
  TunnelProxy() {
    // No port is given, so the system picks a free one, and port() tells the test which.
    _server.listen(QHostAddress::LocalHost);
    // One newConnection signal can stand for several waiting sockets, so the loop goes on until
    // nextPendingConnection() returns null.
    connect(&_server, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* client = _server.nextPendingConnection()) accept(client);
    });
  }
  int port() const { return _server.serverPort(); }
  // Holds "host:port" as the client wrote it. An entry is added before the upstream connection is
  // tried, so a target that cannot be reached is listed too.
  std::vector<std::string> targets;

 private:
  // Works in two phases on one socket: first it gathers the request head, then it swaps that
  // reader for a pair of handlers that copy bytes both ways until either side closes.
  void accept(QTcpSocket* client) {
    // The socket arrives as a child of the server. With the proxy as its parent it has the same
    // owner as the upstream socket.
    client->setParent(this);
    // The head can arrive over several readyRead signals, so the buffer has to outlive this
    // function. The lambda's shared pointer keeps it alive.
    auto head = std::make_shared<QByteArray>();
    connect(client, &QTcpSocket::readyRead, this, [this, client, head] {
      head->append(client->readAll());
      const auto end = head->indexOf("\r\n\r\n");
      if (end < 0) return;
      // The head reader has to go before the tunnel handlers are added, or it would take the
      // tunnelled bytes with readAll() and leave nothing to pass on.
      disconnect(client, &QTcpSocket::readyRead, this, nullptr);
      const QList<QByteArray> words = head->left(head->indexOf("\r\n")).split(' ');
      if (words.size() < 2 || words[0] != "CONNECT") {
        // A plain request sent to the proxy is cut off without being recorded, so a client that
        // does not tunnel fails here instead of passing unnoticed.
        client->abort();
        return;
      }
      targets.push_back(words[1].toStdString());
      const auto colon = words[1].lastIndexOf(':');
      auto* upstream = new QTcpSocket(this);
      // The client hears 200 only once the upstream is connected, because it takes that answer as
      // leave to start talking to the target.
      connect(upstream, &QTcpSocket::connected, client,
              [client] { client->write("HTTP/1.1 200 Connection established\r\n\r\n"); });
      // Each copying handler names the other socket as its context object, so Qt drops the handler
      // when that socket is destroyed and the captured pointer is not used afterwards.
      connect(client, &QTcpSocket::readyRead, upstream,
              [client, upstream] { upstream->write(client->readAll()); });
      connect(upstream, &QTcpSocket::readyRead, client,
              [client, upstream] { client->write(upstream->readAll()); });
      // A close on either side is passed to the other. disconnectFromHost() first sends what is
      // still waiting to be written, so the last bytes are not lost.
      connect(client, &QTcpSocket::disconnected, upstream, &QTcpSocket::disconnectFromHost);
      connect(upstream, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
      upstream->connectToHost(QString::fromLatin1(words[1].left(colon)),
                              words[1].mid(colon + 1).toUShort());
    });
  }

  QTcpServer _server;
};

// A count that reaches past the end is cut to what is left, but a start beyond the end throws
// std::out_of_range.
std::string partOf(const std::string& bytes, std::size_t from, std::size_t count) {
  return bytes.substr(from, count);
}

TEST_F(ReleaseDownloadTest, DownloadsVerifiesAndHandsOffTheInstaller) {
  auto info = release();
  // The checksum is given in capitals and with spaces around it, so the installer has to trim it
  // and ignore case before comparing. The cast to unsigned char is needed because std::toupper is
  // undefined for negative values.
  for (auto& c : info.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  info.sha256 = "  " + info.sha256 + " ";

  EXPECT_EQ(install(info), "<no exception>");

  ASSERT_EQ(handoff->installerPaths, std::vector<std::string>{finalPath()});
  // The comparison sits inside EXPECT_TRUE so that a mismatch does not print two whole installers.
  EXPECT_TRUE(handoff->installerAtHandoff == installer);
  EXPECT_FALSE(fileText(partialPath()));
  ASSERT_EQ(downloads().size(), 1u);
  EXPECT_EQ(downloads()[0].header("accept"), "application/octet-stream");
  // A compressed body would have another length and other byte offsets than the file the release
  // describes, which would upset both the size check and resuming.
  EXPECT_EQ(downloads()[0].header("accept-encoding"), "identity");
  EXPECT_FALSE(downloads()[0].header("range"));
  struct stat info2 {};
  ASSERT_EQ(::stat(updatesFolder().c_str(), &info2), 0);
  // The mask removes the file type but keeps the setuid, setgid and sticky bits, so the folder
  // must be open to its owner alone and carry none of those.
  EXPECT_EQ(info2.st_mode & 07777, 0700);

  // Reports in stage order; the count only grows and ends at the size.
  const auto size = static_cast<std::int64_t>(installer.size());
  // Three reports are fixed below, the first and the last two, so four means at least one more in
  // between. The assertion also keeps the index size() - 2 in range.
  ASSERT_GE(progress.size(), 4u);
  EXPECT_EQ(progress.front(), (ReleaseInstallProgress{Stage::downloading, 0, size}));
  EXPECT_EQ(progress[progress.size() - 2], (ReleaseInstallProgress{Stage::verifying, size, size}));
  EXPECT_EQ(progress.back(), (ReleaseInstallProgress{Stage::launchingInstaller, size, size}));
  // Stages are compared by their order in the enum, so a new stage has to stand there in the place
  // where it happens.
  for (std::size_t i = 1; i < progress.size(); ++i) {
    EXPECT_GE(progress[i].stage, progress[i - 1].stage);
    EXPECT_GE(progress[i].receivedBytes, progress[i - 1].receivedBytes);
    EXPECT_EQ(progress[i].totalBytes, size);
  }
}

TEST_F(ReleaseDownloadTest, ResumesAfterTheConnectionIsCut) {
  constexpr std::size_t kFirst = 100'000;
  std::shared_ptr<FakeExchange> cut;
  backend.onHandler("GET", kDownloadHost, kInstallerPath,
                    [&](const RecordedRequest&, std::shared_ptr<FakeExchange> ex) {
                      ex->writeHead(200, {{"Content-Type", "application/octet-stream"}});
                      ex->writeChunk(partOf(installer, 0, kFirst));
                      // The exchange is kept without being finished, so the body stays open and
                      // the test decides when the connection breaks.
                      cut = ex;
                    });
  start(release());
  // Cutting the connection only after these bytes have been counted makes the content of the
  // partial file certain.
  waitUntilReceived(kFirst);
  cut->drop();
  ASSERT_TRUE(spinUntil([this] { return done; }));
  ASSERT_TRUE(error);
  EXPECT_TRUE(fileText(partialPath()) == partOf(installer, 0, kFirst));
  EXPECT_TRUE(handoff->installerPaths.empty());

  serveInstaller(kInstallerPath);
  // Emptied so that front() below is the first report of the second attempt, not of the first.
  progress.clear();
  EXPECT_EQ(install(release()), "<no exception>");
  ASSERT_EQ(downloads().size(), 2u);
  // The 100,000 bytes on disk are offsets 0 to 99,999, so the next one wanted is 100000. The range
  // is left open at its end.
  EXPECT_EQ(downloads()[1].header("range"), "bytes=100000-");
  EXPECT_TRUE(handoff->installerAtHandoff == installer);
  EXPECT_EQ(progress.front().receivedBytes, static_cast<std::int64_t>(kFirst));
}

TEST_F(ReleaseDownloadTest, ServerIgnoringTheRangeRewritesThePartialFileFromItsStart) {
  // These bytes are not the installer's. If the full answer were added after them instead of
  // replacing them, the file handed off would not match.
  writeFile(partialPath(), std::string(1000, 'x'));
  backend.on("GET", kDownloadHost, kInstallerPath,
             FakeResponse::text(200, installer, "application/octet-stream"));

  EXPECT_EQ(install(release()), "<no exception>");
  EXPECT_EQ(downloads()[0].header("range"), "bytes=1000-");
  EXPECT_TRUE(handoff->installerAtHandoff == installer);
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress[0].receivedBytes, 1000);
  // The count has to go back with the file. Had it gone on from 1000, an installer of 300,000
  // bytes arriving in one piece would be reported as 301,000.
  EXPECT_LT(progress[1].receivedBytes, 1000 + static_cast<std::int64_t>(installer.size()));
}

TEST_F(ReleaseDownloadTest, PartialFilesOfTheWholeSizeOrLonger) {
  const auto size = static_cast<std::int64_t>(installer.size());
  // As long as the file: nothing is requested.
  writeFile(partialPath(), installer);
  EXPECT_EQ(install(release()), "<no exception>");
  // A partial file of the full size goes straight to verification, and its first report already
  // shows the full count.
  EXPECT_TRUE(downloads().empty());
  EXPECT_EQ(progress,
            (std::vector<ReleaseInstallProgress>{{Stage::downloading, size, size},
                                                 {Stage::verifying, size, size},
                                                 {Stage::launchingInstaller, size, size}}));
  // Longer than the file: deleted, and the download starts at 0 without a range.
  writeFile(partialPath(), installer + "tail");
  EXPECT_EQ(install(release()), "<no exception>");
  // The first half of this test made no request, so the one recorded request belongs to the second
  // install.
  ASSERT_EQ(downloads().size(), 1u);
  EXPECT_FALSE(downloads()[0].header("range"));
  EXPECT_TRUE(handoff->installerAtHandoff == installer);
}

TEST_F(ReleaseDownloadTest, FollowsFiveRedirectsWithRelativeLocations) {
  for (int i = 1; i <= 5; ++i) {
    // Hops 1 to 4 point to the next path from the root. Hop 5 is registered again after the loop
    // with an address relative to "/r5.exe", whose folder is the root, so "files/x" there means
    // "/files/x".
    const std::string next = i < 5 ? "/r" + std::to_string(i + 1) + ".exe" : kInstallerPath;
    // Odd hops answer 302 and even hops 307, so the chain mixes both kinds.
    backend.on("GET", kDownloadHost, "/r" + std::to_string(i) + ".exe",
               FakeResponse::text(i % 2 ? 302 : 307, "moved").withHeader("Location", next));
  }
  // The last hop is relative to the current address's folder.
  backend.on("GET", kDownloadHost, "/r5.exe",
             FakeResponse::text(301, "").withHeader("Location", "files/HALVYN-2.0-7-setup.exe"));
  auto info = release();
  info.downloadUrl = "https://" + kDownloadHost + "/r1.exe";

  EXPECT_EQ(install(info), "<no exception>");
  std::vector<std::string> paths;
  for (const auto& r : downloads()) paths.push_back(r.path);
  // Six requests are the first address plus five followed redirects, which is the most allowed.
  // The "SixthRedirect" row of the failure table covers the step beyond it.
  EXPECT_EQ(paths, (std::vector<std::string>{"/r1.exe", "/r2.exe", "/r3.exe", "/r4.exe", "/r5.exe",
                                             kInstallerPath}));
  EXPECT_TRUE(handoff->installerAtHandoff == installer);
}

// Each row: what the host answers, the release, a partial file left from before, the failure,
// and what is left of the partial file afterwards.
struct FailureCase {
  const char* name;
  // Null keeps the fixture's own answers. The test object is passed as well, because some rows
  // change its installer or its hand-off instead of the backend.
  std::function<void(ReleaseDownloadTest&, FakeBackend&, const std::string&)> serve;
  // Null leaves the release as release() built it.
  std::function<void(ReleaseUpdateInfo&)> change;
  // With no value, no partial file is written before the install.
  std::optional<std::string> partialBefore;
  std::string failure;
  // Gets the partial file's content, or no value if the file is gone, and the installer's bytes.
  // Every row has to set it, as the test calls it without a null check.
  std::function<bool(const std::optional<std::string>&, const std::string&)> partialAfter;
};

// GoogleTest finds this function by argument lookup and prints the row's name with it. Without it
// a failure would show the raw bytes of the struct.
void PrintTo(const FailureCase& row, std::ostream* out) { *out << row.name; }

bool absent(const std::optional<std::string>& partial, const std::string&) { return !partial; }

void answer(FakeBackend& backend, FakeResponse response, const std::string& path = kInstallerPath) {
  backend.on("GET", kDownloadHost, path, std::move(response));
}

// Sends the body in pieces under a head that names no length, so a wrong size can show only while
// the body is read. A body of 300,010 bytes goes out as six pieces of 50,000 and one of 10.
void chunked(FakeBackend& backend, std::string body) {
  backend.onHandler("GET", kDownloadHost, kInstallerPath,
                    [body](const RecordedRequest&, std::shared_ptr<FakeExchange> ex) {
                      ex->writeHead(200, {{"Content-Type", "application/octet-stream"}});
                      for (std::size_t at = 0; at < body.size(); at += 50'000) {
                        ex->writeChunk(body.substr(at, 50'000));
                      }
                      // The body ends in the regular way, so a short one fails for its byte count
                      // and not for a broken connection.
                      ex->finish();
                    });
}

FakeResponse partialAnswer(const std::string& body, const std::string& contentRange) {
  auto response = FakeResponse::text(206, body, "application/octet-stream");
  // An empty text leaves the header out altogether, which is what the "RangeMissing" row needs.
  if (!contentRange.empty()) response.withHeader("Content-Range", contentRange);
  return response;
}

// The partial file stays only in the two rows where the bytes received are a true beginning of the
// installer. In the others nothing may be left, so a later attempt cannot resume from bytes that
// do not belong to the release.
const std::vector<FailureCase>& failureCases() {
  static const std::vector<FailureCase> cases = {
      {"NotFound",
       [](auto&, FakeBackend& b, const std::string&) { answer(b, FakeResponse::text(404, "no")); },
       nullptr, std::nullopt, "update download failed with HTTP 404", absent},
      {"PartialAnswerWithoutRange",
       [](auto&, FakeBackend& b, const std::string& i) {
         // With no partial file the request carries no range, so 206 counts as a failed status
         // even though the answer covers the whole file.
         answer(b, partialAnswer(i, "bytes 0-299999/300000"));
       },
       nullptr, std::nullopt, "update download failed with HTTP 206", absent},
      {"RangeStartsElsewhere",
       [](auto&, FakeBackend& b, const std::string& i) {
         // The partial file holds 1000 bytes, so the answer has to begin at offset 1000. Beginning
         // at 999 would repeat one byte.
         answer(b, partialAnswer(i.substr(999), "bytes 999-299999/300000"));
       },
       nullptr, std::string(1000, 'M'), "update download returned an invalid byte range", absent},
      {"RangeOfAnotherTotal",
       [](auto&, FakeBackend& b, const std::string& i) {
         // The start and the body fit, and only the total, 300001 instead of 300000, shows that
         // this is another file.
         answer(b, partialAnswer(i.substr(1000), "bytes 1000-299999/300001"));
       },
       nullptr, std::string(1000, 'M'), "update download returned an invalid byte range", absent},
      {"RangeMissing",
       [](auto&, FakeBackend& b, const std::string& i) {
         answer(b, partialAnswer(i.substr(1000), ""));
       },
       nullptr, std::string(1000, 'M'), "update download returned an invalid byte range", absent},
      {"LengthDiffersFromTheRelease",
       [](auto&, FakeBackend& b, const std::string& i) {
         // One byte is missing, 299,999 of 300,000. The failure also removes the partial file that
         // was there before the request.
         answer(b, FakeResponse::text(200, i.substr(1), "application/octet-stream"));
       },
       nullptr, std::string(1000, 'M'), "update download size does not match release metadata",
       absent},
      {"MoreBytesThanTheRelease",
       [](auto&, FakeBackend& b, const std::string& i) { chunked(b, i + std::string(10, 'x')); },
       nullptr, std::nullopt, "update download exceeded the expected size",
       [](const std::optional<std::string>& p, const std::string& i) {
         // How much was written before the excess was noticed is left open. The file must exist,
         // be no longer than the installer and hold only its first bytes.
         return p && i.compare(0, p->size(), *p) == 0;
       }},
      {"FewerBytesThanTheRelease",
       [](auto&, FakeBackend& b, const std::string& i) { chunked(b, i.substr(0, i.size() - 10)); },
       nullptr, std::nullopt, "update download is incomplete",
       [](const std::optional<std::string>& p, const std::string& i) {
         // An optional without a value is unequal to any string, so this also demands that the
         // file exists, here with all 299,990 bytes received.
         return p == i.substr(0, i.size() - 10);
       }},
      {"NotAWindowsExecutable",
       [](ReleaseDownloadTest& t, FakeBackend& b, const std::string&) {
         // Windows programs begin with the letters "MZ", so changing the first byte is enough. The
         // change is made on the fixture's installer before release() is called.
         t.installer[0] = 'X';
         answer(b, FakeResponse::text(200, t.installer, "application/octet-stream"));
       },
       nullptr, std::nullopt, "update installer is not a Windows executable", absent},
      {"ChecksumDiffers", nullptr,
       [](ReleaseUpdateInfo& r) { r.sha256 = crypto::sha256Hex("other"); }, std::nullopt,
       "update SHA-256 checksum does not match", absent},
      {"RedirectWithoutLocation",
       [](auto&, FakeBackend& b, const std::string&) { answer(b, FakeResponse::text(302, "")); },
       nullptr, std::nullopt, "update download redirect is missing a location", absent},
      {"RedirectToHttp",
       [](auto&, FakeBackend& b, const std::string&) {
         // Host and path stay the same and only the scheme changes, so the refusal can come from
         // nothing else.
         answer(b, FakeResponse::text(302, "").withHeader(
                       "Location", "http://" + kDownloadHost + kInstallerPath));
       },
       nullptr, std::nullopt, "update download redirected to an insecure URL", absent},
      {"RedirectToAnotherHost",
       [](auto&, FakeBackend& b, const std::string&) {
         // The other host gets a server of its own, so the test's check that it received no
         // request means something.
         b.addHost("dl.example.test");
         answer(b, FakeResponse::text(302, "").withHeader("Location",
                                                          "https://dl.example.test/x-setup.exe"));
       },
       nullptr, std::nullopt, "update download host is not an official domain", absent},
      {"SixthRedirect",
       [](auto&, FakeBackend& b, const std::string&) {
         // The path redirects to itself: the first request and five followed redirects make six
         // requests, and the sixth redirect is refused.
         answer(b, FakeResponse::text(308, "").withHeader("Location", kInstallerPath));
       },
       nullptr, std::nullopt, "update download exceeded the redirect limit", absent},
      {"HandOffFails",
       [](ReleaseDownloadTest& t, FakeBackend&, const std::string&) {
         t.handoff->failure = "Windows update helper did not become ready";
       },
       nullptr, std::nullopt, "Windows update helper did not become ready", absent},
  };
  return cases;
}

class ReleaseDownloadFailureTest : public ReleaseDownloadTest,
                                   public ::testing::WithParamInterface<FailureCase> {};

// The order matters: serve may change the installer, so it runs before release() describes it, and
// change then works on that description. The partial file is written last, just before the
// install.
TEST_P(ReleaseDownloadFailureTest, FailsWithItsTextAndLeavesThePartialFileAsTheTableSays) {
  const FailureCase& row = GetParam();
  if (row.serve) row.serve(*this, backend, installer);
  auto info = release();
  if (row.change) row.change(info);
  if (row.partialBefore) writeFile(partialPath(), *row.partialBefore);

  EXPECT_EQ(install(info), row.failure);
  EXPECT_TRUE(row.partialAfter(fileText(partialPath()), installer));
  // The final installer survives only a successful hand-off.
  EXPECT_FALSE(fileText(finalPath()));
  EXPECT_TRUE(backend.requestsTo("dl.example.test").empty());
  // The name is turned into a std::string because comparing two char pointers would compare
  // addresses, not texts.
  if (std::string(row.name) == "SixthRedirect") {
    EXPECT_EQ(downloads().size(), 6u);
  }
  if (std::string(row.name) == "NotFound") {
    // The text alone does not prove the type, so the stored exception is thrown again to reach its
    // status code and address.
    try {
      std::rethrow_exception(failure);
    } catch (const ReleaseDownloadHttpError& e) {
      EXPECT_EQ(e.statusCode(), 404);
      EXPECT_EQ(e.url().toString().toStdString(), "https://" + kDownloadHost + kInstallerPath);
    } catch (...) {
      ADD_FAILURE() << "not an HTTP failure";
    }
  }
}

// GoogleTest needs test names that are unique and made of letters, digits and underscores, so a
// new row's name must have no spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Table, ReleaseDownloadFailureTest, ::testing::ValuesIn(failureCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReleaseDownloadTest, RefusesReleasesItMayNotDownloadBeforeAnyRequest) {
  struct Row {
    std::function<void(ReleaseUpdateInfo&)> change;
    std::string failure;
  };
  const std::string base = "https://" + kDownloadHost;
  // The checksum rows try 63 and 65 digits around the 64 that SHA-256 has, then 64 characters of
  // which the last is not a hex digit. The size rows try 0 and one byte above the limit.
  const std::vector<Row> rows = {
      {[](auto& r) { r.downloadUrl = "ftp://dl.halvyn.com/x.exe"; }, "invalid web url"},
      {[](auto& r) { r.downloadUrl = "http://dl.halvyn.com/x.exe"; },
       "update download must use HTTPS"},
      {[](auto& r) { r.downloadUrl = "https://dl.example.test/x.exe"; },
       "update download host is not an official domain"},
      {[](auto& r) { r.downloadUrl = "https://user:pw@dl.halvyn.com/x.exe"; },
       "update download host is not an official domain"},
      {[](auto& r) { r.downloadUrl = "https://dl.halvyn.com/x.exe.zip"; },
       "Windows update must be an installer executable"},
      {[](auto& r) { r.sha256 = ""; }, "Windows update is missing a valid SHA-256 checksum"},
      {[](auto& r) { r.sha256 = std::string(63, 'a'); },
       "Windows update is missing a valid SHA-256 checksum"},
      {[](auto& r) { r.sha256 = std::string(65, 'a'); },
       "Windows update is missing a valid SHA-256 checksum"},
      {[](auto& r) { r.sha256 = std::string(63, 'a') + "g"; },
       "Windows update is missing a valid SHA-256 checksum"},
      {[](auto& r) { r.fileSize = 0; }, "Windows update has an invalid file size"},
      {[](auto& r) { r.fileSize = 536'870'913; }, "Windows update has an invalid file size"},
      // The largest size passes the checks and reaches the host.
      {[&](auto& r) {
         // This is 512 * 1024 * 1024, one less than the refused size above. The 404 is the proof
         // that the checks let it through to the host.
         r.fileSize = 536'870'912;
         r.downloadUrl = base + "/missing.exe";
       },
       "update download failed with HTTP 404"},
      // A host with a trailing dot is the same host.
      {[&](auto& r) { r.downloadUrl = "https://dl.halvyn.com./missing.exe"; },
       "update download failed with HTTP 404"},
  };
  for (const auto& row : rows) {
    auto info = release();
    row.change(info);
    EXPECT_EQ(install(info), row.failure) << info.downloadUrl;
  }
  // Only the two rows that pass the checks may have sent a request, and both ask for this path.
  for (const auto& r : downloads()) EXPECT_EQ(r.path, "/missing.exe");
  EXPECT_TRUE(backend.requestsTo("dl.example.test").empty());
}

TEST_F(ReleaseDownloadTest, ResponseTimeOutOnTheVirtualClock) {
  auto held = FakeResponse::text(200, installer, "application/octet-stream");
  held.hold = true;
  answer(backend, held);
  start(release());
  // The clock may move only once the request has reached the backend and its answer is being held
  // back.
  ASSERT_TRUE(spinUntil([this] { return backend.heldCount() == 1; }));
  // One millisecond short of the limit. Draining the events gives a timer that fires too early the
  // chance to show itself.
  clock.advance(Millis(29'999));
  drainEvents();
  EXPECT_FALSE(done);
  clock.advance(Millis(1));
  ASSERT_TRUE(spinUntil([this] { return done; }));
  EXPECT_EQ(error, "Update download response timed out");
  try {
    std::rethrow_exception(failure);
  } catch (const ReleaseDownloadTimeoutError& e) {
    EXPECT_EQ(e.limit(), Millis(30'000));
  } catch (...) {
    ADD_FAILURE() << "not a time-out";
  }
}

TEST_F(ReleaseDownloadTest, StallBetweenPiecesTimesOutAndKeepsThePartialFile) {
  std::shared_ptr<FakeExchange> stalled;
  backend.onHandler("GET", kDownloadHost, kInstallerPath,
                    [&](const RecordedRequest&, std::shared_ptr<FakeExchange> ex) {
                      ex->writeHead(200, {});
                      ex->writeChunk(partOf(installer, 0, 40'000));
                      // Keeps the exchange after the handler returns, with its body neither
                      // finished nor dropped, so silence is the only thing that can end the
                      // download.
                      stalled = ex;
                    });
  start(release());
  waitUntilReceived(40'000);
  // The clock has stood still since the start, so the 30,000 milliseconds count from the last
  // piece. Because data had already come, the text differs from that of a missing response.
  clock.advance(Millis(29'999));
  drainEvents();
  EXPECT_FALSE(done);
  clock.advance(Millis(1));
  ASSERT_TRUE(spinUntil([this] { return done; }));
  EXPECT_EQ(error, "Update download stopped receiving data");
  EXPECT_TRUE(fileText(partialPath()) == partOf(installer, 0, 40'000));
}

TEST_F(ReleaseDownloadTest, CancellationAtEachStage) {
  // Before anything: no request.
  cancellation->cancel();
  EXPECT_EQ(install(release()), "Update download cancelled");
  EXPECT_TRUE(downloads().empty());

  // While waiting for the response: at once, without the clock moving.
  cancellation = std::make_shared<ReleaseInstallCancellation>();
  auto held = FakeResponse::text(200, installer, "application/octet-stream");
  held.hold = true;
  answer(backend, held);
  start(release());
  ASSERT_TRUE(spinUntil([this] { return backend.heldCount() == 1; }));
  cancellation->cancel();
  ASSERT_TRUE(spinUntil([this] { return done; }));
  EXPECT_EQ(error, "Update download cancelled");
  EXPECT_THROW(std::rethrow_exception(failure), ReleaseInstallCancelledException);
  // The held answer is let go only after the checks, so the cancellation cannot have been helped
  // along by a reply.
  backend.releaseHeld();

  // During the body: the partial file stays for a later resume.
  cancellation = std::make_shared<ReleaseInstallCancellation>();
  std::shared_ptr<FakeExchange> open;
  backend.onHandler("GET", kDownloadHost, kInstallerPath,
                    [&](const RecordedRequest&, std::shared_ptr<FakeExchange> ex) {
                      ex->writeHead(200, {});
                      ex->writeChunk(partOf(installer, 0, 60'000));
                      open = ex;
                    });
  progress.clear();
  start(release());
  waitUntilReceived(60'000);
  cancellation->cancel();
  ASSERT_TRUE(spinUntil([this] { return done; }));
  EXPECT_EQ(error, "Update download cancelled");
  EXPECT_TRUE(fileText(partialPath()) == partOf(installer, 0, 60'000));

  // While verifying: stops before the installer is put in place.
  cancellation = std::make_shared<ReleaseInstallCancellation>();
  // The 60,000 bytes of the stage before are still on disk, so this install begins with a partial
  // file.
  serveInstaller(kInstallerPath);
  auto info = release();
  auto r = request(info);
  std::shared_ptr<ReleaseInstallCancellation> current = cancellation;
  // Cancels from inside the progress report itself, which hits the verifying stage exactly,
  // without waiting or timing.
  r.onProgress = [current](const ReleaseInstallProgress& p) {
    if (p.stage == Stage::verifying) current->cancel();
  };
  active = makeInstaller();
  EXPECT_EQ(taskError(active->downloadAndInstall(r)), "Update download cancelled");
  EXPECT_FALSE(fileText(finalPath()));
  EXPECT_TRUE(handoff->installerPaths.empty());

  // During the hand-off: the final installer is deleted.
  cancellation = std::make_shared<ReleaseInstallCancellation>();
  // Keeps the fake hand-off pending until it is cancelled, so the test can see the final installer
  // in place before it goes.
  handoff->waitForCancel = true;
  start(release());
  ASSERT_TRUE(spinUntil([this] { return !handoff->installerPaths.empty(); }));
  EXPECT_TRUE(fileText(finalPath()));
  cancellation->cancel();
  ASSERT_TRUE(spinUntil([this] { return done; }));
  EXPECT_EQ(error, "Update download cancelled");
  EXPECT_FALSE(fileText(finalPath()));
  EXPECT_FALSE(fileText(partialPath()));
}

TEST_F(ReleaseDownloadTest, GoesThroughTheLocalProxyWhileOneRuns) {
  TunnelProxy proxy;
  auto r = request(release());
  r.proxyPort = proxy.port();
  active = makeInstaller();
  EXPECT_EQ(taskError(active->downloadAndInstall(r)), "<no exception>");
  // The host map sends the official name to its loopback server, through the tunnel.
  EXPECT_EQ(proxy.targets,
            std::vector<std::string>{"127.0.0.1:" + std::to_string(backend.port(kDownloadHost))});
  EXPECT_TRUE(handoff->installerAtHandoff == installer);
}

TEST_F(ReleaseDownloadTest, LocalProxyThatCannotBeReachedFallsBackToADirectDownload) {
  QTcpServer probe;
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
  // The port has to be read before close(), since a closed server reports 0. Afterwards nothing
  // listens there and a connection is refused.
  const int closedPort = probe.serverPort();
  probe.close();
  auto r = request(release());
  r.proxyPort = closedPort;
  active = makeInstaller();
  EXPECT_EQ(taskError(active->downloadAndInstall(r)), "<no exception>");
  EXPECT_EQ(downloads().size(), 1u);
  EXPECT_TRUE(handoff->installerAtHandoff == installer);
}

TEST_F(ReleaseDownloadTest, AnUpdatesFolderThatIsNotPrivateStopsTheDownload) {
  // A link planted in the folder's place, by the real platform layer.
  TempDir elsewhere;
  // symlink() fails if the name already exists, so this has to come before anything creates the
  // updates folder.
  ASSERT_EQ(::symlink(elsewhere.path().toStdString().c_str(), updatesFolder().c_str()), 0);
  EXPECT_EQ(install(release()), "update folder is not a private folder: " + updatesFolder() +
                                    " is not a folder (or is a link)");
  EXPECT_TRUE(downloads().empty());
  // Looks behind the link, to show that nothing was written through it.
  EXPECT_TRUE(QDir(elsewhere.path()).isEmpty());
}

TEST_F(ReleaseDownloadTest, TheUpdatesFolderComesFromThePlatformsUserCacheFolder) {
  auto platform = std::make_shared<FakePrivateFolders>(temp.path().toStdString() + "/tmp");
  // The fixture's usual installer is not used here, as the folder has to come from the platform
  // object. The clock is passed as a plain pointer and has to outlive the installer.
  ReleaseInstallerOptions options;
  options.timers = &clock;
  options.http = backend.clientOptions(&clock);
  options.folders = platform;
  options.handoff = handoff;
  DefaultWindowsReleaseInstaller fromPlatform(options);
  const std::string folder = platform->temporary + "/HALVYN-updates";
  EXPECT_EQ(fromPlatform.updatesFolder(), folder);

  // The platform's refusal ends the call before anything is downloaded.
  platform->refusal = "update folder is not a private folder: " + folder;
  EXPECT_EQ(taskError(fromPlatform.downloadAndInstall(request(release()))), *platform->refusal);
  // One entry shows that the folder was asked for once, under the name that updatesFolder() gives.
  EXPECT_EQ(platform->requested, std::vector<std::string>{folder});
  EXPECT_TRUE(downloads().empty());

  // The same installer object is used again, so a refusal must not be remembered once the platform
  // allows the folder.
  platform->refusal.reset();
  EXPECT_EQ(taskError(fromPlatform.downloadAndInstall(request(release()))), "<no exception>");
  EXPECT_EQ(handoff->installerPaths, std::vector<std::string>{folder + "/HALVYN-2.0-7-setup.exe"});
}

}  // namespace
}  // namespace halvyn::test
