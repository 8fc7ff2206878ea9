#pragma once

// The demo backend on a state folder of its own, and a runner data folder that starts signed in
// to the demo account: shared by the benchmarks that run the whole client against the demo.
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSysInfo>
#include <QTcpServer>
#include <QTemporaryDir>
#include <memory>

#include "base/async/clock.h"
#include "base/platform/data_protector.h"
#include "base/platform/file_system.h"
#include "base/store/file_preferences_store.h"
#include "base/store/file_secret_store.h"
#include "models/device_identity.h"
#include "models/json.h"
#include "services/auth/auth_secure_store.h"
#include "services/auth/persisted_auth_storage.h"
#include "support/loopback_port.h"

namespace bench {

// Waits until `process` has written `text` (on either stream) or `limitMs` passed.
inline bool waitForOutput(QProcess& process, QByteArray& seen, const QByteArray& text,
                          int limitMs) {
  for (int waited = 0; !seen.contains(text) && waited < limitMs; waited += 100) {
    process.waitForReadyRead(100);
    seen += process.readAll();
    if (process.state() == QProcess::NotRunning) break;
  }
  return seen.contains(text);
}

// A loopback port for a program under test to keep (see freeLoopbackPort).
inline quint16 freePort() { return halvyn::test::freeLoopbackPort(); }

// A home of its own for the programs under test, on the display of a private X server.
inline QProcessEnvironment desktopEnvironment(const QString& display, const QTemporaryDir& home) {
  QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
  variables.insert("QT_QPA_PLATFORM", "xcb");
  variables.insert("DISPLAY", display);
  variables.insert("HOME", home.path());
  variables.insert("XDG_CONFIG_HOME", home.filePath("config"));
  variables.insert("XDG_DATA_HOME", home.filePath("data"));
  variables.insert("XDG_RUNTIME_DIR", home.filePath("run"));
  // The demo core carries real traffic on its mixed port, as in `scripts/run`, so a connection's
  // checks through the proxy pass.
  variables.insert("HALVYN_FAKE_CORE_RELAY", "1");
  return variables;
}

inline void makeHomeFolders(const QTemporaryDir& home) {
  for (const char* folder : {"config", "data", "run"}) QDir(home.path()).mkpath(folder);
  QFile::setPermissions(home.filePath("run"),
                        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

struct DemoBackend {
  QTemporaryDir folder;
  QProcess backend;
  QByteArray seen;
  QStringList clientArguments;
  QString clientData() const { return folder.filePath("client"); }

  bool start(const QString& program, const QStringList& extra) {
    backend.setProcessChannelMode(QProcess::MergedChannels);
    const QString argsFile = folder.filePath("client-args");
    backend.start(
        program,
        QStringList{"--state", folder.filePath("state"), "--client-args", argsFile} + extra);
    if (!waitForOutput(backend, seen, "demo account:", 60000)) return false;
    QFile file(argsFile);
    if (!file.open(QIODevice::ReadOnly)) return false;
    for (const QByteArray& line : file.readAll().split('\n')) {
      if (!line.isEmpty()) clientArguments << QString::fromUtf8(line);
    }
    clientArguments << "--dev-data-dir=" + clientData()
                    << QStringLiteral("--dev-controller-port=%1").arg(freePort());
    return true;
  }

  // The value of the client switch `--name=`.
  QString clientSwitch(const QString& name) const {
    for (const QString& argument : clientArguments) {
      if (argument.startsWith("--" + name + "=")) return argument.mid(name.size() + 3);
    }
    return {};
  }

  ~DemoBackend() {
    backend.kill();
    backend.waitForFinished();
  }
};

// Writes `preferences` into the runner's data folder, so that a guest start has those settings.
// Returns an error text, empty on success.
inline QString storePreferences(DemoBackend& demo, const halvyn::Json& preferences) {
  using namespace halvyn;
  const std::string folder = demo.clientData().toStdString();
  std::unique_ptr<FileSystem> files = createNativeFileSystem();
  files->createDirectories(folder);
  FilePreferencesStore store(files.get(), folder + "/preferences.json");
  QCoro::waitFor(store.open());
  for (const auto& [key, value] : preferences.items()) QCoro::waitFor(store.set(key, value));
  return {};
}

// Signs in to the demo account the way the app does (its device id in the request), stores the
// session through the app's own session store in the runner's data folder and writes
// `preferences` beside it, so that the runner starts signed in with those settings. Returns an
// error text, empty on success.
inline QString storeSignedInSession(DemoBackend& demo, const halvyn::Json& preferences) {
  const QRegularExpression passwordLine("demo account: (\\S+)\\s+password: (\\S+)");
  const QRegularExpressionMatch account = passwordLine.match(QString::fromUtf8(demo.seen));
  if (!account.hasMatch()) return "the demo printed no account";
  // "--dev-api-host=HOST=127.0.0.1:PORT" routes the first API host to a loopback port.
  const QStringList route = demo.clientSwitch("dev-api-host").split('=');
  if (route.size() != 2) return "no API host among the client switches";

  using namespace halvyn;
  const std::string folder = demo.clientData().toStdString();
  std::unique_ptr<FileSystem> files = createNativeFileSystem();
  files->createDirectories(folder);
  FilePreferencesStore store(files.get(), folder + "/preferences.json");
  const ClientDeviceIdentity device = QCoro::waitFor(
      ClientDeviceIdentity::load(&store, QSysInfo::prettyProductName().toStdString()));
  for (const auto& [key, value] : preferences.items()) QCoro::waitFor(store.set(key, value));

  QNetworkAccessManager network;
  QNetworkRequest request(QUrl("https://" + route[1] + "/api/v1/auth/login"));
  request.setPeerVerifyName(route[0]);
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setCaCertificates(QSslCertificate::fromPath(demo.clientSwitch("dev-extra-ca")));
  request.setSslConfiguration(tls);
  request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
  const Json body = {{"email", account.captured(1).toStdString()},
                     {"password", account.captured(2).toStdString()},
                     {"device", {{"device_id", device.id()}}}};
  std::unique_ptr<QNetworkReply> reply(
      network.post(request, QByteArray::fromStdString(body.dump())));
  QEventLoop loop;
  QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
  if (!reply->isFinished()) loop.exec();
  const Json answer = Json::parse(reply->readAll().toStdString(), nullptr, false);
  if (reply->error() != QNetworkReply::NoError || !answer.is_object() ||
      !answer.value("success", false)) {
    return "sign-in failed: " + reply->errorString();
  }
  const Json data = answer.value("data", Json::object());
  const Json user = data.value("user", Json::object());
  AuthSession session;
  session.accessToken = data.value("access_token", "");
  session.refreshToken = data.value("refresh_token", "");
  session.user.id = user.value("id", "");
  session.user.email = user.value("email", "");
  session.userIsPartial = true;

  const auto protector = createUserDataProtector(files.get(), folder + "/secrets.key");
  FileSecretStore secrets(files.get(), protector.get(), folder + "/secrets.bin");
  PlatformAuthSecureStore tokens(&secrets);
  QtTimerService clock;
  PersistedAuthStorage storage(&store, &tokens, &clock);
  QCoro::waitFor(storage.save(session));
  return {};
}

}  // namespace bench
