// The whole client over stores that cannot be read, against the demo backend: with the
// preferences or the secret store damaged in each way, the client starts, tells the user in a
// notice what was lost (a notice that later toasts do not replace and that stays until it is
// acknowledged), signs in and saves; the damaged file is kept beside its place for a look.

#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QPushButton>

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
  const char* lost;  // the notice's list
};

constexpr const char* kSettingsAndSignIn =
    "• Settings: back to their defaults\n• Sign-in: sign in again";
constexpr const char* kSignInAndOwnNodes =
    "• Sign-in: sign in again\n• Own nodes: import them again";

TEST(DamagedStoresStart, TheClientStartsSignsInAndSavesWhateverStoreCannotBeRead) {
  test::TempDir dir;
  const demo::DemoState state = demo::DemoState::open(dir.file("state").toStdString());
  test::FakeBackend backend(state.ca());
  demo::DemoOptions options;
  options.console = [](const std::string&) {};
  demo::DemoBackend demo(state, backend, options);
  auto files = createNativeFileSystem();

  const std::vector<Case> cases = {
      {"preferences.json", Damage::truncated, "preferences cut short", kSettingsAndSignIn},
      {"preferences.json", Damage::garbage, "preferences overwritten", kSettingsAndSignIn},
      {"secrets.bin", Damage::truncated, "secrets cut short", kSignInAndOwnNodes},
      {"secrets.bin", Damage::garbage, "secrets overwritten", kSignInAndOwnNodes},
      {"secrets.bin", Damage::otherKey, "secrets sealed with another key", kSignInAndOwnNodes},
      {"secrets.bin", Damage::lostKey, "secrets without their key file", kSignInAndOwnNodes},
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
      const auto notice = [&] {
        return app.frame()->findChild<QLabel*>("store-reset-notice-lost");
      };
      const auto shown = [&] { return notice() && notice()->isVisibleTo(app.frame()); };
      ASSERT_TRUE(test::spinUntil(shown));
      EXPECT_EQ(notice()->text().toStdString(), c.lost);
      DesktopShell* shell = app.root()->shell();
      ASSERT_TRUE(shell);
      runTask(shell->_login(demo::DemoOptions::kAccountEmail, state.accountPassword()));
      EXPECT_TRUE(shell->state()._authState.signedIn);
      // Toasts that came meanwhile (the guest's access, the sign-in) left the notice in place;
      // its button ends it.
      app.frame()->showToast("later", "later", "info");
      test::drainEvents();
      ASSERT_TRUE(shown());
      app.frame()->findChild<QPushButton*>("store-reset-notice-ok")->click();
      ASSERT_TRUE(test::spinUntil([&] { return !shown(); }));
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
