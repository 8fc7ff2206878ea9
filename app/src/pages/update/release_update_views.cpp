/*
 * Draws two update notices, a page for a required update and a banner for a recommended one, and
 * the short notes preview that both embed. In both, setProps joins what shows into a signature and
 * calls _rebuild when it differs; that makes fresh content, swaps it for the old and carries the
 * keyboard focus across. The props are stored even without a rebuild, because the install, cancel
 * and manual download handlers read them at the click. Neither notice has content before its first
 * setProps. The preview takes its text at construction and wraps it anew for the width it has.
 */
#include "pages/update/release_update_views.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include "components/busy_spinner.h"
#include "components/component_style.h"
#include "components/mono_buttons.h"
#include "components/rebuild_focus.h"
#include "l10n/translations.h"
#include "models/release_install_progress.h"
#include "pages/update/release_progress_bar.h"
#include "pages/update/release_update_texts.h"

namespace halvyn {

namespace {

constexpr int kMaxContentWidth = 680;
constexpr QRgb kWarningRed = 0xFFEF4444;

// A label above a bold value, 180 wide.
QWidget* versionValue(const QString& label, const QString& value, const char* key,
                      const HalvynTheme& theme, QWidget* parent) {
  auto* box = new QWidget(parent);
  box->setObjectName(key);
  box->setFixedWidth(180);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  column->addWidget(makeTextLabel(label, mutedText(theme), 12, 500, box));
  auto* shown = makeTextLabel(value, theme.colors.onSurface, 16, kWeightExtraBold, box);
  // The value label gets a name of its own, derived from that of its box, so the text can be found
  // apart from the box around it.
  shown->setObjectName(QString(key) + "-value");
  column->addWidget(shown);
  return box;
}

// A rounded box of the theme's muted surface.
class SoftBox final : public QWidget {
 public:
  SoftBox(const HalvynTheme& theme, QWidget* parent) : QWidget(parent), _theme(theme) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Inset by half a pixel: with antialiasing, a thin outline centred on whole coordinates would
    // spread over two rows of pixels and look blurred.
    paintBox(p, QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, _theme.colors.surface,
             faintOutline(_theme));
  }

 private:
  HalvynTheme _theme;
};

}  // namespace

// ---- notes preview ----

CompactReleaseNotes::CompactReleaseNotes(const std::string& notes, const std::string& languageCode,
                                         std::function<void()> onViewMore, int maxLines,
                                         const HalvynTheme& theme, QWidget* parent)
    : QWidget(parent),
      _summary(qtext(releaseNotesSummary(notes))),
      _maxLines(std::max(1, maxLines)),
      _color(mutedText(theme)) {
  setObjectName("compact-release-notes");
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // The text wraps, so the height depends on the width. This flag makes the layout ask
  // heightForWidth instead of relying on sizeHint alone.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  // Without notes the widget hides and no button is made, so the methods below test for an empty
  // summary or a missing button before they use _more.
  if (_summary.isEmpty()) {
    hide();
    return;
  }
  _more = new QPushButton(qtext(releaseNotesViewMoreLabel(languageCode)), this);
  _more->setObjectName("compact-release-notes-view-more");
  markTextButton(_more);
  _more->setCursor(Qt::PointingHandCursor);
  // The callback is captured by value, so the button keeps its own copy after the constructor's
  // argument is gone.
  connect(_more, &QPushButton::clicked, this, [onViewMore] {
    if (onViewMore) onViewMore();
  });
}

QFont CompactReleaseNotes::_font() const { return componentFont(this, 13, 400); }

// Breaks the summary into at most _maxLines lines for a width. heightForWidth, paintEvent and
// resizeEvent rely on this one result, so the height asked for, the text painted and the place of
// the button agree. Nothing is returned for an empty summary or a width of zero or less.
QStringList CompactReleaseNotes::_lines(int width) const {
  QStringList lines;
  if (_summary.isEmpty() || width <= 0) return lines;
  QTextLayout layout(_summary, _font());
  layout.beginLayout();
  while (lines.size() < _maxLines) {
    QTextLine line = layout.createLine();
    // An invalid line means the text is used up, so short notes give fewer lines than the maximum.
    if (!line.isValid()) break;
    line.setLineWidth(width);
    const QString text = _summary.mid(line.textStart(), line.textLength());
    // With a maximum of 2 and notes that would need 3 lines, the first passes as it was broken.
    // The second does not reach the end of the text, so it is taken again from its start to the
    // end of the notes and shortened to the width.
    if (lines.size() == _maxLines - 1 && line.textStart() + line.textLength() < _summary.size()) {
      // The last line that fits takes the rest of the notes, cut with an ellipsis.
      lines << QFontMetrics(_font()).elidedText(_summary.mid(line.textStart()), Qt::ElideRight,
                                                width);
      break;
    }
    // The layout counts the space at a break as part of the line, so it is trimmed off before the
    // line is shown.
    lines << text.trimmed();
  }
  layout.endLayout();
  return lines;
}

