/*
 * Draws the network test page: a card with the exit IP as several providers report it, a card with
 * the DNS, HTTP and route checks, and a promotion banner below. A NetworkTestState object holds
 * the results and runs the tests; clicks and typing are passed to it, and its changed signal leads
 * back to _render, which writes the state into the widgets. _build makes the lasting widgets once
 * with empty titles, while the exit IP rows and the access banner are made again when needed. The
 * state has to exist before _build, which reads the URL from it, and the banner comes after, since
 * _build makes its slot.
 */
#include "pages/network_test/network_test_page.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QTextLayout>
#include <QVBoxLayout>

#include "components/busy_spinner.h"
#include "components/component_style.h"
#include "components/mono_buttons.h"
#include "components/node_tile.h"
#include "components/page_frame.h"
#include "components/subscription_banners.h"
#include "components/test_ad_banner.h"
#include "l10n/diagnostic_texts.h"
#include "l10n/runtime_error_text.h"
#include "l10n/translations.h"
#include "services/diagnostics/diagnostic_url.h"

namespace halvyn {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Gives the colour of a check's text and dot. Waiting shares the muted colour with the return
// after the switch, which catches a value outside the four listed states.
QColor stateColorOf(DiagnosticState state, const HalvynTheme& theme) {
  switch (state) {
    case DiagnosticState::waiting:
      return mutedText(theme);
    case DiagnosticState::running:
      return QColor::fromRgba(kStateBlue);
    case DiagnosticState::success:
      return QColor::fromRgba(kStateGreen);
    case DiagnosticState::failure:
      return QColor::fromRgba(kStateRed);
  }
  return mutedText(theme);
}

// A QLabel guesses by default whether its text is rich text. Fixing the format to plain keeps
// characters such as < and & in URLs or system answers on screen as they are.
QLabel* plainLabel(QWidget* parent) {
  auto* label = makePlainLabel(parent);
  label->setTextFormat(Qt::PlainText);
  return label;
}

// One provider's answer: a tinted square with a globe or an error sign, the provider and time,
// the address (or the failure) and the location with its flag.
QWidget* exitIpRow(const IpTestResult& result, const std::string& language,
                   const HalvynTheme& theme, int index, QWidget* parent) {
  // The index goes into the object names of the row and of its value label, so it has to differ
  // between the rows of one list.
  auto* row = new QWidget(parent);
  row->setObjectName(QStringLiteral("ip-test-row-%1").arg(index));
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(12);
  const bool ok = result.succeeded();
  const QColor tone = ok ? QColor::fromRgba(kStateGreen) : theme.colors.error;
  auto* badge = makePlainLabel(row);
  badge->setFixedSize(34, 34);
  {
    // The square is painted at twice its size, 68 x 68 pixels, with a pixel ratio of 2. The
    // painter still works in logical units, so the coordinates below run from 0 to 34 and the
    // result stays sharp on dense screens.
    QPixmap square(34 * 2, 34 * 2);
    square.setDevicePixelRatio(2);
    square.fill(Qt::transparent);
    QPainter painter(&square);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(0, 0, 34, 34), 10, 10);
    painter.fillPath(path, withOpacity(tone, 0.12));
    // The 19 px icon is centred in the 34 px square: (34 - 19) / 2 = 7.5 on each side.
    painter.drawPixmap(
        QPointF(7.5, 7.5),
        iconPixmap(ok ? QStringLiteral("globe") : QStringLiteral("warning"), tone, 19, row));
    // Painting ends before the pixmap goes to the label, so the label does not take a copy of an
    // image that a painter still holds open.
    painter.end();
    badge->setPixmap(square);
  }
  line->addWidget(badge, 0, Qt::AlignTop);
  auto* column = new QVBoxLayout();
  column->setSpacing(0);
  auto* head = new QHBoxLayout();
  head->setSpacing(8);
  auto* provider =
      makeTextLabel(qs(result.providerLabel), theme.colors.onSurface, 14, kWeightBold, row);
  provider->setTextFormat(Qt::PlainText);
  head->addWidget(provider);
  // A time of zero or less counts as not measured and is left out, rather than shown as "0 ms".
  if (result.elapsedMs > 0) {
    head->addWidget(makeTextLabel(QString::number(result.elapsedMs) + QStringLiteral(" ms"),
                                  mutedText(theme), 12, 400, row));
  }
  head->addStretch(1);
  column->addLayout(head);
  column->addSpacing(5);
  QLabel* value;
  if (ok) {
    value = makeTextLabel(qs(result.ip), theme.colors.onSurface, 15, kWeightBold, row);
    QFont mono = value->font();
    mono.setFamilies({QStringLiteral("Consolas"), QStringLiteral("DejaVu Sans Mono"),
                      QStringLiteral("monospace")});
    value->setFont(mono);
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
  } else {
    // The reported error comes first. Without one, an empty address becomes "Missing IP address",
    // and a result that failed although it has an address passes on an empty reason.
    const std::string reason = formatLocalizedRuntimeError(
        language, result.error.value_or(result.ip.empty() ? "Missing IP address" : ""));
    value = makeTextLabel(qs(t(language, "IP query failed") + ": " + reason), theme.colors.error,
                          15, kWeightBold, row);
    value->setWordWrap(true);
  }
  // Set after both branches, so that neither the address nor a failure's reason can be read as
  // markup.
  value->setTextFormat(Qt::PlainText);
  value->setObjectName(QStringLiteral("ip-test-value-%1").arg(index));
  column->addWidget(value);
  // The flag belongs to the location line: without a location there is no flag either, even if a
  // country code came with the result. A code that normalizes to nothing leaves the location text
  // on its own.
  if (ok && !result.location.empty()) {
    column->addSpacing(4);
    auto* place = new QHBoxLayout();
    place->setSpacing(6);
    const std::string code = normalizeIpTestCountryCode(Json(result.countryCode));
    if (!code.empty()) place->addWidget(new RegionFlagIcon("", code, 18, 12, theme, row));
    auto* location = makeTextLabel(qs(result.location), mutedText(theme), 12, 400, row);
    location->setTextFormat(Qt::PlainText);
    place->addWidget(location);
    place->addStretch(1);
    column->addLayout(place);
  }
  line->addLayout(column, 1);
  return row;
}

