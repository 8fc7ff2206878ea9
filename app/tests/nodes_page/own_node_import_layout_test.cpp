// The import dialog on screen. Where the window has the room the dialog is as tall as its fields
// and nothing scrolls; in a low window its fields scroll between the title and the buttons, which
// stay whole and apart. A failed import's reason under the source shows without scrolling to it.
#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include "components/mono_toast.h"
#include "components/overlay_host.h"
#include "l10n/translations.h"
#include "pages/nodes/own_node_import_dialog.h"
#include "support/keyed_widgets.h"
#include "support/layout_checks.h"
#include "support/markup_checks.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn::test {
namespace {

QCoro::Task<std::optional<PickedTextFile>> importLayoutNoFile(std::string, std::vector<std::string>,
                                                              std::size_t) {
  co_return std::nullopt;
}

template <typename T>
QCoro::Task<void> importLayoutIgnoring(QCoro::Task<T> task) {
  co_await std::move(task);
}

// A window of the given size with the app's overlay and the import dialog open over it.
class ImportSheetWindow {
 public:
  // `toastFirst`: the error toast a failed import shows just before the dialog opens again.
  ImportSheetWindow(QSize size, const std::string& language,
                    Brightness brightness = Brightness::light,
                    std::optional<OwnNodeImportDraft> previous = std::nullopt,
                    const QString& toastFirst = {})
      : theme(buildHalvynTheme(brightness, kDefaultAccent)) {
    applyHalvynTheme(&root, theme);
    root.resize(size);
    new OverlayHost(&root, &clock, theme);
    root.show();
    if (!toastFirst.isEmpty()) MonoToast::show(&root, toastFirst, "import-failed", "error");
    tasks.start(importLayoutIgnoring(showOwnNodeImportDialog(&root, language, importLayoutNoFile,
                                                             std::move(previous))),
                "import dialog");
    drainEvents();
    sheet = root.findChild<OwnNodeImportSheet*>();
  }
  ~ImportSheetWindow() {
    for (auto* open : root.findChildren<ModalSheet*>()) open->close();
    runTask(tasks.idle());
  }

  template <typename W = QWidget>
  W* part(const char* key) {
    return keyed<W>(sheet, key);
  }
  QScrollArea* scroll() { return part<QScrollArea>("own-node-import-scroll"); }
  void choose(const char* modeKey) {
    part<QPushButton>(modeKey)->click();
    drainEvents();
    drainEvents();
  }

  // The title, the scrolling fields and both buttons stay inside the window and apart, and the
  // buttons keep their whole height.
  void expectFramedWhole() {
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(root.rect().contains(rectIn(sheet, &root)));
    auto* cancel = part<QPushButton>("own-node-import-cancel");
    auto* submit = part<QPushButton>("own-node-import-submit");
    ASSERT_TRUE(cancel && submit && scroll());
    expectApartAndInside({part("own-node-import-title"), scroll(), cancel, submit}, sheet,
                         sheet->rect());
    EXPECT_GE(cancel->height(), cancel->sizeHint().height());
    EXPECT_GE(submit->height(), submit->sizeHint().height());
    EXPECT_GE(scroll()->viewport()->height(), 40);
    expectWrappedTextsWhole(sheet);
  }

  void save(const QString& name) {
    QDir().mkpath(HALVYN_SCREENSHOT_DIR);
    EXPECT_TRUE(root.grab().save(QDir(HALVYN_SCREENSHOT_DIR).filePath(name + ".png")));
  }

