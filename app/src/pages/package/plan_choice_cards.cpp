/*
 * Lays out plans as cards in a grid of one to three columns and keeps one of them highlighted.
 * Cards do not decide their own highlight: they report hover and focus to the grid through
 * callbacks, the grid picks an index and tells each card whether it is the one. The card then
 * animates a value from 0 to 1, from which it paints its frame and the grid paints the shadow
 * beneath it. The grid rebuilds its cards when the language, the plans or the current plan change,
 * and a click on a card's button comes back through the grid's stored handler.
 */
#include "pages/package/plan_choice_cards.h"

#include <QApplication>
#include <QCursor>
#include <QEnterEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QTransform>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "components/accessible_roles.h"
#include "components/blurred_backdrop.h"
#include "components/component_style.h"
#include "components/texts/plan_shop_texts.h"
#include "l10n/translations.h"
#include "models/json_readers.h"

namespace halvyn {

namespace {

QString cardText(const std::string& language, const char* key) {
  return QString::fromStdString(t(language, key));
}

// Trims and lower-cases, so that " Pro " and "pro" compare equal; an absent name becomes an empty
// string. The characters are taken as unsigned char because tolower is undefined for negative
// values, which bytes above 127 would be where char is signed.
std::string normalizedPlanName(const std::optional<std::string>& text) {
  std::string value = text ? trimText(*text) : std::string();
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return value;
}

QColor accentOf(PlanRecommendationStyle style, const HalvynTheme& theme) {
  switch (style) {
    case PlanRecommendationStyle::bestSeller:
      return QColor::fromRgba(kStateRed);
    case PlanRecommendationStyle::bestValue:
      return QColor::fromRgba(kStateAmber);
    case PlanRecommendationStyle::mostPopular:
      break;
  }
  return theme.colors.primary;
}

QWidget* cardDivider(const HalvynTheme& theme, QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFixedHeight(1);
  line->setStyleSheet(QString("background: %1; border: none;").arg(cssColor(theme.colors.outline)));
  return line;
}

// The recommendation badge: solid for best sellers, light for the other styles.
QWidget* recommendationHeader(const std::string& language, PlanRecommendationStyle style,
                              const QColor& accent, const HalvynTheme& theme, QWidget* parent) {
  const char* label = style == PlanRecommendationStyle::bestSeller  ? "Best seller"
                      : style == PlanRecommendationStyle::bestValue ? "Best value"
                                                                    : "Most popular";
  const char* icon = style == PlanRecommendationStyle::bestSeller  ? "flame"
                     : style == PlanRecommendationStyle::bestValue ? "sparkle"
                                                                   : "group";
  const bool solid = style == PlanRecommendationStyle::bestSeller;
  const bool dark = isDark(theme);
  auto* badge = new QFrame(parent);
  badge->setObjectName("plan-recommendation");
  badge->setMaximumWidth(230);
  const QColor fill = solid ? accent : withOpacity(accent, dark ? 0.20 : 0.10);
  const QColor border = solid ? accent : withOpacity(accent, 0.34);
  badge->setStyleSheet(QString("#plan-recommendation { background: %1; border: 1px solid %2; "
                               "border-radius: 6px; }")
                           .arg(cssColor(fill), cssColor(border)));
  auto* row = new QHBoxLayout(badge);
  row->setContentsMargins(8, 3, 8, 3);
  row->setSpacing(5);
  // The light badge's accent ink is taken towards readable on its tint, over either card surface
  // (plain or highlighted) it may sit on.
  const QColor surface = theme.colors.surface;
  // The same 4 % tint that a fully highlighted card paints as its surface; the two have to change
  // together or the ink is checked against the wrong background.
  const QColor highlighted = over(withOpacity(theme.colors.primary, 0.04), surface);
  const QColor ink = solid
                         ? QColor(Qt::white)
                         : readableOn(accent, {over(fill, surface), over(fill, highlighted)}, dark);
  auto* glyph = makePlainLabel(badge);
  glyph->setPixmap(iconPixmap(icon, ink, 15, parent));
  hideFromAccessibility(glyph);
  row->addWidget(glyph);
  // The label gives way first where the card is narrow: it ends in an ellipsis.
  auto* name = new ElidedLabel(cardText(language, label), ink, 11, kWeightHeaviest, badge);
  name->setObjectName("plan-recommendation-label");
  row->addWidget(name, 1);
  row->addWidget(makeTextLabel(cardText(language, "Recommended"),
                               solid ? withOpacity(Qt::white, 0.82) : mutedText(theme), 10,
                               kWeightBold, badge));
  return badge;
}

// The rotated "subscribed" stamp over the card's corner; the pointer passes through it.
class SubscribedStamp final : public QWidget {
 public:
  SubscribedStamp(std::string language, const HalvynTheme& theme, QWidget* parent)
      : QWidget(parent), _text(cardText(language, "Subscribed stamp")), _dark(isDark(theme)) {
    setObjectName("plan-subscribed-stamp");
    // Its word reads on its tint over either card surface (plain or highlighted).
    const QColor green = _green();
    const QColor fill = _fill();
    const QColor surface = theme.colors.surface;
    const QColor lit = over(withOpacity(theme.colors.primary, 0.04), surface);
    _ink = readableOn(green, {over(fill, surface), over(fill, lit)}, _dark);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // The font has to be set before the box is measured below, since _box() takes the text's width
    // from font().
    QFont font = componentFont(this, 21, kWeightHeaviest);
    setFont(font);
    // Exactly the turned box (and its border), so that where it lies tells what it covers.
    const QRectF turned = QTransform().rotateRadians(kTurn).mapRect(_box());
    // The 4 extra pixels leave 2 on each side, enough for the 2.2 wide pen, which reaches 1.1
    // beyond the box.
    resize(static_cast<int>(std::ceil(turned.width())) + 4,
           static_cast<int>(std::ceil(turned.height())) + 4);
  }

