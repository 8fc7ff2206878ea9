#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

#include "components/busy_spinner.h"
#include "components/overlay_host.h"
#include "pages/nodes/nodes_page.h"
#include "services/own_nodes/own_node_content.h"
#include "support/fake_stores.h"
#include "support/frame_window.h"
#include "support/keyed_widgets.h"
#include "support/layout_checks.h"
#include "support/scripted_call.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn::test {
namespace {

struct ShownOwnToast {
  std::string message;
  std::string key;
  std::string tone;
  bool operator==(const ShownOwnToast&) const = default;
};

class OwnToastUi final : public ShellUi {
 public:
  void showToast(const std::string& message, const std::string& key,
                 const std::string& tone) override {
    toasts.push_back({message, key, tone});
  }
  void copyToClipboard(const std::string&) override {}
  std::vector<ShownOwnToast> toasts;
};

NodeInfo ownNode(const std::string& id) {
  NodeInfo node;
  node.id = id;
  node.name = "Own · " + id;
  node.region = "My nodes";
  node.available = true;
  node.isImported = true;
  return node;
}

std::shared_ptr<const OwnNodeImportState> imported(OwnNodeImportSourceType type,
                                                   std::string source) {
  auto state = std::make_shared<OwnNodeImportState>();
  state->sourceType = type;
  state->source = std::move(source);
  state->nodes.resize(1);
  return state;
}

// The nodes page in a window with its overlay, a scripted shell behind its own-node callbacks
// and a scripted open-file dialog.
class OwnNodesPageTest : public ::testing::Test {
 protected:
  OwnNodesPageTest() {
    props.ownNodesAllowed = true;
    props.onImportOwnNodes = importCall.callback();
    props.onRefreshOwnNodes = refreshCall.callback();
    props.onClearOwnNodes = clearCall.callback();
    props.onCancelOwnNodeImport = [this] { ++cancels; };
    props.subscriptionAccess.kind = SubscriptionAccessKind::available;
  }

  void TearDown() override {
    importCall.abandon();
    refreshCall.abandon();
    clearCall.abandon();
    frame.reset();
    drainEvents();
  }

  NodesPage* show(int width = 1240) {
    const HalvynTheme theme = buildHalvynTheme(Brightness::light, kDefaultAccent);
    frame = std::make_unique<QWidget>();
    styleAsAppFrame(*frame, theme);
    auto* layout = new QVBoxLayout(frame.get());
    layout->setContentsMargins(0, 0, 0, 0);
    new OverlayHost(frame.get(), &clock, theme);
    page = new NodesPage(&preferences, &ui, theme, frame.get());
    page->ownNodes()->setFilePicker(
        [this](std::string group, std::vector<std::string> extensions,
               std::size_t) -> QCoro::Task<std::optional<PickedTextFile>> {
          pickerAsks.push_back(group + ": " + std::to_string(extensions.size()));
          if (pickFailure) throw std::runtime_error(pickFailureText);
          co_return picked;
        });
    layout->addWidget(page);
    frame->resize(width, 860);
    page->setProps(props);
    frame->show();
    drainEvents();
    return page;
  }
  void update() {
    page->setProps(props);
    drainEvents();
  }
  template <typename W = QWidget>
  W* key(const char* name) {
    return keyed<W>(frame.get(), name);
  }
  template <typename W = QWidget>
  W* visible(const char* name) {
    W* widget = frame->findChild<W*>(name);
    return widget && widget->isVisible() ? widget : nullptr;
  }
  void click(QWidget* widget) {
    ASSERT_TRUE(widget);
    QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
    drainEvents();
  }
  // The import dialog on screen (a closed one is deleted only later).
  OwnNodeImportSheet* shownDialog() {
    for (auto* sheet : frame->findChildren<OwnNodeImportSheet*>()) {
      if (sheet->isVisible()) return sheet;
    }
    return nullptr;
  }
  OwnNodeImportSheet* openDialog() {
    click(key<QPushButton>("own-node-import-action"));
    return shownDialog();
  }
  void typeSource(const QString& text) {
    key<QPlainTextEdit>("own-node-import-source")->setPlainText(text);
  }

