// The outcomes the update script leaves in its job folders after the app has gone: a failure the
// app did not stay to report is given once, at a later start; anything else is passed over.
#include "services/update/update_outcomes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>

#include "support/test_support.h"

namespace halvyn::test {
namespace {

class UpdateOutcomesTest : public ::testing::Test {
 protected:
  // A job folder with these files (name, text).
  void job(const QString& name, const std::vector<std::pair<QString, QByteArray>>& files) {
    const QString folder = dir.file(name);
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const auto& [file, text] : files) {
      QFile out(folder + "/" + file);
      ASSERT_TRUE(out.open(QIODevice::WriteOnly));
      out.write(text);
    }
  }
  std::vector<std::string> take() { return takeUnshownUpdateFailures(dir.path().toStdString()); }

  TempDir dir;
};

TEST_F(UpdateOutcomesTest, AFailureAfterTheAppHadGoneIsGivenOnceAndNothingElseIs) {
  job("handoff-a",
      {{"status.json", R"({"state":"failed","detail":"the updated app did not confirm its start",)"
                       R"("recovered":false})"}});
  job("handoff-b",
      {{"status.json", R"({"state":"failed","detail":"update installer failed with exit code 3",)"
                       R"("recovered":true})"}});
  // The app stayed and reported these itself.
  job("handoff-cancelled", {{"status.json", R"({"state":"failed","detail":"the app cancelled)"
                                            R"( the update","recovered":true})"},
                            {"cancel", "cancel"}});
  job("handoff-complete", {{"status.json", R"({"state":"complete"})"}});
  job("handoff-waiting", {{"status.json", R"({"state":"waiting"})"}});
  job("handoff-started", {});
  job("handoff-broken", {{"status.json", R"({"state":"fail)"}});
  job("handoff-deep", {{"status.json", QByteArray(60'000, '[')}});
  job("other", {{"status.json", R"({"state":"failed","detail":"not a hand-off"})"}});
  // A link named as a job is not one of ours.
  TempDir elsewhere;
  QDir().mkpath(elsewhere.file("job"));
  QFile linked(elsewhere.file("job/status.json"));
  ASSERT_TRUE(linked.open(QIODevice::WriteOnly));
  linked.write(R"({"state":"failed","detail":"through a link"})");
  linked.close();
  ASSERT_EQ(::symlink(elsewhere.file("job").toLocal8Bit().constData(),
                      dir.file("handoff-link").toLocal8Bit().constData()),
            0);

  EXPECT_EQ(take(), (std::vector<std::string>{"the updated app did not confirm its start",
                                              "update installer failed with exit code 3"}));
  EXPECT_TRUE(QFile::exists(dir.file("handoff-a/outcome-shown")));
  EXPECT_TRUE(take().empty()) << "given once";

  // A job that fails later is given at the start after that.
  job("handoff-waiting", {{"status.json", R"({"state":"failed","recovered":false})"}});
  EXPECT_EQ(take(), std::vector<std::string>{"the update helper failed"});
  EXPECT_TRUE(take().empty());
}

TEST_F(UpdateOutcomesTest, NoUpdatesFolderGivesNothing) {
  EXPECT_TRUE(takeUnshownUpdateFailures(dir.file("missing").toStdString()).empty());
}

}  // namespace
}  // namespace halvyn::test