  // The width before the turn, which the card needs to keep the box's centre at a fixed distance
  // from its right edge.
  qreal boxWidth() const { return _box().width(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor green = _green();
    // The origin moves to the widget's middle before the rotation, so the box, itself centred on
    // the origin, turns about its own centre. QPainter takes degrees, and -0.18 radians is about
    // -10.3, a turn to the left.
    painter.translate(width() / 2.0, height() / 2.0);
    painter.rotate(kTurn * 180.0 / 3.14159265358979);
    const QRectF box = _box();
    painter.setPen(QPen(withOpacity(green, 0.72), 2.2));
    painter.setBrush(_fill());
    painter.drawRoundedRect(box, 7, 7);
    painter.setPen(_ink);
    painter.setFont(font());
    painter.drawText(box, Qt::AlignCenter, _text);
  }

 private:
  QColor _green() const { return QColor::fromRgba(_dark ? 0xFF34D399 : kStateGreen); }
  QColor _fill() const { return withOpacity(_green(), _dark ? 0.10 : 0.08); }

  static constexpr double kTurn = -0.18;  // radians

  // The stamp's box before it is turned, centred on the origin.
  QRectF _box() const {
    const qreal text = QFontMetricsF(font()).horizontalAdvance(_text);
    // Padding of 10 on each side of the text and a fixed height of 32: a text 100 wide gives a box
    // from -60 to 60 across and from -16 to 16 down.
    return {-text / 2.0 - 10, -16, text + 20, 32};
  }

  QString _text;
  bool _dark;
  QColor _ink;
};

}  // namespace

PlanChoiceCard::PlanChoiceCard(PlanChoiceCardProps props, const HalvynTheme& theme, QWidget* parent)
    : QFrame(parent),
      _props(std::move(props)),
      _theme(theme),
      _highlight(
          this, 160, QEasingCurve::OutCubic, [this] { _showHighlight(); },
          _props.highlighted ? 1 : 0) {
  const PlanInfo& plan = _props.plan;
  const std::string& language = _props.languageCode;
  setObjectName(QString::fromStdString("plan-card-" + plan.id));
  setMinimumHeight(346);
  // The plan counts as subscribed by its name, not its id, because the current plan is known here
  // only by name.
  _subscribed = normalizedPlanName(_props.currentPlanName) == normalizedPlanName(plan.name);
  const QColor accent = accentOf(plan.recommendationStyle, theme);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(0);
  auto* header = new QHBoxLayout();
  header->setSpacing(12);
  const std::string title =
      trimText(plan.name).empty() ? planTierName(language, _props.index) : trimText(plan.name);
  // One line, cut with an ellipsis: a long name from the server does not widen the card.
  auto* name = new ElidedLabel(QString::fromStdString(title), theme.colors.onSurface, 18,
                               kWeightHeaviest, this);
  name->setObjectName("plan-card-title");
  header->addWidget(name, 1);
  if (plan.isRecommended) {
    header->addWidget(
        recommendationHeader(language, plan.recommendationStyle, accent, theme, this));
  }
  auto* headerBox = new QWidget(this);
  headerBox->setLayout(header);
  header->setContentsMargins(0, 0, 0, 0);
  // A fixed height keeps the price and the rows below it at the same place whether or not the
  // header carries a badge.
  headerBox->setFixedHeight(30);
  column->addWidget(headerBox);
  column->addSpacing(18);

  auto* priceRow = new QHBoxLayout();
  priceRow->setSpacing(6);
  auto* price = makeTextLabel(QString::fromStdString(formatPlanPrice(plan.price, plan.currency)),
                              theme.colors.onSurface, 32, kWeightHeaviest, this);
  price->setObjectName("plan-card-price");
  _price = price;
  // The layout can move or resize the price and the period without resizing the card, so both are
  // watched and the stamp is placed again when they change.
  price->installEventFilter(this);
  priceRow->addWidget(price, 0, Qt::AlignBottom);
  auto* period =
      makeTextLabel(QString::fromStdString(planBillingPeriodLabel(language, plan.durationDays)),
                    mutedText(theme), 13, 600, this);
  period->setObjectName("plan-card-period");
  _period = period;
  period->installEventFilter(this);
  priceRow->addWidget(period, 0, Qt::AlignBottom);
  priceRow->addStretch(1);
  column->addLayout(priceRow);
  column->addSpacing(18);
  column->addWidget(cardDivider(theme, this));
  column->addSpacing(12);
  const QString traffic = plan.unlimitedTraffic ? cardText(language, "Unlimited traffic")
                                                : QString::fromStdString(plan.trafficLabel);
  _traffic = makeTextLabel(traffic, theme.colors.onSurface, 18, kWeightHeaviest, this);
  _traffic->setObjectName("plan-card-traffic");
  column->addWidget(_traffic);
  column->addSpacing(12);
  column->addWidget(cardDivider(theme, this));
  column->addSpacing(8);
  for (const std::string& line : planBenefits(language, plan)) {
    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    auto* check = makePlainLabel(this);
    check->setPixmap(iconPixmap("check", QColor::fromRgba(kStateGreen), 16, this));
    row->addWidget(check, 0, Qt::AlignTop);
    auto* text = makeTextLabel(QString::fromStdString(line), theme.colors.onSurface, 13, 500, this);
    // Plain text keeps a benefit line that contains markup from being rendered as rich text.
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    row->addWidget(text, 1);
    column->addLayout(row);
    column->addSpacing(9);
  }
  // The stretch takes up the spare height, so the button sits at the bottom even when a neighbour
  // with more benefits makes the row taller.
  column->addStretch(1);
  column->addSpacing(13);
  _button =
      new QPushButton(cardText(language, _subscribed ? "Purchase again" : "Choose package"), this);
  _button->setObjectName(QString::fromStdString("plan-purchase-" + plan.id));
  _button->setMinimumHeight(42);
  _button->setCursor(Qt::PointingHandCursor);
  _button->installEventFilter(this);
  connect(_button, &QPushButton::clicked, this, [this] {
    if (_props.onChoose) _props.onChoose();
  });
  column->addWidget(_button);
  if (_subscribed) {
    auto* stamp = new SubscribedStamp(language, theme, this);
    _stampBoxWidth = stamp->boxWidth();
    // Set before _placeStamp(), which does nothing while there is no stamp.
    _stamp = stamp;
    _stamp->raise();
    _placeStamp();
  }
  // Needs the button and the price label to exist already, as it styles both.
  _styleButton();
}

// The grid calls this on its cards after each hover or focus change, so an unchanged state returns
// early and leaves a running animation alone. The button and the price switch colours at once,
// while the frame and the shadow ease over; a card that is not visible jumps straight to the end
// value.
void PlanChoiceCard::setHighlighted(bool highlighted) {
  if (_props.highlighted == highlighted) return;
  _props.highlighted = highlighted;
  _styleButton();
  if (isVisible()) {
    _highlight.moveTo(highlighted ? 1 : 0);
  } else {
    _highlight.jumpTo(highlighted ? 1 : 0);
  }
  _showHighlight();
}

void PlanChoiceCard::_showHighlight() {
  update();
  // The shadow lies on the grid, under the card and past its edges.
  if (QWidget* grid = parentWidget()) {
    const int reach = PlanChoices::shadowReach();
    // The area repainted on the grid has to cover the whole shadow, or parts of an earlier
    // strength would stay behind while it fades.
    grid->update(geometry().adjusted(-reach, -reach, reach, reach));
  }
}

QColor PlanChoiceCard::borderColor() const {
  return lerpColor(_theme.colors.outline, _theme.colors.primary, _highlight.value());
}

void PlanChoiceCard::_styleButton() {
  const QColor primary = _theme.colors.primary;
  const bool on = _props.highlighted;
  // The plain button's label in the accent on the accent's tint read at 3.3:1 on the dark theme.
  const QColor tint = over(withOpacity(primary, 0.14), _theme.colors.surface);
  _button->setStyleSheet(
      QString("QPushButton { background: %1; color: %2; border: none; border-radius: 10px; "
              "font-weight: 800; font-size: 14px; }")
          .arg(cssColor(on ? primary : tint),
               cssColor(on ? _theme.colors.onPrimary : readableOn(primary, tint, isDark(_theme)))));
  // Size and weight repeat the constructor's values, so only the colour changes with the
  // highlight.
  if (auto* price = findChild<QLabel*>("plan-card-price")) {
    styleTextLabel(price, on ? primary : _theme.colors.onSurface, 32, kWeightHeaviest);
  }
}

void PlanChoiceCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Inset by one pixel so that the border's antialiased edge is not cut off at the widget's
  // bounds.
  const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
  const QColor primary = _theme.colors.primary;
  const double on = _highlight.value();
  // Between the plain frame (outline, surface) and the highlighted one (primary, a 4 % primary
  // tint); the shadow is the grid's.
  paintBox(painter, box, 16, over(withOpacity(primary, 0.04 * on), _theme.colors.surface),
           borderColor());
}

void PlanChoiceCard::enterEvent(QEnterEvent* event) {
  // Only reported, not applied: the grid weighs hover against focus and then calls
  // setHighlighted() on its cards.
  if (_props.onHoverChanged) _props.onHoverChanged(true);
  QFrame::enterEvent(event);
}

void PlanChoiceCard::leaveEvent(QEvent* event) {
  if (_props.onHoverChanged) _props.onHoverChanged(false);
  QFrame::leaveEvent(event);
}

// Watches without consuming: the events go on to the base class, so the labels and the button
// still handle them as usual.
bool PlanChoiceCard::eventFilter(QObject* watched, QEvent* event) {
  if ((watched == _price || watched == _period) &&
      (event->type() == QEvent::Move || event->type() == QEvent::Resize)) {
    _placeStamp();
  }
  if (watched == _button && _props.onFocusChanged) {
    if (event->type() == QEvent::FocusIn) _props.onFocusChanged(true);
    if (event->type() == QEvent::FocusOut) _props.onFocusChanged(false);
  }
  return QFrame::eventFilter(watched, event);
}

void PlanChoiceCard::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  _placeStamp();
}