  VirtualClock clock;
  MemoryPreferencesStore preferences;
  OwnToastUi ui;
  NodesPageProps props;
  std::unique_ptr<QWidget> frame;
  NodesPage* page = nullptr;
  ScriptedCall<int, OwnNodeImportRequest> importCall;
  ScriptedCall<int> refreshCall;
  ScriptedCall<void> clearCall;
  int cancels = 0;
  std::vector<std::string> pickerAsks;
  std::optional<PickedTextFile> picked;
  bool pickFailure = false;
  std::string pickFailureText = "The file is not UTF-8 text";
};

TEST_F(OwnNodesPageTest, TheImportActionFollowsThePlanAndTheRunningOperation) {
  // A guest is asked to sign in; a signed-in account without the plan, to upgrade.
  props.ownNodesAllowed = false;
  props.signedIn = false;
  show();
  auto* action = key<QPushButton>("own-node-import-action");
  EXPECT_EQ(action->text(), "Import nodes");
  EXPECT_TRUE(action->toolTip().contains("WireGuard"));
  click(action);
  props.signedIn = true;
  update();
  click(action);
  EXPECT_EQ(ui.toasts,
            (std::vector<ShownOwnToast>{
                {"Sign in to import your own nodes", "own-node-sign-in-required", "warning"},
                {"Your current plan does not support importing nodes. Upgrade to a "
                 "higher-tier plan.",
                 "own-node-plan-required", "warning"}}));
  EXPECT_FALSE(shownDialog());

  props.ownNodesAllowed = true;
  props.importingOwnNodes = true;
  update();
  EXPECT_EQ(action->text(), "Cancel");
  click(action);
  EXPECT_EQ(cancels, 1);
  EXPECT_FALSE(shownDialog());

  // The private-node action is there only when the shell offers it.
  EXPECT_FALSE(visible("private-node-create-action"));
  int opened = 0;
  props.onCreatePrivateNode = [&] { ++opened; };
  update();
  ASSERT_TRUE(visible("private-node-create-action"));
  EXPECT_TRUE(key<QPushButton>("private-node-create-action")->toolTip().contains("egress IP"));
  click(key<QPushButton>("private-node-create-action"));
  EXPECT_EQ(opened, 1);
}

TEST_F(OwnNodesPageTest, TheDialogSendsWhatTheChosenModeShows) {
  show();
  // A URL typed as a subscription, then sent as a pasted configuration.
  OwnNodeImportSheet* dialog = openDialog();
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->mode(), OwnNodeImportMode::subscription);
  typeSource("  https://sub.example/s?token=1  ");
  click(key<QPushButton>("own-node-import-mode-configuration"));
  click(key<QPushButton>("own-node-import-submit"));
  ASSERT_EQ(importCall.calls().size(), 1u);
  const OwnNodeImportRequest sent = std::get<0>(importCall.calls()[0]);
  EXPECT_EQ(sent.sourceType, OwnNodeImportSourceType::configuration);
  EXPECT_EQ(sent.source, "https://sub.example/s?token=1");
  EXPECT_EQ(sent.name, "");
  EXPECT_FALSE(shownDialog());
  importCall.succeed(2);
  drainEvents();
  EXPECT_EQ(ui.toasts.back(), (ShownOwnToast{"Imported 2 nodes", "own-nodes-imported", "success"}));