QStringList CompactReleaseNotes::shownLines() const { return _lines(width()); }

// The text, a gap of 4 and the button: 2 lines of 16 and a button of 24 give 2 * 16 + 4 + 24 = 60.
// resizeEvent uses the same gap, and a change to one needs the other, or the button would be cut
// off or leave a space.
int CompactReleaseNotes::heightForWidth(int width) const {
  if (_summary.isEmpty()) return 0;
  const int lines = static_cast<int>(_lines(width).size());
  return lines * QFontMetrics(_font()).lineSpacing() + 4 + _more->sizeHint().height();
}

// 400 is a nominal width for the hint; at its real width the widget gets its height through
// heightForWidth.
QSize CompactReleaseNotes::sizeHint() const {
  if (_summary.isEmpty()) return {0, 0};
  return {400, heightForWidth(400)};
}

void CompactReleaseNotes::paintEvent(QPaintEvent*) {
  if (_summary.isEmpty()) return;
  QPainter p(this);
  p.setFont(_font());
  p.setPen(_color);
  // The same font measures the lines in _lines and sets their distance here, so the last line ends
  // where resizeEvent starts the gap above the button.
  const QFontMetrics metrics(_font());
  int y = 0;
  for (const QString& line : shownLines()) {
    p.drawText(QRect(0, y, width(), metrics.lineSpacing()), Qt::AlignLeft | Qt::AlignVCenter, line);
    y += metrics.lineSpacing();
  }
}

// Runs the wrapping again for the new width: a narrower widget may need more lines, which moves
// the button down.
void CompactReleaseNotes::resizeEvent(QResizeEvent*) {
  if (!_more) return;
  // The button sits under the text, on the left.
  const int y = static_cast<int>(shownLines().size()) * QFontMetrics(_font()).lineSpacing();
  _more->setGeometry(0, y + 4, _more->sizeHint().width(), _more->sizeHint().height());
}

// ---- required-update page ----

namespace {

// qt_scrollarea_viewport is the name Qt itself gives the viewport of a scroll area. The area, its
// viewport and the content all have to be transparent, or one of them would cover the background.
QString requiredPageSheet() {
  return QStringLiteral(
      "QScrollArea#required-release-update-page, QWidget#qt_scrollarea_viewport, "
      "QWidget#required-release-update-content { background: transparent; }");
}

}  // namespace

RequiredReleaseUpdatePage::RequiredReleaseUpdatePage(const HalvynTheme& theme, QWidget* parent)
    : QScrollArea(parent), _theme(theme) {
  setObjectName("required-release-update-page");
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  // The content is resized to the width of the viewport and its long texts wrap, so scrolling is
  // meant for the height alone.
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The page's controls are styled by the theme's sheet; the frame's background shows through,
  // as on every page.
  setThemedStyleSheet(this, theme, requiredPageSheet());
  viewport()->setAutoFillBackground(false);
}

void RequiredReleaseUpdatePage::setProps(RequiredReleaseUpdatePageProps props,
                                         const HalvynTheme& theme) {
  const ReleaseInstallProgress* progress = props.progress.get();
  // The values are joined with a control character, so that "a" next to "bc" does not equal "ab"
  // next to "c". A missing error is written as \x01, which keeps it apart from an error with an
  // empty text. For the install callback it matters only whether there is one, as that shows or
  // hides the button. This is built before props is moved from, since progress points into it.
  const QString signature = QStringList{qtext(props.languageCode),
                                        qtext(props.release.identity()),
                                        qtext(props.release.releaseNotes),
                                        QString::number(props.checking),
                                        qtext(props.checkError.value_or("\x01")),
                                        QString::number(props.installing),
                                        qtext(props.installError.value_or("\x01")),
                                        QString::number(bool(props.onInstall)),
                                        progress ? QStringLiteral("%1/%2/%3")
                                                       .arg(int(progress->stage))
                                                       .arg(progress->receivedBytes)
                                                       .arg(progress->totalBytes)
                                                 : QString(),
                                        theme.colors.primary.name(),
                                        QString::number(int(theme.brightness))}
                                .join(QChar(0x1F));
  // Stored before the comparison: callbacks replaced by an otherwise equal call must still reach
  // the handlers, which read _props when a button is pressed.
  _props = std::move(props);
  _theme = theme;
  if (signature == _signature) return;
  _signature = signature;
  _rebuild();
}