// A wrapped text cut to at most four lines, the last one ending in an ellipsis.
class FourLineLabel final : public QLabel {
 public:
  explicit FourLineLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
  }
  // The whole text is kept apart from the shown one, because text() holds just the cut lines. Each
  // resize cuts again from _full, so a label that grows wider gets words back.
  void setFullText(const QString& text) {
    _full = text;
    _fit();
  }
  const QString& fullText() const { return _full; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    _fit();
  }

 private:
  // Breaks the whole text into lines for the present width and font, keeps up to four, and sets
  // them as one text joined by newlines. It runs on a new text and on a resize.
  void _fit() {
    // Before its first layout the label can be very narrow; the floor of 40 px keeps the text from
    // being broken into tiny pieces then.
    const int width = std::max(40, contentsRect().width());
    // The layout breaks lines only at line separators.
    QString laid = _full;
    // One character replaces one character, so positions in the laid text match those in the full
    // text.
    laid.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(laid, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QStringList lines;
    int used = 0;
    while (lines.size() < 4) {
      QTextLine line = layout.createLine();
      if (!line.isValid()) break;
      line.setLineWidth(width);
      QString part = laid.mid(line.textStart(), line.textLength());
      // A separator counts as part of the line it ends. It is dropped here because the join below
      // puts the line breaks back.
      if (part.endsWith(QChar::LineSeparator)) part.chop(1);
      lines << part;
      // The position after the last line taken. If it is short of the text's end once the loop
      // stops, four lines were not enough.
      used = line.textStart() + line.textLength();
    }
    layout.endLayout();
    if (used < laid.size() && !lines.isEmpty()) {
      QString rest = laid.mid(used);
      // The remainder is joined to the last line and cut as a single line, so the breaks within it
      // become spaces.
      rest.replace(QChar::LineSeparator, QLatin1Char(' '));
      lines.back() = fontMetrics().elidedText(lines.back() + rest, Qt::ElideRight, width);
    }
    const QString shown = lines.join(QLatin1Char('\n'));
    // Setting a text can bring on a new layout and with it another resize, which calls this method
    // again. Leaving an unchanged text alone lets that settle.
    if (shown != text()) setText(shown);
  }

  QString _full;
};

// The monospace face of a check's answer; only the family is set, so the size and weight still
// come from the label's style.
QFont diagnosticAnswerFont() {
  QFont mono;
  mono.setFamilies({QStringLiteral("Consolas"), QStringLiteral("DejaVu Sans Mono"),
                    QStringLiteral("monospace")});
  return mono;
}

}  // namespace