  // The file mode: nothing to send before a file is chosen; an unreadable file changes nothing;
  // the file's name overwrites the typed one and stands in for a cleared one.
  dialog = openDialog();
  click(key<QPushButton>("own-node-import-mode-file"));
  click(key<QPushButton>("own-node-import-submit"));
  EXPECT_EQ(importCall.calls().size(), 1u);
  EXPECT_TRUE(dialog->error().isEmpty());
  key<QLineEdit>("own-node-import-name")->setText("typed");
  pickFailure = true;
  click(key<QPushButton>("own-node-import-file"));
  EXPECT_EQ(key<QPushButton>("own-node-import-file")->text(), "No file selected");
  EXPECT_FALSE(dialog->choosingFile());
  pickFailure = false;
  picked = PickedTextFile{"nodes.yaml", "C:\\Users\\me\\nodes.yaml", "  vless://a\n "};
  click(key<QPushButton>("own-node-import-file"));
  EXPECT_EQ(pickerAsks.back(), "Proxy configuration: 5");
  EXPECT_EQ(key<QPushButton>("own-node-import-file")->text(), "nodes.yaml");
  EXPECT_EQ(key<QLineEdit>("own-node-import-name")->text(), "nodes.yaml");
  // Filled, the field still says what it is: its label stands beside it.
  auto* nameLabel = key<QLabel>("own-node-import-name-label");
  EXPECT_TRUE(nameLabel->isVisible());
  EXPECT_EQ(nameLabel->text(), "Source name (optional)");
  EXPECT_EQ(nameLabel->buddy(), key<QLineEdit>("own-node-import-name"));
  EXPECT_LE(nameLabel->mapTo(dialog, QPoint(nameLabel->width(), 0)).x(),
            key<QLineEdit>("own-node-import-name")->mapTo(dialog, QPoint(0, 0)).x());
  EXPECT_GE(nameLabel->width(), nameLabel->sizeHint().width());
  key<QLineEdit>("own-node-import-name")->clear();
  click(key<QPushButton>("own-node-import-submit"));
  ASSERT_EQ(importCall.calls().size(), 2u);
  const OwnNodeImportRequest file = std::get<0>(importCall.calls()[1]);
  EXPECT_EQ(file.sourceType, OwnNodeImportSourceType::configuration);
  EXPECT_EQ(file.source, "  vless://a\n ");  // a file's content is sent as it is
  EXPECT_EQ(file.name, "nodes.yaml");

  // Failures show their reason, and the dialog comes back with the chosen file and the reason
  // under it; a cancellation shows nothing and leaves the dialog closed.
  importCall.fail(std::make_exception_ptr(OwnNodeImportException("No supported nodes were found")));
  drainEvents();
  EXPECT_EQ(ui.toasts.back(), (ShownOwnToast{"Import failed: No supported nodes were found",
                                             "own-nodes-import-failed", "error"}));
  dialog = shownDialog();
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->mode(), OwnNodeImportMode::file);
  EXPECT_EQ(key<QPushButton>("own-node-import-file")->text(), "nodes.yaml");
  EXPECT_EQ(dialog->error(), "Import failed: No supported nodes were found");
  click(key<QPushButton>("own-node-import-cancel"));
  EXPECT_FALSE(shownDialog());
  const auto shown = ui.toasts.size();
  openDialog();
  typeSource("vless://x");
  click(key<QPushButton>("own-node-import-mode-configuration"));
  click(key<QPushButton>("own-node-import-submit"));
  importCall.fail(std::make_exception_ptr(OwnNodeImportCancelledException()));
  drainEvents();
  EXPECT_EQ(ui.toasts.size(), shown);
  EXPECT_FALSE(shownDialog());

  // An empty file is not sent; Cancel closes without an answer.
  dialog = openDialog();
  click(key<QPushButton>("own-node-import-mode-file"));
  picked = PickedTextFile{"empty.txt", "/tmp/empty.txt", ""};
  click(key<QPushButton>("own-node-import-file"));
  click(key<QPushButton>("own-node-import-submit"));
  EXPECT_EQ(shownDialog(), dialog);
  EXPECT_TRUE(dialog->error().isEmpty());
  click(key<QPushButton>("own-node-import-cancel"));
  EXPECT_FALSE(shownDialog());
  EXPECT_EQ(importCall.calls().size(), 3u);
}