void PlanChoiceCard::_placeStamp() {
  if (!_stamp) return;
  // Placed by the centre of its box before the turn: 14 from the right, and 14 from the top over
  // the card's corner. A card whose header carries the recommendation badge there has the stamp
  // at the free end of the price row instead, or of the traffic line when the price is too wide.
  const int left =
      static_cast<int>(std::lround(width() - 14 - _stampBoxWidth / 2.0 - _stamp->width() / 2.0));
  // 16 is half the box's height of 32, so the unturned box starts 14 below the card's top. Across,
  // a card 300 wide with a box of 120 and a turned widget of 128 has its centre at 300 - 14 - 60 =
  // 226 and its left edge at 226 - 64 = 162.
  int centreY = 14 + 16;
  if (_props.plan.isRecommended && _price && _period && _traffic) {
    // A label may be laid out wider than its text, so the text is taken to end at the smaller of
    // the actual and the preferred width.
    const auto textEnd = [](const QWidget* label) {
      return label->x() + std::min(label->width(), label->sizeHint().width());
    };
    // The price row is used only if at least 8 pixels stay between the period's text and the
    // stamp.
    const bool priceRowFree = textEnd(_period) + 8 <= left;
    centreY = (priceRowFree ? _price : _traffic)->geometry().center().y();
  }
  // A long word makes the turned stamp taller: a box 160 wide gives a widget 65 high, which around
  // a centre of 30 would start at -2, so the top is held at 0.
  _stamp->move(left, std::max(0, centreY - _stamp->height() / 2));
}