// Builds the whole content apart from the page and swaps it in at the end, so the old content
// stays in place until the new one is complete. Anything added here that depends on a new prop
// also needs that prop in the signature, or a change to it would not show.
void RequiredReleaseUpdatePage::_rebuild() {
  setThemedStyleSheet(this, _theme, requiredPageSheet());
  const auto& c = _theme.colors;
  const std::string& lang = _props.languageCode;
  const ReleaseInstallProgress* progress = _props.progress.get();

  // Made without a parent; setWidget below takes ownership of it.
  auto* content = new QWidget();
  content->setObjectName("required-release-update-content");
  content->setAutoFillBackground(false);
  auto* outer = new QHBoxLayout(content);
  outer->setContentsMargins(24, 28, 24, 28);
  auto* columnBox = new QWidget(content);
  columnBox->setMaximumWidth(kMaxContentWidth);
  outer->addStretch(1);
  // The stretch of 100 against 1 on either side gives the column nearly the whole width until its
  // maximum of 680; beyond that the two sides share the rest and keep it in the middle.
  outer->addWidget(columnBox, 100);
  outer->addStretch(1);
  auto* column = new QVBoxLayout(columnBox);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  // Together with the stretch at the end this centres the column when the page is taller than its
  // content.
  column->addStretch(1);

  auto* logo = makePlainLabel(columnBox);
  logo->setObjectName("required-release-update-logo");
  logo->setPixmap(iconPixmap("logo", c.primary, 56, this));
  column->addWidget(logo, 0, Qt::AlignLeft);

  auto* titleRow = new QHBoxLayout();
  titleRow->setSpacing(10);
  auto* warning = makePlainLabel(columnBox);
  warning->setPixmap(iconPixmap("warning", QColor::fromRgba(kWarningRed), 26, this));
  auto* title =
      makeTextLabel(qtext(t(lang, "Update required")), c.onSurface, 26, kWeightHeaviest, columnBox);
  title->setObjectName("required-release-update-title");
  titleRow->addWidget(warning);
  titleRow->addWidget(title, 1);
  column->addLayout(titleRow);

  auto* lead =
      makeTextLabel(qtext(t(lang, "This version can no longer connect. Update to continue.")),
                    mutedText(_theme), 14, 500, columnBox);
  lead->setObjectName("required-release-update-message");
  lead->setWordWrap(true);
  column->addWidget(lead);

  auto* versions = new SoftBox(_theme, columnBox);
  auto* versionRow = new QHBoxLayout(versions);
  versionRow->setContentsMargins(18, 14, 18, 14);
  versionRow->setSpacing(16);
  versionRow->addWidget(versionValue(qtext(t(lang, "Current version")),
                                     qtext(currentVersionLabel()),
                                     "required-release-update-current-version", _theme, versions));
  // The "v" is added here because currentVersionLabel already brings its own; the two versions
  // then read alike.
  versionRow->addWidget(versionValue(qtext(t(lang, "Required version")),
                                     qtext("v" + _props.release.latestVersion),
                                     "required-release-update-required-version", _theme, versions));
  versionRow->addStretch(1);
  column->addWidget(versions);

  // Tests the shortened text and not the raw notes, so notes of white space alone leave out the
  // heading as well as the preview.
  if (!releaseNotesSummary(_props.release.releaseNotes).empty()) {
    auto* heading =
        makeTextLabel(qtext(t(lang, "What is new")), c.onSurface, 15, kWeightExtraBold, columnBox);
    heading->setObjectName("required-release-update-notes-heading");
    column->addWidget(heading);
    column->addWidget(new CompactReleaseNotes(_props.release.releaseNotes, lang,
                                              _props.onViewReleaseNotes, 4, _theme, columnBox));
  }

  // Shown for the whole install. During the download it has a share if one is known; while
  // verifying or launching it runs without a value.
  if (_props.installing) {
    auto* bar = makeReleaseProgressBar(progress, c, 6, columnBox);
    bar->setObjectName(QStringLiteral("required-release-update-progress"));
    column->addWidget(bar);
  }

  // An install error takes precedence over a check error, so at most one message stands above the
  // buttons.
  const std::optional<std::string>& error =
      _props.installError ? _props.installError : _props.checkError;
  if (error) {
    auto* text =
        makeTextLabel(qtext(t(lang, *error)), QColor::fromRgba(kWarningRed), 13, 600, columnBox);
    text->setObjectName("required-release-update-error");
    text->setWordWrap(true);
    column->addWidget(text);
  }

  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(10);
  buttons->addStretch(1);
  // Made only while the install can still be stopped. The stage is part of the signature, so the
  // step to launching the installer causes a rebuild that leaves this button out.
  if (releaseInstallCancellable(_props.installing, progress)) {
    auto* cancel = new QToolButton(columnBox);
    cancel->setObjectName("required-release-update-cancel");
    cancel->setToolTip(qtext(t(lang, "Cancel")));
    cancel->setAccessibleName(qtext(t(lang, "Cancel")));
    cancel->setIcon(QIcon(iconPixmap("stop", c.onSurface, 18, this)));
    cancel->setFixedSize(38, 38);
    cancel->setAutoRaise(true);
    cancel->setCursor(Qt::PointingHandCursor);
    connect(cancel, &QToolButton::clicked, this, [this] {
      if (_props.onCancel) _props.onCancel();
    });
    buttons->addWidget(cancel);
  }
  auto* check =
      new QPushButton(qtext(t(lang, _props.checking ? "Checking..." : "Check again")), columnBox);
  check->setObjectName("required-release-update-check");
  markOutlinedButton(check);
  check->setIcon(QIcon(iconPixmap("refresh", c.primary, 16, this)));
  // Disabled during a check, so that a second one is not started, and during an install.
  check->setEnabled(!_props.checking && !_props.installing);
  // A small ring turns in place of the symbol while the check runs.
  auto* checkSpinner = new ButtonSpinner(check, c.primary, 14, 2);
  checkSpinner->setSpinning(_props.checking);
  connect(check, &QPushButton::clicked, this, [this] {
    if (_props.onCheck) _props.onCheck();
  });
  buttons->addWidget(check);
  auto* manual = new QPushButton(qtext(t(lang, "Manual download")), columnBox);
  manual->setObjectName("required-release-update-manual-download");
  markOutlinedButton(manual);
  connect(manual, &QPushButton::clicked, this, [this] {
    if (_props.onManualDownload) _props.onManualDownload();
  });
  buttons->addWidget(manual);
  auto* install =
      new QPushButton(qtext(releaseInstallLabel(lang, _props.installing, progress)), columnBox);
  install->setObjectName("required-release-update-install");
  markFilledButton(install);
  // The button stays in place while installing and shows the stage or the percentage as its label,
  // but takes no second press.
  install->setEnabled(!_props.installing);
  connect(install, &QPushButton::clicked, this, [this] {
    if (_props.onInstall) _props.onInstall();
  });
  buttons->addWidget(install);
  // Without an installer in this build the release is only downloaded by hand.
  install->setVisible(bool(_props.onInstall));
  for (auto* button : {check, manual, install}) {
    button->setCursor(Qt::PointingHandCursor);
    button->setMinimumHeight(38);
  }
  column->addLayout(buttons);
  column->addStretch(1);

  // A button of the old content may be the one whose press led here.
  holdFocusForRebuild(this, _focusKey);
  // setWidget would delete the previous content at once, perhaps while a click handler of one of
  // its buttons is still running. takeWidget gives it up without deleting, and deleteLater waits
  // until control is back in the event loop.
  if (QWidget* old = takeWidget()) {
    old->hide();
    old->deleteLater();
  }
  setWidget(content);
  _content = content;
  // A rebuild need not bring a resize of its own, so the minimum height of the new content is set
  // here. The null event tells resizeEvent to skip the base class.
  resizeEvent(nullptr);
  // Comes after setWidget, since a widget outside the page cannot take over its focus.
  restoreFocusAfterRebuild(this, _focusKey);
}