// Before an import takes the place of the own nodes there are, the dialog says how many it
// replaces; a file that cannot be taken says why under the source (it did nothing visible).
TEST_F(OwnNodesPageTest, TheDialogSaysWhatAnImportReplacesAndWhyAFileIsNotTaken) {
  show();
  OwnNodeImportSheet* dialog = openDialog();
  ASSERT_TRUE(dialog);
  EXPECT_TRUE(dialog->replaceNote().isEmpty());
  click(key<QPushButton>("own-node-import-cancel"));

  auto three = std::make_shared<OwnNodeImportState>(
      *imported(OwnNodeImportSourceType::subscription, "https://sub.example/s"));
  three->nodes.resize(3);
  props.ownNodeImport = three;
  update();
  dialog = openDialog();
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->replaceNote(), "Importing replaces the 3 own nodes you have now.");

  click(key<QPushButton>("own-node-import-mode-file"));
  for (const char* reason : {"The file is too large", "The file is not UTF-8 text"}) {
    pickFailure = true;
    pickFailureText = reason;
    click(key<QPushButton>("own-node-import-file"));
    EXPECT_EQ(dialog->error(), reason);
    EXPECT_EQ(key<QPushButton>("own-node-import-file")->text(), "No file selected");
  }
  pickFailure = false;
  picked = PickedTextFile{"nodes.yaml", "/tmp/nodes.yaml", "vless://a"};
  click(key<QPushButton>("own-node-import-file"));
  EXPECT_TRUE(dialog->error().isEmpty());
  click(key<QPushButton>("own-node-import-cancel"));
}

// The system's file dialog is a window of its own: it reads in the app's theme, light and dark
// (light text on the toolkit's light grey before). Judged on the drawn dialog: its labels and its
// list of files stand out from what they are drawn on.
TEST(OwnNodeFileDialogTest, TheFileDialogIsReadableInBothThemes) {
  // As a desktop's platform theme does under X: light palettes of their own for the item views,
  // fields and buttons, which a widget takes in place of its parent's.
  const QPalette desktop = buildHalvynTheme(Brightness::light, kDefaultAccent).palette;
  const char* classes[] = {"QAbstractItemView", "QLineEdit", "QComboBox", "QAbstractButton",
                           "QHeaderView"};
  for (const char* name : classes) QApplication::setPalette(desktop, name);
  struct Restore {
    const char* const* names;
    std::size_t count;
    ~Restore() {
      for (std::size_t i = 0; i < count; ++i) {
        QApplication::setPalette(QApplication::palette(), names[i]);
      }
    }
  } restore{classes, std::size(classes)};
  for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
    const bool isDark = brightness == Brightness::dark;
    SCOPED_TRACE(isDark ? "dark" : "light");
    const HalvynTheme theme = buildHalvynTheme(brightness, kDefaultAccent);
    QWidget frame;
    styleAsAppFrame(frame, theme);
    auto* page = new QWidget(&frame);
    frame.show();
    auto picking = nativeOpenTextFilePicker(page)("Proxy configuration", {"txt"}, 1024);
    drainEvents();
    QFileDialog* dialog = nullptr;
    for (QWidget* window : QApplication::topLevelWidgets()) {
      if (auto* found = qobject_cast<QFileDialog*>(window); found && found->isVisible()) {
        dialog = found;
      }
    }
    ASSERT_TRUE(dialog);
    // It opens in the user's home folder, not the working folder.
    EXPECT_EQ(QDir(dialog->directory()).canonicalPath(), QDir::home().canonicalPath());
    dialog->setDirectory(QStringLiteral(HALVYN_SCREENSHOT_DIR "/.."));  // a folder with entries
    dialog->resize(720, 480);
    // The folder is read in the background.
    ASSERT_TRUE(spinUntil([&] {
      for (QAbstractItemView* view : dialog->findChildren<QAbstractItemView*>()) {
        if (view->isVisibleTo(dialog) && view->model()->rowCount(view->rootIndex()) > 0) {
          return true;
        }
      }
      return false;
    }));
    drainEvents();
    EXPECT_EQ(dialog->palette().color(QPalette::Window), theme.palette.color(QPalette::Window));
    const QImage picture = dialog->grab().toImage();
    QDir().mkpath(HALVYN_SCREENSHOT_DIR);
    picture.save(
        QDir(HALVYN_SCREENSHOT_DIR)
            .filePath(QStringLiteral("own_node_file_dialog_%1.png")
                          .arg(isDark ? QStringLiteral("dark") : QStringLiteral("light"))));
    expectLabelsReadable(dialog, picture, 4.5);
    for (QWidget* control : dialog->findChildren<QWidget*>()) {
      const auto* button = qobject_cast<QAbstractButton*>(control);
      const auto* field = qobject_cast<QLineEdit*>(control);
      const bool worded =
          (button && !button->text().isEmpty()) || (field && !field->text().isEmpty());
      if (!worded || !control->isVisibleTo(dialog) || !control->isEnabled()) continue;
      const QRect inside(control->mapTo(dialog, QPoint(3, 3)) * picture.devicePixelRatio(),
                         (control->size() - QSize(6, 6)) * picture.devicePixelRatio());
      EXPECT_GE(inkContrast(picture, inside), 4.5)
          << control->metaObject()->className() << " "
          << (button ? button->text() : field->text()).toStdString();
    }
    const qreal ratio = picture.devicePixelRatio();
    int views = 0;
    for (QAbstractItemView* view : dialog->findChildren<QAbstractItemView*>()) {
      if (!view->isVisibleTo(dialog) || view->model()->rowCount(view->rootIndex()) == 0) continue;
      ++views;
      const QPalette colours = view->palette();
      EXPECT_GE(contrastRatio(colours.color(QPalette::Text), colours.color(QPalette::Base)), 4.5)
          << view->objectName().toStdString();
      QWidget* area = view->viewport();
      const QRect drawn(area->mapTo(dialog, QPoint(0, 0)) * ratio, area->size() * ratio);
      EXPECT_GE(inkContrast(picture, drawn), 4.5) << view->objectName().toStdString();
    }
    EXPECT_GE(views, 1);
    dialog->reject();
    EXPECT_FALSE(runTask(std::move(picking)).has_value());
  }
}