PlanChoices::PlanChoices(const HalvynTheme& theme, QWidget* parent)
    : QWidget(parent), _theme(theme) {
  setObjectName("plan-choices");
  _grid = new QGridLayout(this);
  _grid->setContentsMargins(0, 0, 0, 0);
}

void PlanChoices::setProps(std::string languageCode, std::vector<PlanInfo> plans,
                           std::optional<std::string> currentPlanName,
                           std::function<void(PlanInfo)> onChoosePlan) {
  // The handler is replaced even when nothing else changed. The cards reach it through this
  // member, so they need no rebuild to use the new one.
  _onChoose = std::move(onChoosePlan);
  if (languageCode == _language && plans == _plans && currentPlanName == _current &&
      !_cards.empty()) {
    return;
  }
  _language = std::move(languageCode);
  _plans = std::move(plans);
  _current = std::move(currentPlanName);
  _build();
}

void PlanChoices::_build() {
  // Old cards are hidden at once but deleted later from the event loop, because a rebuild may be
  // set off by a click whose handler is still running inside one of them.
  for (PlanChoiceCard* card : _cards) {
    _grid->removeWidget(card);
    card->hide();
    card->deleteLater();
  }
  _cards.clear();
  for (int i = 0; i < static_cast<int>(_plans.size()); ++i) {
    PlanChoiceCardProps props;
    props.languageCode = _language;
    props.plan = _plans[static_cast<std::size_t>(i)];
    props.index = i;
    props.currentPlanName = _current;
    // A leaving card clears the hover only if it is still the hovered one. If card 2 reports its
    // enter before card 1 reports its leave, the late leave does not wipe out card 2. The focus
    // callback below follows the same rule.
    props.onHoverChanged = [this, i](bool on) {
      if (on) {
        _hovered = i;
      } else if (_hovered == i) {
        _hovered.reset();
      }
      _highlight();
    };
    props.onFocusChanged = [this, i](bool on) {
      if (on) {
        _focused = i;
      } else if (_focused == i) {
        _focused.reset();
      }
      _highlight();
    };
    props.onChoose = [this, i] {
      if (_onChoose && i < static_cast<int>(_plans.size())) {
        _onChoose(_plans[static_cast<std::size_t>(i)]);
      }
    };
    _cards.push_back(new PlanChoiceCard(std::move(props), _theme, this));
  }
  // No layout has zero columns, so this keeps _place() from returning early and the new cards get
  // their cells even when the column count stays the same.
  _columns = 0;
  _place();
  _highlight();
}

