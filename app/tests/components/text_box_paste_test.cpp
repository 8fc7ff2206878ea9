// A paste into the client's text boxes on a real X11 clipboard (a private X server): the
// clipboard is filled by another program, which then either stays or quits.

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include "support/private_x_server.h"

namespace halvyn {
namespace {

class TextBoxPasteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start (scripts/setup installs it)";
  }

  QProcessEnvironment environment() const {
    return x.clientEnvironment(QProcessEnvironment::systemEnvironment());
  }

  // Starts the probe with `arguments` and waits for its "owned" line.
  void own(QProcess& owner, const QStringList& arguments) {
    owner.setProcessEnvironment(environment());
    owner.start(HALVYN_PASTE_PROBE, arguments);
    ASSERT_TRUE(owner.waitForStarted());
    while (!owner.canReadLine()) ASSERT_TRUE(owner.waitForReadyRead(60'000));
    ASSERT_EQ(owner.readLine().trimmed(), "owned");
  }

  // Ctrl+V in every text box of the dialogs that take typed text: each box's name and text.
  QStringList pasteEverywhere(const QStringList& options = {}) {
    QProcess probe;
    probe.setProcessEnvironment(environment());
    probe.setProcessChannelMode(QProcess::SeparateChannels);
    probe.start(HALVYN_PASTE_PROBE, QStringList{"paste"} + options);
    EXPECT_TRUE(probe.waitForFinished(120'000));
    EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
    QStringList lines = QString::fromUtf8(probe.readAllStandardOutput()).split('\n');
    lines.removeAll("");
    return lines;
  }

  test::PrivateXServer x;
};

const QStringList kBoxes = {"own-node-import-source", "own-node-import-name",
                            "connection-review-comment"};

QStringList boxesHolding(const QString& text) {
  QStringList lines;
  for (const auto& box : kBoxes) lines << box + "\t" + text;
  return lines;
}

TEST_F(TextBoxPasteTest, AClipboardWhoseOwnerHasQuitPastesNothingAndALiveOnePastesItsText) {
  const QString link = "trojan://pw@bücher.example:443#Copied";
  {
    QProcess holder;
    own(holder, {"hold", link});
    EXPECT_EQ(pasteEverywhere(), boxesHolding(link));
    holder.kill();
    holder.waitForFinished();
  }
  QProcess owner;
  own(owner, {"own", link});
  ASSERT_TRUE(owner.waitForFinished(60'000));
  ASSERT_EQ(owner.exitCode(), 0);
  EXPECT_EQ(pasteEverywhere({"--unowned"}), boxesHolding({}));
}

}  // namespace
}  // namespace halvyn