// Connected through one of the own nodes, the dialog says before the import that the connection
// will stop, and the toast after it says that it did; a refresh says the same.
TEST_F(OwnNodesPageTest, ReplacingTheOwnNodeInUseSaysTheConnectionStopsBeforeAndAfter) {
  auto two = std::make_shared<OwnNodeImportState>(
      *imported(OwnNodeImportSourceType::subscription, "https://sub.example/s"));
  two->nodes.resize(2);
  props.ownNodeImport = two;
  props.connectedThroughOwnNode = true;
  show();
  OwnNodeImportSheet* dialog = openDialog();
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->replaceNote(),
            "Importing replaces the 2 own nodes you have now. You are connected through one of "
            "them: importing stops that connection.");
  typeSource("https://sub.example/s");
  click(key<QPushButton>("own-node-import-submit"));
  ASSERT_EQ(importCall.calls().size(), 1u);
  // The shell stopped the connection before it replaced the nodes.
  props.connectedThroughOwnNode = false;
  update();
  importCall.succeed(2);
  drainEvents();
  const std::string stopped =
      "Imported 2 nodes. The connection through your own node was stopped: connect again to use "
      "the new nodes.";
  EXPECT_EQ(ui.toasts.back(), (ShownOwnToast{stopped, "own-nodes-imported", "success"}));

  props.connectedThroughOwnNode = true;
  update();
  click(key<QToolButton>("own-nodes-refresh"));
  props.connectedThroughOwnNode = false;
  update();
  refreshCall.succeed(2);
  drainEvents();
  EXPECT_EQ(ui.toasts.back(), (ShownOwnToast{stopped, "own-nodes-refreshed", "success"}));
}

// A chosen file's name fills the name field: the path's last part, whichever separators it has.
TEST_F(OwnNodesPageTest, AChosenFileNamesTheImportByItsOwnName) {
  const std::pair<std::string, QString> cases[] = {
      {"/home/me/configs/office.yaml", "office.yaml"},
      {"C:\\Users\\me\\nodes.yaml", "nodes.yaml"},
      {"C:/Users/me/My nodes.conf", "My nodes.conf"},
      {"D:\\shared/exports\\home.yml", "home.yml"},
      {"plain.txt", "plain.txt"},
  };
  show();
  OwnNodeImportSheet* dialog = openDialog();
  ASSERT_TRUE(dialog);
  click(key<QPushButton>("own-node-import-mode-file"));
  for (const auto& [path, name] : cases) {
    SCOPED_TRACE(path);
    picked = PickedTextFile{name.toStdString(), path, "vless://a"};
    click(key<QPushButton>("own-node-import-file"));
    EXPECT_EQ(key<QLineEdit>("own-node-import-name")->text(), name);
  }
  click(key<QPushButton>("own-node-import-submit"));
  ASSERT_EQ(importCall.calls().size(), 1u);
  EXPECT_EQ(std::get<0>(importCall.calls()[0]).name, "plain.txt");
  importCall.succeed(1);
  drainEvents();
}