// The pointer wins over the keyboard focus, and the focus over the default plan. With the focus on
// card 0 and the pointer on card 2 the result is 2; once the pointer leaves, it is 0 again.
int PlanChoices::highlightedIndex() const {
  if (_hovered) return *_hovered;
  if (_focused) return *_focused;
  return defaultPlanIndex(_plans);
}

void PlanChoices::_highlight() {
  const int chosen = highlightedIndex();
  for (int i = 0; i < static_cast<int>(_cards.size()); ++i) {
    _cards[static_cast<std::size_t>(i)]->setHighlighted(i == chosen);
  }
}

// The scroll area is looked up on show rather than in the constructor, since the widget may be
// placed into it, or into another one, later on. An unchanged scroll bar returns early so that it
// is not connected twice; a changed one is disconnected first.
void PlanChoices::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  QScrollArea* area = nullptr;
  for (QWidget* up = parentWidget(); up && !area; up = up->parentWidget()) {
    area = qobject_cast<QScrollArea*>(up);
  }
  QScrollBar* bar = area ? area->verticalScrollBar() : nullptr;
  if (bar == _scrollBar) return;
  if (_scrollBar) disconnect(_scrollBar, nullptr, this, nullptr);
  _scrollBar = bar;
  if (!bar) return;
  // Once the page has moved: Qt tells no card that the pointer came or went.
  connect(bar, &QScrollBar::valueChanged, this, [this] {
    QMetaObject::invokeMethod(
        this, [this] { _followPointer(); }, Qt::QueuedConnection);
  });
}

