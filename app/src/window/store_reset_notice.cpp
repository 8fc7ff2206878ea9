/*
 * Tells the user which saved data was lost when a store file could not be read.
 * lostDataOfStoreFile() maps a file's path to a set of flags, and showStoreResetNotice() puts that
 * set on a modal sheet. While a sheet is open in the window, further losses are merged into it
 * instead of opening a second one. Each merge renders the list again from the collected flags.
 */
#include "window/store_reset_notice.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "components/component_style.h"
#include "components/overlay_host.h"
#include "l10n/translations.h"

namespace halvyn {

namespace {

constexpr const char* kTitle = "Saved data could not be read";
constexpr const char* kLead =
    "HALVYN started afresh and kept the unreadable file beside its place. Lost:";

// The size check comes first because the subtraction would wrap around for a text shorter than the
// ending.
bool endsWith(const std::string& text, std::string_view end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

LostDataSet lostDataOfStoreFile(const std::string& path) {
  // Either separator: the same names on every system.
  const auto named = [&](std::string_view name) {
    // The name must be the whole path or follow a separator: "data/secrets.bin" and
    // "data\secrets.bin" match, "old-secrets.bin" does not.
    return path == name || endsWith(path, std::string("/") + std::string(name)) ||
           endsWith(path, std::string("\\") + std::string(name));
  };
  if (named("preferences.json")) {
    return static_cast<int>(LostData::settings) | static_cast<int>(LostData::signIn);
  }
  if (named("secrets.bin")) {
    return static_cast<int>(LostData::signIn) | static_cast<int>(LostData::ownNodes);
  }
  return 0;
}

StoreResetSheet::StoreResetSheet(std::string language, const HalvynTheme& theme, QWidget* parent)
    : QFrame(parent), _language(std::move(language)) {
  setObjectName("store-reset-notice");
  setProperty("variant", "card");
  setFixedWidth(440);
  // Reads the member, since the constructor's argument has already been moved from.
  const auto text = [this](const char* key) { return QString::fromStdString(t(_language, key)); };
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 22, 24, 18);
  column->setSpacing(12);
  auto* title = makePlainLabel(text(kTitle), this);
  title->setObjectName("store-reset-notice-title");
  title->setStyleSheet("font-size: 18px; font-weight: 800; border: none;");
  title->setWordWrap(true);
  column->addWidget(title);
  auto* lead = makeTextLabel(text(kLead), mutedText(theme), 13, 400, this);
  lead->setWordWrap(true);
  column->addWidget(lead);
  _list = makeTextLabel(QString(), theme.colors.onSurface, 14, 600, this);
  _list->setObjectName("store-reset-notice-lost");
  _list->setTextFormat(Qt::PlainText);
  _list->setWordWrap(true);
  column->addWidget(_list);
  auto* actions = new QHBoxLayout();
  actions->addStretch(1);
  auto* ok = new QPushButton(text("OK"), this);
  ok->setObjectName("store-reset-notice-ok");
  markFilledButton(ok);
  actions->addWidget(ok);
  column->addLayout(actions);
  // The button is where the keyboard starts: Enter or Space acknowledges.
  ok->setFocus();
  // The enclosing sheet is looked up at the press, not here: showStoreResetNotice() makes this
  // widget without a parent and places it in a sheet afterwards.
  connect(ok, &QPushButton::clicked, this, [this] {
    for (QWidget* up = parentWidget(); up; up = up->parentWidget()) {
      if (auto* sheet = qobject_cast<ModalSheet*>(up)) {
        sheet->close();
        return;
      }
    }
  });
  _render();
}

void StoreResetSheet::addLost(LostDataSet lost) {
  // Or-ing keeps a part from being listed twice: preferences (1|2 = 3) and then secrets (2|4 = 6)
  // give 7, with sign-in named once.
  _lost |= lost;
  _render();
}

void StoreResetSheet::_render() {
  // The table sets the order on screen, whichever store was reported first.
  const std::pair<LostData, const char*> lines[] = {
      {LostData::settings, "Settings: back to their defaults"},
      {LostData::signIn, "Sign-in: sign in again"},
      {LostData::ownNodes, "Own nodes: import them again"},
  };
  QStringList shown;
  for (const auto& [part, key] : lines) {
    if (_lost & static_cast<int>(part)) {
      shown << QStringLiteral("• ") + QString::fromStdString(t(_language, key));
    }
  }
  _list->setText(shown.join('\n'));
  // The same lines joined by commas, as one phrase for a screen reader.
  _list->setAccessibleName(shown.join(QStringLiteral(", ")));
  // The width is fixed, so a longer list needs more height.
  adjustSize();
}

StoreResetSheet* showStoreResetNotice(QWidget* frame, const std::string& language,
                                      const HalvynTheme& theme, LostDataSet lost) {
  if (!frame) return nullptr;
  // Searches the whole window by type and object name, so the name set in the constructor has to
  // stay the same as this one. An open sheet keeps its own language and theme; only the losses are
  // added.
  if (auto* open = frame->window()->findChild<StoreResetSheet*>("store-reset-notice")) {
    open->addLost(lost);
    return open;
  }
  auto* content = new StoreResetSheet(language, theme);
  content->addLost(lost);
  // Only its own button ends it: a stray click beside it must not lose the word.
  if (!ModalSheet::open(frame, content, false)) {
    // The content was made without a parent, so nothing else would free it when no sheet took it.
    delete content;
    return nullptr;
  }
  return content;
}

}  // namespace halvyn