// Keeps the content nearly as tall as the viewport so that the column can be centred: a viewport
// 600 high gives a minimum of 544. One under 56 would give a negative number, which max turns into
// 0. Before the first rebuild there is no content to size.
void RequiredReleaseUpdatePage::resizeEvent(QResizeEvent* event) {
  if (event) QScrollArea::resizeEvent(event);
  if (_content) _content->setMinimumHeight(std::max(0, viewport()->height() - 56));
}

// ---- recommended-update banner ----

RecommendedReleaseUpdateBanner::RecommendedReleaseUpdateBanner(const HalvynTheme& theme,
                                                               QWidget* parent)
    : QWidget(parent), _theme(theme) {
  setObjectName("recommended-release-update-banner");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 1);  // the bottom border
  outer->setSpacing(0);
}

// The signature holds the finished install label instead of byte counts, so progress that leaves
// the shown percentage as it was does not rebuild the banner, and the buttons under the pointer
// stay the same objects. The label is computed before props is moved from, because progress points
// into it.
void RecommendedReleaseUpdateBanner::setProps(RecommendedReleaseUpdateBannerProps props,
                                              const HalvynTheme& theme) {
  const ReleaseInstallProgress* progress = props.progress.get();
  // The shell hands the banner its props on every update; only what shows counts.
  const QString signature =
      QStringList{qtext(props.languageCode),
                  qtext(props.release.latestVersion),
                  qtext(props.release.releaseNotes),
                  QString::number(props.installing),
                  qtext(releaseInstallLabel(props.languageCode, props.installing, progress)),
                  QString::number(releaseInstallCancellable(props.installing, progress)),
                  QString::number(bool(props.onInstall)),
                  theme.colors.primary.name(),
                  QString::number(int(theme.brightness))}
          .join(QChar(0x1F));
  // Stored even when nothing visible changed, so that the button handlers call the latest
  // callbacks.
  _props = std::move(props);
  _theme = theme;
  if (signature == _signature) return;
  _signature = signature;
  _rebuild();
}