// Works out the hovered card from the pointer's position. widgetAt() returns the innermost widget,
// often a label or the button, so a card also matches when it is an ancestor of that widget. Away
// from the cards, the hover is cleared and the focus or the default decides.
void PlanChoices::_followPointer() {
  QWidget* under = QApplication::widgetAt(QCursor::pos());
  std::optional<int> hovered;
  for (int i = 0; i < static_cast<int>(_cards.size()); ++i) {
    PlanChoiceCard* card = _cards[static_cast<std::size_t>(i)];
    if (under && (under == card || card->isAncestorOf(under))) hovered = i;
  }
  if (hovered == _hovered) return;
  _hovered = hovered;
  _highlight();
}

namespace {

// The highlighted shadow: the card's box drawn 20 smaller on every side (its spread), 16 lower,
// and blurred with a radius of 40 (a Gaussian of sigma 0.57735 × 40 + 0.5).
constexpr double kShadowSigma = 40 * 0.57735 + 0.5;
// Negative because the shadow's box is smaller than the card; paintEvent() negates it to move each
// edge inwards by 20.
constexpr int kShadowSpread = -20;
constexpr int kShadowDown = 16;

}  // namespace

int PlanChoices::shadowReach() {
  return static_cast<int>(std::ceil(3 * kShadowSigma)) + kShadowSpread + kShadowDown;
}

// A parent paints before its children, so the shadows drawn here end up beneath the cards.
void PlanChoices::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const int margin = static_cast<int>(std::ceil(3 * kShadowSigma));
  for (const PlanChoiceCard* card : _cards) {
    if (!card->isVisible() || card->highlight() <= 0) continue;
    const QSize size = card->size() + QSize(2 * margin, 2 * margin);
    // One blurred image is kept and drawn again while the size and the pixel ratio match, since
    // blurring on every animation frame would be costly. A card of 300 by 400 needs 442 by 542
    // with the margins of 71, or 884 by 1084 pixels at a ratio of 2.
    if (_shadow.size() != size * devicePixelRatioF()) {
      QImage shape(size * devicePixelRatioF(), QImage::Format_ARGB32_Premultiplied);
      shape.setDevicePixelRatio(devicePixelRatioF());
      shape.fill(Qt::transparent);
      QPainter draw(&shape);
      draw.fillRect(QRect(QPoint(margin, margin + kShadowDown), card->size())
                        .adjusted(-kShadowSpread, -kShadowSpread, kShadowSpread, kShadowSpread),
                    withOpacity(_theme.colors.primary, 0.6));
      // The painter has to finish with the image before it is read for the blur.
      draw.end();
      // The blur counts in device pixels, so sigma grows with the pixel ratio; the ratio is then
      // set on the result so that it is drawn at its logical size.
      _shadow = blurredImage(shape, kShadowSigma * devicePixelRatioF());
      _shadow.setDevicePixelRatio(devicePixelRatioF());
    }
    // The cached image holds the shadow at full strength, and the card's animated value fades it
    // without another blur.
    painter.setOpacity(card->highlight());
    painter.drawImage(card->pos() - QPoint(margin, margin), _shadow);
  }
}

void PlanChoices::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _place();
}

// Runs on every resize but only rearranges when the width crosses a column threshold. Cards fill
// the rows from the left: with three columns, card 4 goes to row 1, column 1.
void PlanChoices::_place() {
  const int w = width();
  const int columns = w >= kThreeColumns ? 3 : w >= kTwoColumns ? 2 : 1;
  if (columns == _columns) return;
  _columns = columns;
  for (PlanChoiceCard* card : _cards) _grid->removeWidget(card);
  _grid->setHorizontalSpacing(18);
  _grid->setVerticalSpacing(columns == 1 ? 14 : 18);
  for (int i = 0; i < static_cast<int>(_cards.size()); ++i) {
    _grid->addWidget(_cards[static_cast<std::size_t>(i)], i / columns, i % columns);
  }
  // All three columns are set each time because the grid remembers stretches: after going from
  // three columns to two, the empty third one would otherwise still claim a share of the width.
  for (int c = 0; c < 3; ++c) _grid->setColumnStretch(c, c < columns ? 1 : 0);
}

}  // namespace halvyn
