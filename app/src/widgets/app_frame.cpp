/*
 * Shows the app's frame: a bar with logo, title and navigation buttons, a label in place of the
 * current page, and an overlay for toasts. A button click asks the shell for a page; whenever the
 * root or the shell signals a change, _rebuild reads the whole state again and renews theme,
 * buttons and label. Before attach gives it a root, the frame runs on defaults: the system's
 * brightness, the default accent, English and the overview page.
 */
#include "widgets/app_frame.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "components/mono_toast.h"
#include "l10n/translations.h"
#include "theme/halvyn_icons.h"

namespace halvyn {

namespace {

struct PageEntry {
  MonoPageId id;
  const char* key;    // widget key and icon name
  const char* label;  // English text, also the translation key
};

// The order here is the order of the buttons. Labels are translated at each rebuild, so a changed
// language needs no step of its own.
constexpr PageEntry kPages[] = {
    {MonoPageId::overview, "overview", "Overview"},
    {MonoPageId::nodes, "nodes", "Nodes"},
    {MonoPageId::package, "package", "Plans"},
    {MonoPageId::account, "account", "Account"},
    {MonoPageId::logs, "logs", "Logs"},
    {MonoPageId::test, "test", "Network test"},
    {MonoPageId::settings, "settings", "Settings"},
};

Brightness brightnessFor(ThemeMode mode) {
  switch (mode) {
    case ThemeMode::light:
      return Brightness::light;
    case ThemeMode::dark:
      return Brightness::dark;
    case ThemeMode::system:
      break;
  }
  // Lightness runs from 0 to 255: a window colour of #202020 has 32 and gives dark, #F0F0F0 has
  // 240 and gives light.
  const QColor window = QGuiApplication::palette().color(QPalette::Window);
  return window.lightness() < 128 ? Brightness::dark : Brightness::light;
}

}  // namespace

AppFrame::AppFrame(TimerService* timers, QWidget* parent)
    : QWidget(parent),
      _timers(timers),
      _theme(buildHalvynTheme(Brightness::light, kDefaultAccent)) {
  setObjectName("appFrame");
  // A subclass of QWidget draws no background from a style sheet unless this attribute is set.
  setAttribute(Qt::WA_StyledBackground, true);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 16, 24, 24);
  column->setSpacing(16);

  auto* bar = new QHBoxLayout();
  _logo = new QLabel(this);
  _logo->setObjectName("appLogo");
  _title = new QLabel(QStringLiteral("HALVYN"), this);
  _title->setObjectName("appTitle");
  QFont titleFont = _title->font();
  titleFont.setPointSize(15);
  titleFont.setBold(true);
  _title->setFont(titleFont);
  bar->addWidget(_logo);
  bar->addWidget(_title);
  bar->addSpacing(24);
  _nav = new QHBoxLayout();
  _nav->setSpacing(4);
  bar->addLayout(_nav);
  bar->addStretch(1);
  column->addLayout(bar);

  _page = new QLabel(this);
  _page->setObjectName("pagePlaceholder");
  _page->setAlignment(Qt::AlignCenter);
  _page->setProperty("variant", "secondary");
  column->addWidget(_page, 1);

  // The toast and the dialogs live on one overlay above the pages.
  _overlay = new OverlayHost(this, timers, _theme);
  // Comes last, because _rebuild uses the logo, the navigation row, the page label and the overlay
  // without checking them.
  _rebuild();
}

AppFrame::~AppFrame() = default;

// `root` must not be null, but it may have no shell: then the overview stays current and the logs
// button is left out.
void AppFrame::attach(VaqProxyApp* root) {
  _root = root;
  connect(root, &VaqProxyApp::changed, this, [this] { _rebuild(); });
  if (DesktopShell* shell = root->shell()) {
    connect(shell, &DesktopShell::changed, this, [this] { _rebuild(); });
  }
  _rebuild();
}

void AppFrame::_rebuild() {
  const ThemeMode mode = _root ? _root->themeMode() : ThemeMode::system;
  const std::uint32_t accent = _root ? _root->accentColor() : kDefaultAccent;
  _theme = buildHalvynTheme(brightnessFor(mode), accent);
  setPalette(_theme.palette);
  setStyleSheet(_theme.styleSheet);
  _overlay->setTheme(_theme);
  _logo->setPixmap(QPixmap::fromImage(halvynLogo(_theme.colors.primary, 28)));

  const std::string language = _root ? _root->languageCode() : "en";
  const DesktopShell* shell = _root ? _root->shell() : nullptr;
  const bool showLogs = shell && shell->state()._settings.showLogs;
  MonoPageId current = shell ? shell->state()._page : MonoPageId::overview;
  // The logs page leaves the navigation with its switch; a chosen logs page then shows the
  // overview.
  if (current == MonoPageId::logs && !showLogs) current = MonoPageId::overview;

  while (QLayoutItem* item = _nav->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  for (const auto& page : kPages) {
    if (page.id == MonoPageId::logs && !showLogs) continue;
    auto* button = new QPushButton(QString::fromStdString(t(language, page.label)), this);
    button->setObjectName(QStringLiteral("nav-%1").arg(page.key));
    // The style sheet picks the button's look by this property. The icon's tint below follows the
    // same condition, so that it stands out on the fill.
    button->setProperty("variant", page.id == current ? "filled" : "text");
    button->setIcon(tintedIcon(
        page.key, page.id == current ? _theme.colors.onPrimary : _theme.colors.secondaryText));
    button->setCursor(Qt::PointingHandCursor);
    const MonoPageId id = page.id;
    // Root and shell are looked up at the click, not captured when the button is made.
    connect(button, &QPushButton::clicked, this, [this, id] {
      if (_root && _root->shell()) _root->shell()->_showPage(id);
    });
    _nav->addWidget(button);
  }
  // Runs after the logs fallback: with the logs page chosen and its switch off, the label reads
  // "Overview", like the button marked as current.
  for (const auto& page : kPages) {
    if (page.id == current) _page->setText(QString::fromStdString(t(language, page.label)));
  }
  update();
}

void AppFrame::showToast(const std::string& message, const std::string& key,
                         const std::string& tone) {
  MonoToast::show(this, QString::fromStdString(message), QString::fromStdString(key),
                  QString::fromStdString(tone));
}

bool AppFrame::toastVisible() const { return MonoToast::current(this) != nullptr; }

QString AppFrame::toastText() const {
  // A toast with empty text and no toast at all both give an empty string; toastVisible tells them
  // apart.
  const MonoToastView* toast = MonoToast::current(this);
  return toast ? toast->message() : QString();
}

void AppFrame::copyToClipboard(const std::string& text) {
  if (QClipboard* clipboard = QGuiApplication::clipboard()) {
    clipboard->setText(QString::fromStdString(text));
  }
}

void AppFrame::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  // Paints before attach do not count, so the report waits for a frame with a root. The flag is
  // set even when there is no readiness object, so one that appears later is not told.
  if (_painted || !_root) return;
  _painted = true;
  if (const auto& readiness = _root->updateReadiness()) readiness->contentPainted("desktop-shell");
}

}  // namespace halvyn