// With nothing to send, Import leaves the dialog as it is, with what was typed and no message;
// any other source is sent as it is and the importer decides (a bad address fails there and comes
// back, see below).
TEST_F(OwnNodesPageTest, ImportWithNothingToSendKeepsTheDialogAsItIs) {
  struct Source {
    const char* mode;
    QString text;
    bool sent;
  };
  const Source cases[] = {
      {"own-node-import-mode-subscription", "", false},
      {"own-node-import-mode-subscription", "  \n ", false},
      {"own-node-import-mode-configuration", " \n", false},
      {"own-node-import-mode-subscription", "sub.example/s?token=1", true},
      {"own-node-import-mode-subscription", " http://10.0.0.1:8080/sub ", true},
  };
  show();
  for (const Source& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    OwnNodeImportSheet* dialog = openDialog();
    ASSERT_TRUE(dialog);
    click(key<QPushButton>(c.mode));
    typeSource(c.text);
    key<QLineEdit>("own-node-import-name")->setText("Home");
    const auto sent = importCall.calls().size();
    click(key<QPushButton>("own-node-import-submit"));
    if (c.sent) {
      ASSERT_EQ(importCall.calls().size(), sent + 1);
      EXPECT_EQ(std::get<0>(importCall.calls().back()).source, c.text.trimmed().toStdString());
      EXPECT_FALSE(shownDialog());
      importCall.succeed(1);
      drainEvents();
      continue;
    }
    EXPECT_EQ(importCall.calls().size(), sent);
    ASSERT_EQ(shownDialog(), dialog);
    EXPECT_TRUE(dialog->error().isEmpty());
    EXPECT_EQ(key<QPlainTextEdit>("own-node-import-source")->toPlainText(), c.text);
    EXPECT_EQ(key<QLineEdit>("own-node-import-name")->text(), "Home");
    click(key<QPushButton>("own-node-import-cancel"));
  }
}

// An import that fails opens the dialog again as it was, with the reason under the source, in
// the language of the page; a second try sends the same request. A failure after the page was
// left opens nothing.
TEST_F(OwnNodesPageTest, AFailedImportComesBackWithWhatWasTyped) {
  props.language = "zh";
  show();
  openDialog();
  typeSource("https://sub.example/s?token=1");
  key<QLineEdit>("own-node-import-name")->setText("Home");
  click(key<QPushButton>("own-node-import-submit"));
  ASSERT_EQ(importCall.calls().size(), 1u);
  EXPECT_FALSE(shownDialog());
  importCall.fail(
      std::make_exception_ptr(OwnNodeImportException("Subscription request failed with HTTP 404")));
  drainEvents();

  OwnNodeImportSheet* dialog = shownDialog();
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->mode(), OwnNodeImportMode::subscription);
  EXPECT_EQ(key<QPlainTextEdit>("own-node-import-source")->toPlainText(),
            "https://sub.example/s?token=1");
  EXPECT_EQ(key<QLineEdit>("own-node-import-name")->text(), "Home");
  const QString reason = QString::fromStdString(ui.toasts.back().message);
  EXPECT_EQ(reason, QString::fromUtf8("导入失败: Subscription request failed with HTTP 404"));
  auto* error = keyed<QLabel>(dialog, "own-node-import-error");
  ASSERT_TRUE(error->isVisible());
  EXPECT_EQ(error->text(), reason);

  click(key<QPushButton>("own-node-import-submit"));
  ASSERT_EQ(importCall.calls().size(), 2u);
  EXPECT_EQ(std::get<0>(importCall.calls()[1]).source, "https://sub.example/s?token=1");
  EXPECT_EQ(std::get<0>(importCall.calls()[1]).name, "Home");
  page->hide();
  importCall.fail(std::make_exception_ptr(OwnNodeImportException("Import source is empty")));
  drainEvents();
  EXPECT_FALSE(shownDialog());
}

