/*
 * Loads app libraries from disk and starts their apps against a fake host. A test calls load, then
 * start with arguments and the host; the app puts its view into the host's layout and reports its
 * first frame, and resetting the returned object stops it. The small test app shows its life
 * through a report file, while the shipped app is judged by its widget, its backend connection and
 * its preferences file.
 */
#include "app_library.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QVBoxLayout>
#include <QWidget>

#include "channel_messenger.h"
#include "host/app_sandbox.h"
#include "support/test_support.h"

namespace halvyn::runner {
namespace {

class FakeHost : public AppHost {
 public:
  // The parent widget takes ownership of the layout, which is where an app's view is expected to
  // land.
  FakeHost() { new QVBoxLayout(&parent); }
  Messenger& messenger() override { return channels.appSide(); }
  QWidget* viewParent() override { return &parent; }
  void firstFrameReady() override { ++frames; }

  ChannelMessenger channels;
  QWidget parent;
  int frames = 0;
};

TEST(AppLibrary, LivesInTheDataFolderBesideTheRunner) {
  EXPECT_EQ(AppLibrary::pathIn("/opt/halvyn"), "/opt/halvyn/data/libapp.so");
}

TEST(AppLibrary, StartsTheAppWithItsArgumentsAndView) {
  halvyn::test::TempDir dir;
  AppLibrary library(HALVYN_TEST_APP_LIBRARY);
  QString error;
  ASSERT_TRUE(library.load(&error)) << error.toStdString();
  // Declared before the app so that it is destroyed after it: the app uses the host's view parent
  // and messenger.
  FakeHost host;
  auto app = library.start({"--report=" + dir.file("report"), "--smoke-test", "ü"}, host);
  ASSERT_TRUE(app);
  EXPECT_EQ(host.frames, 1);
  EXPECT_EQ(host.parent.layout()->count(), 1);
  // Ends the app before the report is read, because its last line, "stopped", is written on the
  // way out.
  app.reset();
  QFile report(dir.file("report"));
  ASSERT_TRUE(report.open(QIODevice::ReadOnly));
  EXPECT_EQ(report.readAll(), "started 3\ndone\nstopped\n");
}

// A normal start of the shipped app, kept to folders and a backend of the test's own.
TEST(AppLibrary, TheShippedAppShowsItsView) {
  // Comes first, so the environment points to the test's folders before the app starts and is put
  // back only after the app and library are gone.
  test::AppSandbox sandbox;
  AppLibrary library(HALVYN_APP_LIBRARY);
  QString error;
  ASSERT_TRUE(library.load(&error)) << error.toStdString();
  FakeHost host;
  auto app = library.start(sandbox.arguments(), host);
  ASSERT_TRUE(app);
  EXPECT_EQ(host.frames, 1);
  ASSERT_EQ(host.parent.layout()->count(), 1);
  EXPECT_EQ(host.parent.layout()->itemAt(0)->widget()->objectName(), "appFrame");
  // The first-launch report went to the test's backend; the settings to the test's folder.
  EXPECT_TRUE(halvyn::test::spinUntil([&] { return sandbox.backendConnections() > 0; }));
  EXPECT_TRUE(halvyn::test::spinUntil(
      [&] { return QFile::exists(sandbox.dataFolder() + "/preferences.json"); }));
  app.reset();
  EXPECT_EQ(host.parent.layout()->count(), 0);
}

TEST(AppLibrary, RefusesWhatIsNotAnAppLibrary) {
  halvyn::test::TempDir dir;
  QFile text(dir.file("libapp.so"));
  ASSERT_TRUE(text.open(QIODevice::WriteOnly));
  text.write("not a library");
  text.close();
  for (const QString& path :
       {QString("data/libapp.so"), dir.file("missing.so"), dir.file("libapp.so")}) {
    SCOPED_TRACE(path.toStdString());
    AppLibrary library(path);
    QString error;
    EXPECT_FALSE(library.load(&error));
    EXPECT_FALSE(error.isEmpty());
    FakeHost host;
    // Starting after a failed load gives no app, even with a working host.
    EXPECT_FALSE(library.start({}, host));
  }
}

}  // namespace
}  // namespace halvyn::runner