// Builds a dot beside a column with the title and the answer. A scrollable card has two places for
// the answer, the four-line label and a scrolled one, and setValues shows one of them at a time.
DiagnosticCardView::DiagnosticCardView(QString key, bool scrollable, const HalvynTheme& theme,
                                       QWidget* parent)
    : QWidget(parent), _scrollable(scrollable), _theme(theme) {
  setObjectName(key);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 12, 12, 12);
  row->setSpacing(10);
  _dot = makePlainLabel(this);
  _dot->setFixedSize(10, 10);
  row->addWidget(_dot, 0, Qt::AlignTop);
  auto* column = new QVBoxLayout();
  column->setSpacing(5);
  _title = plainLabel(this);
  column->addWidget(_title);
  // Has to stay a FourLineLabel: message() and setValues() cast the pointer to that type without a
  // check.
  _message = new FourLineLabel(this);
  _message->setObjectName(key + QStringLiteral("-message"));
  _message->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(_message);
  if (_scrollable) {
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setMaximumHeight(190);
    scroll->setWidgetResizable(true);
    _scrolledMessage = plainLabel(scroll);
    _scrolledMessage->setObjectName(key + QStringLiteral("-table"));
    _scrolledMessage->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _scrolledMessage->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    scroll->setWidget(_scrolledMessage);
    // The card paints its own rounded background, which has to show through.
    // QScrollArea::setWidget turns the widget's background filling on, so it can be turned off
    // only after that call.
    scroll->viewport()->setAutoFillBackground(false);
    _scrolledMessage->setAutoFillBackground(false);
    _scroll = scroll;
    column->addWidget(scroll);
  }
  row->addLayout(column, 1);
}

// Returns the answer in full, even where the card shows it cut to four lines. isVisibleTo asks
// whether the scrolled part would show if the card did, so the result is right while the page
// itself is hidden.
QString DiagnosticCardView::message() const {
  return _scroll && _scroll->isVisibleTo(this) ? _scrolledMessage->text()
                                               : static_cast<FourLineLabel*>(_message)->fullText();
}

QColor DiagnosticCardView::stateColor() const { return stateColorOf(_result.state, _theme); }

// Takes over a result, picks the words and the label for it, and ends in setTheme for the colours
// and fonts.
void DiagnosticCardView::setValues(const QString& title, const DiagnosticResult& result,
                                   const std::string& language) {
  _result = result;
  _title->setText(title);
  // A waiting or running check carries a translation key as its message, so that text is looked up
  // with t; the settled ones take the other two paths.
  const bool settled =
      result.state == DiagnosticState::success || result.state == DiagnosticState::failure;
  // A failure arrives translated; a success is the check's own answer, of which only the
  // diagnostics' fixed texts ("No DNS records") have words to translate.
  const QString text =
      result.state == DiagnosticState::success
          ? qs(localizedDiagnosticText(language, result.message).value_or(result.message))
      : settled ? qs(result.message)
                : qs(t(language, result.message));
  // The scrolled label is kept for a successful answer. Waiting, running and failed texts use the
  // four-line label on a scrollable card too.
  const bool scrolled = _scrollable && result.state == DiagnosticState::success;
  if (_scroll) {
    _scroll->setVisible(scrolled);
    _scrolledMessage->setText(scrolled ? text : QString());
    // As high as the table, up to 190 px; longer tables scroll.
    _scrolledMessage->adjustSize();
    // The 14 px are added to the text's height before the limit applies: a text 100 px high gives
    // an area of 114 px, and from 176 px on the area stays at 190 and scrolls.
    _scroll->setFixedHeight(std::min(190, _scrolledMessage->sizeHint().height() + 14));
  }
  _message->setVisible(!scrolled);
  static_cast<FourLineLabel*>(_message)->setFullText(scrolled ? QString() : text);
  // The theme is the same, but colour and font also depend on the state just stored, so they are
  // applied again.
  setTheme(_theme);
}