// A paste is judged before it goes in: one the importer would refuse for its size is refused with
// the dialog's error line, and a text with a very long line is held whole and shown with that
// line cut short (laying out one line of hundreds of thousands of characters took seconds). The
// whole text is imported, and an import that fails brings it back shown the same way.
TEST_F(OwnNodesPageTest, APasteIsMeasuredBeforeItGoesIn) {
  show();
  ASSERT_TRUE(openDialog());
  click(key<QPushButton>("own-node-import-mode-configuration"));
  auto* source = key<QPlainTextEdit>("own-node-import-source");
  int largestEdit = 0;
  QObject::connect(
      source->document(), &QTextDocument::contentsChange,
      [&largestEdit](int, int, int added) { largestEdit = std::max(largestEdit, added); });
  const auto paste = [&](const QString& text) {
    QGuiApplication::clipboard()->setText(text);
    source->setFocus();
    QTest::keyClick(source, Qt::Key_V, Qt::ControlModifier);
    drainEvents();
  };
  const auto longestShownLine = [&] {
    int longest = 0;
    for (QTextBlock b = source->document()->begin(); b.isValid(); b = b.next()) {
      longest = std::max(longest, b.length() - 1);
    }
    return longest;
  };

  // One unit more than the importer takes, in lines of a kilobyte.
  QString tooLarge;
  while (tooLarge.size() < static_cast<qsizetype>(kMaxImportTextUnits)) {
    tooLarge += QString(1023, u'a') + u'\n';
  }
  tooLarge.truncate(static_cast<qsizetype>(kMaxImportTextUnits));
  tooLarge += u'a';
  paste(tooLarge);
  EXPECT_EQ(source->document()->characterCount(), 1);
  EXPECT_EQ(largestEdit, 0);
  EXPECT_EQ(shownDialog()->error(), "The pasted text is larger than 4 MB");

  const QString longLine = "trojan://pw@node.example:443?x=" + QString(300'000, u'x') + "#Long";
  const QString text = "vmess://short\n" + longLine + "\n";
  paste(text);
  EXPECT_TRUE(shownDialog()->error().isEmpty());
  EXPECT_LE(longestShownLine(), OwnNodeImportSheet::kLongLineUnits + 1);
  EXPECT_LE(largestEdit, 2 * OwnNodeImportSheet::kLongLineUnits);
  EXPECT_TRUE(keyed<QWidget>(shownDialog(), "own-node-import-shortened")->isVisible());
  EXPECT_TRUE(source->isReadOnly());
  click(key<QPushButton>("own-node-import-submit"));
  ASSERT_EQ(importCall.calls().size(), 1u);
  EXPECT_TRUE(std::get<0>(importCall.calls()[0]).source == text.trimmed().toStdString());

  importCall.fail(std::make_exception_ptr(OwnNodeImportException("No importable nodes found")));
  drainEvents();
  ASSERT_TRUE(shownDialog());
  source = key<QPlainTextEdit>("own-node-import-source");
  EXPECT_LE(longestShownLine(), OwnNodeImportSheet::kLongLineUnits + 1);
  EXPECT_TRUE(keyed<QWidget>(shownDialog(), "own-node-import-shortened")->isVisible());
  click(key<QPushButton>("own-node-import-submit"));
  ASSERT_EQ(importCall.calls().size(), 2u);
  EXPECT_TRUE(std::get<0>(importCall.calls()[1]).source == text.trimmed().toStdString());
  importCall.fail(std::make_exception_ptr(OwnNodeImportException("No importable nodes found")));
  drainEvents();

  // Clear starts afresh: the box is empty and takes typing again.
  ASSERT_TRUE(shownDialog());
  click(key<QPushButton>("own-node-import-clear"));
  source = key<QPlainTextEdit>("own-node-import-source");
  EXPECT_EQ(source->document()->characterCount(), 1);
  EXPECT_FALSE(source->isReadOnly());
  EXPECT_FALSE(keyed<QWidget>(shownDialog(), "own-node-import-shortened")->isVisible());
  QTest::keyClicks(source, "ss://x");
  EXPECT_EQ(source->toPlainText(), "ss://x");
}

TEST_F(OwnNodesPageTest, TheMyNodesCardOffersRefreshOnlyForSubscriptionsAndAsksBeforeRemoval) {
  props.nodes = {ownNode("o1"), ownNode("o2")};
  props.ownNodeImport = imported(OwnNodeImportSourceType::configuration, "trojan://pw@h:1");
  show();
  ASSERT_TRUE(visible("own-nodes-header-actions"));
  EXPECT_FALSE(visible("own-nodes-refresh"));
  EXPECT_TRUE(visible("own-nodes-remove"));
  // An address that is not http or https cannot be downloaded again either.
  props.ownNodeImport = imported(OwnNodeImportSourceType::subscription, "ftp://sub.example/s");
  update();
  EXPECT_FALSE(visible("own-nodes-refresh"));
  props.ownNodeImport = imported(OwnNodeImportSourceType::subscription, "https://sub.example/s");
  update();
  ASSERT_TRUE(visible("own-nodes-refresh"));
  click(key<QToolButton>("own-nodes-refresh"));
  ASSERT_EQ(refreshCall.calls().size(), 1u);
  // A small ring turns in place of the refresh symbol until the nodes are fetched.
  props.importingOwnNodes = true;
  update();
  auto* ring = key<QToolButton>("own-nodes-refresh")->findChild<ButtonSpinner*>();
  ASSERT_TRUE(ring);
  EXPECT_TRUE(ring->turning());
  props.importingOwnNodes = false;
  update();
  EXPECT_FALSE(ring->turning());
  refreshCall.succeed(3);
  drainEvents();
  EXPECT_EQ(ui.toasts.back(),
            (ShownOwnToast{"Imported 3 nodes", "own-nodes-refreshed", "success"}));
  click(key<QToolButton>("own-nodes-refresh"));
  ASSERT_EQ(refreshCall.calls().size(), 2u);
  refreshCall.succeed(1);
  drainEvents();
  EXPECT_EQ(ui.toasts.back(), (ShownOwnToast{"Imported 1 node", "own-nodes-refreshed", "success"}));

  props.importingOwnNodes = true;
  update();
  EXPECT_FALSE(key<QToolButton>("own-nodes-refresh")->isEnabled());
  EXPECT_FALSE(key<QToolButton>("own-nodes-remove")->isEnabled());
  props.importingOwnNodes = false;
  update();

  // Removal asks first: Cancel does nothing, Remove removes.
  click(key<QToolButton>("own-nodes-remove"));
  click(key<QPushButton>("own-nodes-remove-cancel"));
  EXPECT_TRUE(clearCall.calls().empty());
  click(key<QToolButton>("own-nodes-remove"));
  click(key<QPushButton>("own-nodes-remove-confirm"));
  ASSERT_EQ(clearCall.calls().size(), 1u);
  clearCall.fail(
      std::make_exception_ptr(std::runtime_error("The running proxy could not be stopped")));
  drainEvents();
  EXPECT_EQ(ui.toasts.back().key, "own-nodes-remove-failed");
  EXPECT_EQ(ui.toasts.back().tone, "error");
  EXPECT_EQ(ui.toasts.back().message.rfind("Remove failed: ", 0), 0u);

  // A result that arrives after the page was hidden shows nothing.
  click(key<QToolButton>("own-nodes-remove"));
  click(key<QPushButton>("own-nodes-remove-confirm"));
  const auto shown = ui.toasts.size();
  page->hide();
  clearCall.succeed();
  drainEvents();
  EXPECT_EQ(ui.toasts.size(), shown);

  // Without imported nodes that pass the search, the card and its buttons go.
  props.nodes = {};
  page->show();
  update();
  EXPECT_FALSE(visible("own-nodes-header-actions"));
}

}  // namespace
}  // namespace halvyn::test