void RecommendedReleaseUpdateBanner::_rebuild() {
  // Goes up once for a rebuild and not for a setProps call that leaves the signature as it was.
  ++_builds;
  // The banner's controls are styled by the theme's sheet, on the banner alone.
  setThemedStyleSheet(this, _theme);
  const auto& c = _theme.colors;
  const std::string& lang = _props.languageCode;
  const ReleaseInstallProgress* progress = _props.progress.get();
  const QColor amber = QColor::fromRgba(kStateAmber);

  auto* content = new QWidget(this);
  // A QBoxLayout and not a QHBoxLayout, because _arrange turns it to top-to-bottom in a narrow
  // banner.
  auto* row = new QBoxLayout(QBoxLayout::LeftToRight, content);
  row->setContentsMargins(24, 10, 16, 10);
  row->setSpacing(14);

  auto* message = new QVBoxLayout();
  message->setSpacing(2);
  auto* head = new QHBoxLayout();
  head->setSpacing(8);
  auto* icon = makePlainLabel(content);
  icon->setPixmap(iconPixmap("refresh", amber, 16, this));
  head->addWidget(icon);
  auto* text = new ElidedLabel(qtext(t(lang, "New version {version} available",
                                       {{"version", _props.release.latestVersion}})),
                               c.onSurface, 13, kWeightBold, content);
  text->setObjectName("recommended-release-update-message");
  head->addWidget(text, 1);
  message->addLayout(head);
  // The notes get two lines here against four on the required-update page, and no space at all
  // when their summary is empty.
  if (!releaseNotesSummary(_props.release.releaseNotes).empty()) {
    message->addWidget(new CompactReleaseNotes(_props.release.releaseNotes, lang,
                                               _props.onViewReleaseNotes, 2, _theme, content));
  }
  row->addLayout(message, 1);

  auto* actions = new QHBoxLayout();
  actions->setSpacing(8);
  MonoActionButtonProps manual;
  manual.label = qtext(t(lang, "Manual download"));
  manual.onPressed = [this] {
    if (_props.onManualDownload) _props.onManualDownload();
  };
  auto* manualButton = new MonoActionButton(std::move(manual), _theme, content);
  manualButton->setObjectName("recommended-release-update-manual-download");
  actions->addWidget(manualButton);
  MonoActionButtonProps install;
  install.label = qtext(releaseInstallLabel(lang, _props.installing, progress));
  install.tone = MonoActionTone::warning;
  // The handler is left unset while an install runs, so the button shows its progress but cannot
  // start a second one.
  if (!_props.installing) {
    install.onPressed = [this] {
      if (_props.onInstall) _props.onInstall();
    };
  }
  auto* installButton = new MonoActionButton(std::move(install), _theme, content);
  installButton->setObjectName("recommended-release-update-install");
  actions->addWidget(installButton);
  // Without an installer in this build the release is only downloaded by hand.
  installButton->setVisible(bool(_props.onInstall));
  // Until the installer is being launched an install runs long enough to be stopped.
  const bool cancellable = releaseInstallCancellable(_props.installing, progress);
  // One button with two roles. With no install running it dismisses the banner; during an install
  // that can still be stopped it cancels. Once the installer is being launched it is neither: it
  // keeps the dismiss look but is disabled.
  auto* close = new QToolButton(content);
  close->setObjectName(cancellable ? "recommended-release-update-cancel"
                                   : "recommended-release-update-dismiss");
  const QString tip = qtext(t(lang, cancellable ? "Cancel" : "Remind me later"));
  close->setToolTip(tip);
  close->setAccessibleName(tip);
  close->setIcon(QIcon(iconPixmap(cancellable ? "stop" : "dismiss", mutedText(_theme), 16, this)));
  close->setFixedSize(32, 32);
  close->setAutoRaise(true);
  close->setEnabled(cancellable || !_props.installing);
  close->setCursor(Qt::PointingHandCursor);
  // The role is captured as it was at the build, which stays right because cancellability is part
  // of the signature and a change of it makes a new button. The callback itself is looked up in
  // _props at the click.
  connect(close, &QToolButton::clicked, this, [this, cancellable] {
    const Action& action = cancellable ? _props.onCancel : _props.onDismiss;
    if (action) action();
  });
  actions->addWidget(close);
  row->addLayout(actions);

  // A button of the old content may be the one whose press led here: it leaves the banner at
  // once and is deleted once that press has returned.
  holdFocusForRebuild(this, _focusKey);
  if (_content) {
    layout()->removeWidget(_content);
    _content->hide();
    // Without a parent nothing else would delete the old content, so the deleteLater that follows
    // is what frees it.
    _content->setParent(nullptr);
    _content->deleteLater();
  }
  layout()->addWidget(content);
  // A child made under a parent that is already visible starts out hidden, so it is shown here,
  // before the focus is given back to one of its buttons.
  content->show();
  _content = content;
  // Both layouts belong to the content and go with it, so the pointers are replaced together with
  // _content and before _arrange uses them.
  _row = row;
  _actions = actions;
  // The new row starts left to right whatever the width, and no resize need follow a rebuild, so a
  // narrow banner is stacked here.
  _arrange(width());
  restoreFocusAfterRebuild(this, _focusKey);
}