  VirtualClock clock;
  HalvynTheme theme;
  QWidget root;
  TaskTracker tasks;
  OwnNodeImportSheet* sheet = nullptr;
};

struct ImportLayoutMode {
  const char* key;
  const char* button;
};

const ImportLayoutMode kImportLayoutModes[] = {
    {"subscription", "own-node-import-mode-subscription"},
    {"configuration", "own-node-import-mode-configuration"},
    {"file", "own-node-import-mode-file"},
};

TEST(OwnNodeImportLayout, InAWindowWithRoomNothingScrolls) {
  for (const auto& mode : kImportLayoutModes) {
    for (const char* language : {"en", "zh"}) {
      for (Brightness brightness : {Brightness::light, Brightness::dark}) {
        const bool dark = brightness == Brightness::dark;
        SCOPED_TRACE(std::string(mode.key) + " " + language + (dark ? " dark" : " light"));
        ImportSheetWindow window(QSize(1100, 760), language, brightness);
        window.choose(mode.button);
        window.expectFramedWhole();
        QScrollArea* scroll = window.scroll();
        EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0);
        EXPECT_EQ(scroll->widget()->height(), scroll->heightForWidth(scroll->width()));
        window.save(QStringLiteral("import_dialog_%1_%2_%3_1100x760")
                        .arg(mode.key, language, dark ? "dark" : "light"));
      }
    }
  }
}

// The pasted configuration's 16 lines do not fit 480 pixels: the fields scroll, and the name
// field is reached by scrolling instead of being drawn over the buttons.
TEST(OwnNodeImportLayout, InALowWindowTheFieldsScrollBetweenTitleAndButtons) {
  for (const auto& mode : kImportLayoutModes) {
    for (const char* language : {"en", "zh"}) {
      for (Brightness brightness : {Brightness::light, Brightness::dark}) {
        const bool dark = brightness == Brightness::dark;
        SCOPED_TRACE(std::string(mode.key) + " " + language + (dark ? " dark" : " light"));
        ImportSheetWindow window(QSize(660, 480), language, brightness);
        window.choose(mode.button);
        window.expectFramedWhole();
        QScrollArea* scroll = window.scroll();
        if (std::string(mode.key) == "configuration") {
          EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
          auto* name = window.part<QLineEdit>("own-node-import-name");
          scroll->ensureWidgetVisible(name);
          drainEvents();
          EXPECT_TRUE(scroll->viewport()->rect().contains(rectIn(name, scroll->viewport())));
        } else {
          EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0);
        }
        window.save(QStringLiteral("import_dialog_%1_%2_%3_660x480")
                        .arg(mode.key, language, dark ? "dark" : "light"));
      }
    }
  }
}

// The error line carries the failure's reason (from the backend or the core) and the chosen file
// its name: both are drawn as written, never as markup.
TEST(OwnNodeImportLayout, TheErrorLineAndTheFileNameAreDrawnAsWritten) {
  OwnNodeImportDraft failed;
  failed.mode = OwnNodeImportMode::file;
  failed.fileName = markupText("file");
  failed.fileContent = "vless://a@example.com:443#A";
  failed.error = "Import failed: " + markupText("reason");
  ImportSheetWindow again(QSize(1100, 760), "en", Brightness::light, failed);
  drainEvents();
  ASSERT_TRUE(again.sheet);
  expectDrawnAsWritten(again.sheet, {"file", "reason"});
}

// The error line under the 16-line field comes into view in a low window when the dialog opens
// again after a failed import with a long reason.
TEST(OwnNodeImportLayout, InALowWindowTheErrorLineComesIntoView) {
  OwnNodeImportDraft failed;
  failed.mode = OwnNodeImportMode::configuration;
  failed.sourceText = "vless://a@example.com:443#A\nvless://b@example.com:443#B";
  failed.name = "Office";
  failed.error =
      "Import failed: Subscription download failed: Connection refused by the remote host while "
      "reading the response";
  for (const char* language : {"en", "zh"}) {
    for (Brightness brightness : {Brightness::light, Brightness::dark}) {
      const bool dark = brightness == Brightness::dark;
      SCOPED_TRACE(std::string(language) + (dark ? " dark" : " light"));
      ImportSheetWindow again(QSize(660, 480), language, brightness, failed);
      drainEvents();
      EXPECT_EQ(again.part<QPlainTextEdit>("own-node-import-source")->toPlainText().toStdString(),
                failed.sourceText);
      auto* error = again.part<QLabel>("own-node-import-error");
      ASSERT_TRUE(error && error->isVisible());
      EXPECT_FALSE(error->text().isEmpty());
      QScrollArea* scroll = again.scroll();
      EXPECT_TRUE(scroll->viewport()->rect().contains(rectIn(error, scroll->viewport())));
      again.expectFramedWhole();
      const QString suffix = QStringLiteral("%1_%2_660x480").arg(language, dark ? "dark" : "light");
      again.save(QStringLiteral("import_dialog_failed_") + suffix);
    }
  }
}

