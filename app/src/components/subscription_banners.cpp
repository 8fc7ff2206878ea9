/*
 * Builds the two plan banners and turns each between a stacked layout and a single row as its
 * width changes. Texts, icons and colours are set once in the constructors from the props and the
 * theme, and neither class has a setter, so new data or a new theme needs a new banner. Both start
 * stacked, and the first resize that is wide enough turns them. Clicks go out through the
 * callbacks kept in the stored props; the banners do not hide themselves afterwards.
 */
#include "components/subscription_banners.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPainter>

#include "components/component_style.h"
#include "components/flow_layout.h"
#include "components/mono_buttons.h"
#include "components/texts/subscription_texts.h"
#include "theme/halvyn_icons.h"

namespace halvyn {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

QPushButton* filledButton(const QString& icon, const QString& label, const HalvynTheme& theme,
                          QWidget* parent) {
  auto* button = new QPushButton(label, parent);
  styleFilledButton(button, theme);
  button->setIcon(tintedIcon(icon, theme.colors.onPrimary));
  button->setIconSize(QSize(18, 18));
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

}  // namespace

// When access is not blocked this leaves an empty 0 x 0 widget: the layout, the labels and the
// button stay null, so check `shown()` before using the getters. The access state is tested here
// only, which is why the event handlers test `_layout` or `_shown` instead.
SubscriptionAccessBanner::SubscriptionAccessBanner(SubscriptionAccessBannerProps props,
                                                   const HalvynTheme& theme, QWidget* parent)
    : QWidget(parent), _props(std::move(props)), _theme(theme) {
  setObjectName(QStringLiteral("subscription-access-banner"));
  _shown = _props.access.isBlocked();
  if (!_shown) {
    setFixedSize(0, 0);
    return;
  }
  // Refers to the member because `props` has been moved from and must not be read any more.
  const std::string& language = _props.languageCode;
  const QColor accent = accentColor();

  _layout = new QBoxLayout(QBoxLayout::TopToBottom, this);
  _layout->setContentsMargins(16, 16, 16, 16);
  _layout->setSpacing(14);

  auto* message = new QWidget(this);
  auto* messageRow = new QHBoxLayout(message);
  messageRow->setContentsMargins(0, 0, 0, 0);
  messageRow->setSpacing(12);
  auto* icon = makePlainLabel(message);
  icon->setPixmap(iconPixmap(QStringLiteral("warning"), accent, 22, this));
  icon->setStyleSheet(QStringLiteral("background: transparent;"));
  messageRow->addWidget(icon, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(4);
  _title = makeTextLabel(qs(subscriptionAccessTitle(language, _props.access)), accent, 15,
                         kWeightHeaviest, message);
  _title->setObjectName(QStringLiteral("subscription-access-title"));
  _title->setWordWrap(true);
  texts->addWidget(_title);
  const std::string detail = subscriptionAccessDetail(language, _props.access);
  // Without a detail text no label is made, so `detailLabel()` can be null on a shown banner too.
  if (!detail.empty()) {
    _detail = makeTextLabel(qs(detail), mutedText(theme), 13, 400, message);
    _detail->setObjectName(QStringLiteral("subscription-access-detail"));
    _detail->setWordWrap(true);
    texts->addWidget(_detail);
  }
  messageRow->addLayout(texts, 1);
  // The stretch hands the spare room to the message, so in a row the button is pushed to the end.
  _layout->addWidget(message, 1);

  _button =
      filledButton(_props.access.hasQueuedPlan() ? QStringLiteral("clock") : QStringLiteral("bag"),
                   qs(subscriptionActionLabel(language, _props.access)), theme, this);
  _button->setObjectName(QStringLiteral("subscription-access-purchase"));
  connect(_button, &QPushButton::clicked, this, [this] {
    if (_props.onAction) _props.onAction();
  });
  _layout->addWidget(_button);
}

QColor SubscriptionAccessBanner::accentColor() const {
  return QColor::fromRgba(isDark(_theme) ? 0xFFFF8C86 : 0xFFB42318);
}

// The layout's direction is the only record of the arrangement; a banner without a layout counts
// as not in a row.
bool SubscriptionAccessBanner::inRow() const {
  return _layout && _layout->direction() == QBoxLayout::LeftToRight;
}

void SubscriptionAccessBanner::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (!_layout) return;
  // 32 is the sum of the layout's left and right margins, so `kRowWidth` applies to the inside: a
  // width of 711 leaves 679 and stays stacked, 712 leaves 680 and becomes a row.
  const bool row = width() - 32 >= kRowWidth;
  if (row == inRow()) return;
  // Wide: the message takes the row and the button stands at its end; narrow: the button goes
  // under the message, as wide as the banner.
  _layout->setDirection(row ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
  _layout->setSpacing(row ? 16 : 14);
  // In a row the button is centred against the message at its own size. The empty alignment clears
  // that again, so that the stacked button fills its cell.
  _layout->setAlignment(_button, row ? Qt::AlignVCenter : Qt::Alignment());
  _button->setSizePolicy(row ? QSizePolicy::Fixed : QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void SubscriptionAccessBanner::paintEvent(QPaintEvent*) {
  if (!_shown) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  paintBox(painter, QRectF(rect()), 10,
           withOpacity(QColor::fromRgba(kStateRed), isDark(_theme) ? 0.14 : 0.07),
           withOpacity(accentColor(), 0.55));
}

// The theme is used for styling here and not kept, as this banner paints nothing itself.
QueuedSubscriptionNoticeBanner::QueuedSubscriptionNoticeBanner(
    QueuedSubscriptionNoticeBannerProps props, const HalvynTheme& theme, QWidget* parent)
    : QWidget(parent), _props(std::move(props)) {
  setObjectName(QStringLiteral("queued-plan-notice"));
  const std::string& language = _props.languageCode;
  _layout = new QBoxLayout(QBoxLayout::TopToBottom, this);
  _layout->setContentsMargins(0, 8, 0, 8);
  _layout->setSpacing(8);
  _notice =
      makeTextLabel(qs(queuedSubscriptionNotice(language, _props.access, _props.trafficWarning)),
                    mutedText(theme), 12, 400, this);
  _notice->setWordWrap(true);
  _layout->addWidget(_notice, 1);

  // The actions wrap, 8 apart, where a narrow banner or a long label leaves no room for both.
  auto* actions = new QWidget(this);
  actions->setObjectName(QStringLiteral("queued-plan-notice-actions"));
  auto* row = new FlowLayout(actions, 8, 8);
  // Whether the button exists is decided once, here; a missing `onAction` leaves the close button
  // alone in the flow.
  if (_props.onAction) {
    auto* open = filledButton(QStringLiteral("clock"),
                              qs(subscriptionActionLabel(language, _props.access)), theme, actions);
    open->setObjectName(QStringLiteral("queued-plan-notice-open"));
    connect(open, &QPushButton::clicked, this, [this] {
      if (_props.onAction) _props.onAction();
    });
    row->addWidget(open);
  }
  auto* close = new QPushButton(qs(closeQueuedSubscriptionNoticeLabel(language)), actions);
  close->setObjectName(QStringLiteral("dismiss-queued-plan-notice"));
  styleTextButton(close, theme);
  close->setIcon(tintedIcon(QStringLiteral("close"), theme.colors.primary));
  close->setIconSize(QSize(18, 18));
  close->setCursor(Qt::PointingHandCursor);
  connect(close, &QPushButton::clicked, this, [this] {
    // Only reports the wish to close; the owner has to remove the banner.
    if (_props.onClose) _props.onClose();
  });
  row->addWidget(close);
  _layout->addWidget(actions);
}

bool QueuedSubscriptionNoticeBanner::inRow() const {
  return _layout->direction() == QBoxLayout::LeftToRight;
}

void QueuedSubscriptionNoticeBanner::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // This layout has no side margins, so the whole width counts: 759 stacks, 760 makes a row.
  const bool row = width() >= kRowWidth;
  if (row == inRow()) return;
  _layout->setDirection(row ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
  _layout->setSpacing(row ? 16 : 8);
}

}  // namespace halvyn