// Restyles the labels and repaints the dot from the theme and the stored result. It serves both a
// theme change and a new result, so _result has to be set before the call.
void DiagnosticCardView::setTheme(const HalvynTheme& theme) {
  _theme = theme;
  const QColor color = stateColor();
  styleTextLabel(_title, theme.colors.onSurface, 14, kWeightBold);
  styleTextLabel(_message, color, 12, 400);
  if (_scrolledMessage) {
    styleTextLabel(_scrolledMessage, color, 12, 400);
    _scrolledMessage->setFont(diagnosticAnswerFont());
  }
  // Only a check's own answer (records, a status line) is monospace; "Waiting for check",
  // "Checking..." and a failure read in the page's font, also after an earlier answer.
  _message->setFont(_result.state == DiagnosticState::success ? diagnosticAnswerFont() : QFont());
  // Twenty pixels at a ratio of 2 make the 10 px dot, the fixed size of its label.
  QPixmap dot(20, 20);
  dot.setDevicePixelRatio(2);
  dot.fill(Qt::transparent);
  QPainter painter(&dot);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(color);
  painter.setPen(Qt::NoPen);
  painter.drawEllipse(QRectF(0, 0, 10, 10));
  painter.end();
  _dot->setPixmap(dot);
  update();
}

// Paints the rounded background in the stored theme's colour, which is why setTheme ends by asking
// for a repaint.
void DiagnosticCardView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), 8, 8);
  painter.fillPath(path, _theme.colors.surfaceContainerHighest);
}

NetworkTestPage::NetworkTestPage(TimerService* timers, TestAdServices adServices,
                                 NetworkTestPageProps props, const HalvynTheme& theme,
                                 QWidget* parent)
    : QWidget(parent), _timers(timers), _theme(theme) {
  setObjectName(QStringLiteral("network-test-page"));
  // Copied before props is moved into the state; the banner needs both values afterwards.
  const std::string apiBaseUrl = props.apiBaseUrl;
  const std::string language = props.languageCode;
  _state = new NetworkTestState(timers, std::move(props), this);
  _build();
  _banner = new TestAdBanner(std::move(adServices), apiBaseUrl, "windows", language, theme);
  _bannerSlot->addWidget(_banner);
  connect(_state, &NetworkTestState::changed, this, &NetworkTestPage::_render);
  // The state can replace the URL text itself. The field takes it over with its signals blocked
  // and puts the cursor at the end. Typing goes the other way through textEdited, which setText
  // does not emit, so the two directions cannot feed each other.
  connect(_state, &NetworkTestState::urlTextReplaced, this, [this] {
    const QSignalBlocker blocker(_url);
    _url->setText(qs(_state->urlText()));
    _url->setCursorPosition(static_cast<int>(_url->text().size()));
  });
  // The first fill: _build leaves titles and button texts empty, and the state may have nothing to
  // signal yet.
  _render();
}