// A failed import shows its toast and opens the dialog again: the toast makes way for the
// dialog's buttons, its choice of source and its fields, in a low window and a wide one. Only the
// pasted configuration's 16 lines in a low window leave it no free place: there it lies over the
// top edge of the text box, clear of every button.
TEST(OwnNodeImportLayout, TheFailureToastHidesNoneOfTheDialogsControls) {
  const std::string reason =
      "Subscription download failed: Connection refused by the remote host while reading the "
      "response";
  for (const auto& mode : kImportLayoutModes) {
    for (const char* language : {"en", "zh"}) {
      for (Brightness brightness : {Brightness::light, Brightness::dark}) {
        for (const QSize size : {QSize(660, 480), QSize(1100, 760)}) {
          const bool dark = brightness == Brightness::dark;
          SCOPED_TRACE(std::string(mode.key) + " " + language + (dark ? " dark " : " light ") +
                       std::to_string(size.width()));
          OwnNodeImportDraft failed;
          failed.mode = mode.key == std::string("subscription") ? OwnNodeImportMode::subscription
                        : mode.key == std::string("configuration")
                            ? OwnNodeImportMode::configuration
                            : OwnNodeImportMode::file;
          failed.sourceText = failed.mode == OwnNodeImportMode::subscription
                                  ? "https://sub.example/s?token=1"
                                  : "vless://a@example.com:443#A";
          failed.fileName = "office.yaml";
          failed.fileContent = "vless://a@example.com:443#A";
          failed.name = "Office";
          failed.error = t(language, "Import failed") + ": " + reason;
          ImportSheetWindow again(size, language, brightness, failed,
                                  QString::fromStdString(failed.error));
          again.clock.advance(Millis(400));
          drainEvents();
          MonoToastView* toast = MonoToast::current(&again.root);
          ASSERT_TRUE(toast && toast->isVisible());
          // The toast's card, inside the room for its shadow.
          const QRect card = rectIn(toast, &again.root).adjusted(8, 8, -8, -8);
          EXPECT_TRUE(again.root.rect().contains(card));
          const bool noFreePlace =
              failed.mode == OwnNodeImportMode::configuration && size.height() < 600;
          QWidget* viewport = again.scroll()->viewport();
          for (const char* key :
               {"own-node-import-cancel", "own-node-import-submit",
                "own-node-import-mode-subscription", "own-node-import-mode-configuration",
                "own-node-import-mode-file", "own-node-import-file", "own-node-import-source",
                "own-node-import-name"}) {
            QWidget* control = again.part(key);
            if (!control->isVisibleTo(again.sheet)) continue;
            // A control scrolled out of the body shows nowhere.
            QRect shown = rectIn(control, &again.root);
            if (viewport->isAncestorOf(control)) shown &= rectIn(viewport, &again.root);
            if (!shown.isValid()) continue;
            if (noFreePlace && key == std::string("own-node-import-source")) {
              EXPECT_LE((card & shown).height(), 16);
            } else {
              EXPECT_FALSE(card.intersects(shown)) << key;
            }
          }
          again.save(QStringLiteral("import_dialog_failed_toast_%1_%2_%3_%4")
                         .arg(mode.key, language, dark ? "dark" : "light")
                         .arg(size.width()));
        }
      }
    }
  }
}

}  // namespace
}  // namespace halvyn::test
