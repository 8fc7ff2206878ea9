// The whole client over stores that cannot be read, against the demo backend: with the
// preferences or the secret store damaged in each way, the client starts, tells the user once
// that the saved settings were reset, signs in and saves; the damaged file is kept beside its
// place for a look.

#include <gtest/gtest.h>

#include <QDir>

#include "app/dev_switch_gate.h"
#include "app/running_app.h"
#include "base/platform/data_protector.h"
#include "base/store/file_preferences_store.h"
#include "base/store/file_secret_store.h"
#include "fixtures/demo_backend/demo_backend.h"
#include "services/auth/persisted_auth_storage.h"
#include "support/fake_app_host.h"
#include "support/test_support.h"

namespace halvyn {
namespace {

using test::runTask;

enum class Damage { truncated, garbage, otherKey, lostKey };

struct Case {
  const char* store;  // the file damaged
  Damage damage;
  const char* name;
};

TEST(DamagedStoresStart, TheClientStartsSignsInAndSavesWhateverStoreCannotBeRead) {
  test::TempDir dir;
  const demo::DemoState state = demo::DemoState::open(dir.file("state").toStdString());
  test::FakeBackend backend(state.ca());
  demo::DemoOptions options;
  options.console = [](const std::string&) {};
  demo::DemoBackend demo(state, backend, options);
  auto files = createNativeFileSystem();

  const std::vector<Case> cases = {
      {"preferences.json", Damage::truncated, "preferences cut short"},
      {"preferences.json", Damage::garbage, "preferences overwritten"},
      {"secrets.bin", Damage::truncated, "secrets cut short"},
      {"secrets.bin", Damage::garbage, "secrets overwritten"},
      {"secrets.bin", Damage::otherKey, "secrets sealed with another key"},
      {"secrets.bin", Damage::lostKey, "secrets without their key file"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString client = dir.file("client-" + QString::number(++round));
    QDir().mkpath(client);
    const auto inClient = [&](const char* name) {
      return QDir(client).filePath(name).toStdString();
    };
    // What an earlier run left: settings and a session that is long gone.
    {
      FilePreferencesStore prefs(files.get(), inClient("preferences.json"));
      runTask(prefs.open());
      runTask(prefs.set("language_code", "en"));
      runTask(prefs.set("halvyn.mixed_port", 20260));
      auto protector = createUserDataProtector(files.get(), inClient("secrets.key"));
      FileSecretStore secrets(files.get(), protector.get(), inClient("secrets.bin"));
      runTask(secrets.write(PersistedAuthStorage::kAccessTokenKey, "stale-token"));
    }
    const std::string file = inClient(c.store);
    std::string bytes = *files->readFile(file);
    switch (c.damage) {
      case Damage::truncated:
        bytes.resize(bytes.size() / 2);
        files->replaceFile(file, bytes, true);
        break;
      case Damage::garbage:
        bytes = std::string("\x01\x02 not a store \xff", 16);
        files->replaceFile(file, bytes, true);
        break;
      case Damage::otherKey:
        files->replaceFile(inClient("secrets.key"), std::string(32, 'k'), true);
        break;
      case Damage::lostKey:
        files->removeFile(inClient("secrets.key"));
        break;
    }

    std::vector<std::string> arguments = demo.clientArguments();
    arguments.push_back("--dev-data-dir=" + client.toStdString());
    RunningAppEnvironment environment;
    environment.executableDirectory = dir.path().toStdString();
    ASSERT_TRUE(takeDevBackendSwitches(arguments, environment).empty());
    test::FakeAppHost host;
    host.runner.answer(test::FakeRunner::kTray, "setTrayState");
    {
      RunningApp app(arguments, &host, environment);
      EXPECT_EQ(host.firstFrames, 1);
      ASSERT_TRUE(test::spinUntil([&] {
        return app.frame()->toastText() == "Saved settings could not be read and were reset";
      })) << app.frame()->toastText().toStdString();
      DesktopShell* shell = app.root()->shell();
      ASSERT_TRUE(shell);
      runTask(shell->_login(demo::DemoOptions::kAccountEmail, state.accountPassword()));
      EXPECT_TRUE(shell->state()._authState.signedIn);
      ASSERT_TRUE(test::spinUntil([&] {
        return app.tasks().running() == 0 && shell->tasks().running() == 0 &&
               app.root()->tasks().running() == 0;
      }));
    }

    // The damaged file is kept beside its place as it was; the new files are whole and hold the
    // new session.
    const QStringList kept =
        QDir(client).entryList({QString::fromLatin1(c.store) + ".damaged-*"}, QDir::Files);
    ASSERT_EQ(kept.size(), 1) << kept.join(' ').toStdString();
    EXPECT_EQ(files->readFile(QDir(client).filePath(kept[0]).toStdString()), bytes);
    FilePreferencesStore prefs(files.get(), inClient("preferences.json"));
    runTask(prefs.open());
    EXPECT_TRUE(prefs.getString(PersistedAuthStorage::kUserIdKey).has_value());
    auto protector = createUserDataProtector(files.get(), inClient("secrets.key"));
    FileSecretStore secrets(files.get(), protector.get(), inClient("secrets.bin"));
    const auto token = runTask(secrets.read(PersistedAuthStorage::kAccessTokenKey));
    ASSERT_TRUE(token.has_value());
    EXPECT_NE(*token, "stale-token");
  }
}

}  // namespace
}  // namespace halvyn