// Makes the lasting widgets and connects the controls to the state. Several parts are made without
// a parent and get one when they are handed to a card, a layout or the page frame.
void NetworkTestPage::_build() {
  auto* body = new QWidget();
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* accessBox = new QWidget(body);
  _accessHolder = new QVBoxLayout(accessBox);
  _accessHolder->setContentsMargins(0, 0, 0, 0);
  column->addWidget(accessBox);

  // Exit IP.
  _queryAgain = new QPushButton();
  _queryAgain->setObjectName(QStringLiteral("ip-test-query-again"));
  _queryAgain->setFlat(true);
  _queryAgain->setCursor(Qt::PointingHandCursor);
  connect(_queryAgain, &QPushButton::clicked, this, [this] { _state->runIpTest(); });
  _queryAgainSpinner = new ButtonSpinner(_queryAgain, _theme.colors.primary, 14, 2);
  _ipBody = new QWidget();
  // Beside a taller diagnostics card the rows stay at the top and the body takes the room.
  _ipBody->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
  _ipRows = new QVBoxLayout(_ipBody);
  _ipRows->setContentsMargins(0, 0, 0, 0);
  _ipRows->setSpacing(0);
  _ipTitle = makeTextLabel(QString(), _theme.colors.onSurface, 16, kWeightBold, nullptr);
  _ipCard = new CardPanel({QString(), _ipBody, _ipTitle, _queryAgain}, _theme, body);
  _ipCard->setObjectName(QStringLiteral("network-test-exit-ip"));

  // Checks.
  auto* checks = new QWidget();
  auto* checkColumn = new QVBoxLayout(checks);
  checkColumn->setContentsMargins(0, 0, 0, 0);
  checkColumn->setSpacing(0);
  auto* urlRow = new QHBoxLayout();
  urlRow->setSpacing(12);
  auto* field = new QVBoxLayout();
  field->setSpacing(4);
  _urlLabel = plainLabel(checks);
  field->addWidget(_urlLabel);
  _url = new QLineEdit(checks);
  _url->setObjectName(QStringLiteral("network-test-url"));
  _url->setPlaceholderText(QString::fromLatin1(kDefaultDiagnosticCheckUrl));
  _url->setText(qs(_state->urlText()));
  connect(_url, &QLineEdit::textEdited, this,
          [this](const QString& text) { _state->setUrlText(text.toStdString()); });
  connect(_url, &QLineEdit::returnPressed, this, [this] { _state->runChecks(); });
  field->addWidget(_url);
  _urlError = plainLabel(checks);
  _urlError->setObjectName(QStringLiteral("network-test-url-error"));
  field->addWidget(_urlError);
  urlRow->addLayout(field, 1);
  _check = new QPushButton(checks);
  _check->setObjectName(QStringLiteral("network-test-check"));
  _check->setCursor(Qt::PointingHandCursor);
  connect(_check, &QPushButton::clicked, this, [this] { _state->runChecks(); });
  urlRow->addWidget(_check, 0, Qt::AlignBottom);
  checkColumn->addLayout(urlRow);
  checkColumn->addSpacing(14);
  // Of the three cards, the route table alone is scrollable, as its answer can run to many rows.
  _dns = new DiagnosticCardView(QStringLiteral("network-test-dns"), false, _theme, checks);
  _http = new DiagnosticCardView(QStringLiteral("network-test-http"), false, _theme, checks);
  _route = new DiagnosticCardView(QStringLiteral("network-test-route"), true, _theme, checks);
  for (auto* card : {_dns, _http, _route}) {
    checkColumn->addWidget(card);
    checkColumn->addSpacing(10);
  }
  _checkTitle = makeTextLabel(QString(), _theme.colors.onSurface, 16, kWeightBold, nullptr);
  _checkCard = new CardPanel({QString(), checks, _checkTitle, nullptr}, _theme, body);
  _checkCard->setObjectName(QStringLiteral("network-test-diagnostics"));

  auto* cardBox = new QWidget(body);
  _cards = new QGridLayout(cardBox);
  _cards->setContentsMargins(0, 0, 0, 0);
  _cards->setSpacing(18);
  column->addWidget(cardBox);
  _layoutCards();

  // The promotion banner, below the cards (made in the constructor).
  _bannerSlot = new QVBoxLayout();
  _bannerSlot->setContentsMargins(0, 0, 0, 0);
  column->addLayout(_bannerSlot);

  _frame = new AppPage({body, nullptr}, this);
  // Comes after the frame is made, since the scroll bars it styles belong to the frame.
  _styleControls();
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(_frame);
}

// The colours are written into the style sheet as fixed values, so this has to run again after
// each change of _theme; setTheme does that.
void NetworkTestPage::_styleControls() {
  const auto& c = _theme.colors;
  _url->setMinimumHeight(40);
  _url->setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: %2; border: 1px solid %3; "
                                     "border-radius: 8px; padding: 0 10px; }"
                                     "QLineEdit:focus { border-color: %4; }")
                          .arg(cssColor(c.surface), cssColor(c.onSurface),
                               cssColor(outlineColor(_theme)), cssColor(c.primary)));
  styleFilledButton(_check, _theme);
  styleTextButton(_queryAgain, _theme);
  styleScrollBars(_frame, _theme);
}

// Places both cards for the present _sideBySide: in one row with equal widths, or one below the
// other. Both are taken out of the grid first, so that neither keeps its old cell; on the first
// call they are not in it yet, which does no harm.
void NetworkTestPage::_layoutCards() {
  _cards->removeWidget(_ipCard);
  _cards->removeWidget(_checkCard);
  if (_sideBySide) {
    _cards->addWidget(_ipCard, 0, 0);
    _cards->addWidget(_checkCard, 0, 1);
    _cards->setColumnStretch(0, 1);
    _cards->setColumnStretch(1, 1);
  } else {
    _cards->addWidget(_ipCard, 0, 0);
    _cards->addWidget(_checkCard, 1, 0);
    // A column keeps its stretch even when it is empty. Without this reset, the second column
    // would go on taking half the width after a change from side by side to stacked.
    _cards->setColumnStretch(1, 0);
  }
}

void NetworkTestPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The page column's width: the page less the frame's side margins, at most its widest.
  const int available = std::min(width() - 56, AppPage::kMaxContentWidth);
  const bool wide = available >= kSideBySideWidth;
  // The grid is rebuilt only when the width crosses the limit, not on each step of a resize. With
  // a page 1000 px wide, the width compared is 1000 - 56 = 944.
  if (wide != _sideBySide) {
    _sideBySide = wide;
    _layoutCards();
  }
}

void NetworkTestPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Coming back to the page later asks for nothing new.
  if (_firstShown) return;
  _firstShown = true;
  // The exit IP is asked once, right after the first frame, unless access is blocked.
  QMetaObject::invokeMethod(
      _state,
      [state = QPointer<NetworkTestState>(_state)] {
        // Access is looked at when the queued call runs, not when the page is shown, so props that
        // arrive in between count. The guarded pointer turns null if the state is gone by then.
        if (state && !state->accessBlocked()) state->runIpTest();
      },
      Qt::QueuedConnection);
}

// The banner is told first, and only of values that differ. The comparison needs the state's old
// props, and the last line both replaces those and moves the new ones away, so it has to stay
// last.
void NetworkTestPage::setProps(NetworkTestPageProps props) {
  if (props.apiBaseUrl != _state->props().apiBaseUrl) _banner->setBaseUrl(props.apiBaseUrl);
  if (props.languageCode != _state->props().languageCode) _banner->setLanguage(props.languageCode);
  _state->setProps(std::move(props));
}

void NetworkTestPage::setTheme(const HalvynTheme& theme) {
  // A theme counts as new when its brightness or its primary colour differs; otherwise the page
  // keeps what it has and skips the restyling.
  if (theme.brightness == _theme.brightness && theme.colors.primary == _theme.colors.primary) {
    return;
  }
  _theme = theme;
  _ipCard->setTheme(theme);
  _checkCard->setTheme(theme);
  _banner->setTheme(theme);
  _styleControls();
  for (auto* card : {_dns, _http, _route}) card->setTheme(theme);
  _accessKind = SubscriptionAccessKind::unknown;  // redrawn in the new colours
  // The banner got its colours when it was made. With it gone, _render makes another in the new
  // theme if access is still limited.
  if (_accessBanner) {
    delete _accessBanner;
    _accessBanner = nullptr;
  }
  _render();
}

// Writes the state and the props into the widgets. It runs at construction, on each change of the
// state and after a new theme, so each step has to bear being repeated.
void NetworkTestPage::_render() {
  const NetworkTestPageProps& props = _state->props();
  const std::string& language = props.languageCode;
  const auto say = [&language](const char* key, const TranslationArgs& args = {}) {
    return qs(t(language, key, args));
  };

  // The access banner for an exhausted quota or an expired plan.
  const SubscriptionAccessKind kind = props.subscriptionAccess.kind;
  const bool showAccess =
      kind == SubscriptionAccessKind::quotaExceeded || kind == SubscriptionAccessKind::expired;
  if (!showAccess && _accessBanner) {
    delete _accessBanner;
    _accessBanner = nullptr;
  }
  // The banner stays as long as the kind does, and a change from quotaExceeded to expired replaces
  // it. Deleting a null pointer does nothing, which covers the first time. The 20 px gap below is
  // a margin of the box, so it goes away with the banner.
  if (showAccess && (!_accessBanner || kind != _accessKind)) {
    delete _accessBanner;
    auto* box = new QWidget();
    auto* boxColumn = new QVBoxLayout(box);
    boxColumn->setContentsMargins(0, 0, 0, 20);
    boxColumn->addWidget(new SubscriptionAccessBanner(
        {language, props.subscriptionAccess, props.onOpenPackages}, _theme, box));
    _accessBanner = box;
    _accessHolder->addWidget(box);
  }
  // Remembered for the comparison above in the next call.
  _accessKind = kind;

  // Exit IP.
  _ipTitle->setText(say("Current exit IP"));
  styleTextLabel(_ipTitle, _theme.colors.onSurface, 16, kWeightBold);
  _queryAgain->setText(_state->ipTesting() ? say("Querying...") : say("Query again"));
  _queryAgainSpinner->setColor(_theme.colors.primary);
  _queryAgainSpinner->setIdleIcon(
      QIcon(iconPixmap(QStringLiteral("refresh"), _theme.colors.primary, 18, this)));
  _queryAgainSpinner->setSpinning(_state->ipTesting());
  _queryAgain->setEnabled(!_state->ipTesting());
  _renderIpResults();

  // Checks.
  _checkTitle->setText(say("Network diagnostics"));
  styleTextLabel(_checkTitle, _theme.colors.onSurface, 16, kWeightBold);
  _urlLabel->setText(say("HTTP / HTTPS target URL"));
  styleTextLabel(_urlLabel, mutedText(_theme), 12, 400);
  const auto& error = _state->urlError();
  // The state holds the URL error as a translation key, so it is put into words here and follows a
  // change of language. Without an error the label is hidden and takes no room.
  _urlError->setVisible(error.has_value());
  _urlError->setText(error ? qs(t(language, *error)) : QString());
  styleTextLabel(_urlError, _theme.colors.error, 12, 400);
  _check->setText(_state->checking() ? say("Checking...") : say("Check"));
  _check->setIcon(QIcon(iconPixmap(QStringLiteral("test"), _theme.colors.onPrimary, 18, this)));
  _check->setEnabled(!_state->checking());
  // The results are fetched by the names "dns", "http" and "route". The title of the second card
  // follows the proxy mode: in tunnel mode it names no port, otherwise the mixed port fills
  // {port}, so 8080 reads "port: 8080".
  _dns->setValues(say("1. DNS lookup"), _state->resultFor("dns"), language);
  _http->setValues(
      props.mode == ProxyMode::tunnel
          ? say("2. HTTP (via TUN)")
          : say("2. HTTP (via proxy, port: {port})", {{"port", std::to_string(props.mixedPort)}}),
      _state->resultFor("http"), language);
  _route->setValues(say("3. Route table"), _state->resultFor("route"), language);
}