// False before the first rebuild, when there is no row yet.
bool RecommendedReleaseUpdateBanner::actionsBesideMessage() const {
  return _row && _row->direction() == QBoxLayout::LeftToRight;
}

// Puts the actions beside the message from kOneRowWidth upwards and under it below that. Stacked,
// they are aligned to the right; in one row the alignment is cleared, so that the setting of the
// other arrangement does not linger.
void RecommendedReleaseUpdateBanner::_arrange(int width) {
  if (!_row) return;
  const bool oneRow = width >= kOneRowWidth;
  const auto direction = oneRow ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
  if (_row->direction() != direction) _row->setDirection(direction);
  _row->setAlignment(_actions, oneRow ? Qt::Alignment() : Qt::AlignRight);
}

// The base class is called before arranging; the first resize may come before any props, which
// _arrange allows for by returning without a row.
void RecommendedReleaseUpdateBanner::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _arrange(width());
}

// The tint is amber at low opacity, so the ground behind the banner shows through, and it is
// stronger on a dark theme. The line at the bottom falls in the one pixel that the outer layout
// leaves free, so the content does not cover it.
void RecommendedReleaseUpdateBanner::paintEvent(QPaintEvent*) {
  const bool dark = isDark(_theme);
  const QColor amber = QColor::fromRgba(kStateAmber);
  QPainter p(this);
  p.fillRect(rect(), withOpacity(amber, dark ? 0.14 : 0.08));
  p.fillRect(QRect(0, height() - 1, width(), 1), withOpacity(amber, dark ? 0.42 : 0.28));
}

}  // namespace halvyn