// Empties the list and makes it anew from the state's results: one row for each, or a single box
// when there are none.
void NetworkTestPage::_renderIpResults() {
  // takeAt hands over the layout item, which has to be deleted here. The stretch at the end has an
  // item but no widget, hence the check.
  while (QLayoutItem* item = _ipRows->takeAt(0)) {
    // The old widgets live on until the event loop deletes them, so for a moment old and new rows
    // with the same object names are both children of the list.
    if (QWidget* widget = item->widget()) widget->deleteLater();
    delete item;
  }
  const auto& results = _state->ipResults();
  const std::string& language = _state->props().languageCode;
  // Made inside the list, not as windows of their own: until the list lays them out they are
  // small and hidden, never a window's default 640 px wide.
  QWidget* list = _ipRows->parentWidget();
  // The spinner shows only while there is no result at all; once the first one is in, the rows
  // take its place even if other queries are still running.
  if (results.empty()) {
    auto* box = new QWidget(list);
    box->setFixedHeight(144);
    auto* center = new QVBoxLayout(box);
    if (_state->ipTesting()) {
      auto* spinner = new SpinnerRing(_theme.colors.primary, 28, 2.5, box);
      spinner->setObjectName(QStringLiteral("ip-test-loading"));
      spinner->setSpinning(true);
      center->addWidget(spinner, 0, Qt::AlignCenter);
    } else {
      auto* none = makeTextLabel(qs(t(language, "No IP results")), mutedText(_theme), 13, 400, box);
      none->setObjectName(QStringLiteral("ip-test-empty"));
      center->addWidget(none, 0, Qt::AlignCenter);
    }
    _ipRows->addWidget(box);
    return;
  }
  int index = 0;
  for (const auto& result : results) {
    // A divider goes before each row but the first, so three results get two. Its 25 px are the 1
    // px line with 12 px above and below.
    if (index > 0) {
      auto* divider = new QWidget(list);
      divider->setFixedHeight(25);
      auto* line = new QVBoxLayout(divider);
      line->setContentsMargins(0, 12, 0, 12);
      auto* rule = new QWidget(divider);
      rule->setFixedHeight(1);
      rule->setStyleSheet(QStringLiteral("background: %1;").arg(cssColor(faintOutline(_theme))));
      line->addWidget(rule);
      _ipRows->addWidget(divider);
    }
    _ipRows->addWidget(exitIpRow(result, language, _theme, index, list));
    ++index;
  }
  // Takes the spare height when the body is stretched beside a taller card, which keeps the rows
  // together at the top.
  _ipRows->addStretch(1);
}

}  // namespace halvyn
