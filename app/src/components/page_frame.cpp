/*
 * Builds the scrolling frame of a page, a card with an optional header, and a card with a refresh
 * button that fades and spins. The refresh card puts its button into a plain card's header. Its
 * pointer, focus and running-refresh flags meet in `_sync()`, which passes the outcome to the
 * button's `setShown()`; the button turns it into opacity, colour, spin and clickability. A click
 * goes the other way: it starts `refresh()`, which raises the running flag, awaits the given
 * callback and lowers the flag again.
 */
#include "components/page_frame.h"

#include <QApplication>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "components/busy_spinner.h"
#include "components/component_style.h"
#include "l10n/translations.h"

namespace halvyn {

AppPage::AppPage(AppPageProps props, QWidget* parent) : QScrollArea(parent) {
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The page shows no focus of its own, so Tab passes it by to its first control. A click in it
  // (on its background, or on a control that takes the focus from the keyboard only) takes the
  // focus to the page, where it shows nowhere and the keys scroll the page.
  setFocusPolicy(Qt::ClickFocus);
  auto* viewport = new QWidget();
  viewport->setObjectName(QStringLiteral("app-page-viewport"));
  auto* row = new QHBoxLayout(viewport);
  row->setContentsMargins(28, 20, 28, 28);
  row->setSpacing(0);
  _content = new QWidget(viewport);
  _content->setMaximumWidth(kMaxContentWidth);
  auto* column = new QVBoxLayout(_content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  if (props.banner) {
    column->addWidget(props.banner);
    column->addSpacing(20);
  }
  if (props.body) column->addWidget(props.body);
  column->addStretch(1);
  // Only the content has a stretch factor, so it takes the width first. Past 1180 + 28 + 28 = 1236
  // px it is at its maximum, and the two side stretches share the rest, which centres it.
  row->addStretch(0);
  row->addWidget(_content, 1);
  row->addStretch(0);
  setWidget(viewport);
  // The page shows the window's background; setWidget() turned filling on.
  viewport->setAutoFillBackground(false);
  // The local `viewport` hides the function of that name; `this->` reaches the scroll area's own
  // viewport, a different widget.
  this->viewport()->setAutoFillBackground(false);
}

CardPanel::CardPanel(CardPanelProps props, const HalvynTheme& theme, QWidget* parent)
    : QWidget(parent), _theme(theme) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(kInsets, kInsets, kInsets, kInsets);
  column->setSpacing(0);
  // `titleView` wins over `title`. With only `trailing`, a stretch pushes it to the row's far end.
  // With none of the three, `_header` stays null.
  const bool hasHeader = !props.title.isEmpty() || props.titleView || props.trailing;
  if (hasHeader) {
    _header = new QWidget(this);
    auto* row = new QHBoxLayout(_header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    if (props.titleView) {
      row->addWidget(props.titleView, 1);
    } else if (!props.title.isEmpty()) {
      auto* title = makeTextLabel(props.title, theme.colors.onSurface, 16, kWeightBold, _header);
      title->setObjectName(QStringLiteral("card-panel-title"));
      row->addWidget(title, 1);
    } else {
      row->addStretch(1);
    }
    if (props.trailing) row->addWidget(props.trailing, 0);
    column->addWidget(_header);
    column->addSpacing(16);
  }
  if (props.child) column->addWidget(props.child);
}

void CardPanel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  paintBox(painter, QRectF(rect()), 10, _theme.colors.surface, faintOutline(_theme));
}

AccountCardRefreshButton::AccountCardRefreshButton(std::string languageCode,
                                                   const HalvynTheme& theme, QWidget* parent)
    : QAbstractButton(parent),
      _theme(theme),
      _opacity(this, 120, QEasingCurve::Linear, [this] { update(); }) {
  setToolTip(QString::fromStdString(t(languageCode, "Refresh")));
  setFixedSize(24, 24);
  setCursor(Qt::PointingHandCursor);
  // One full turn of the icon every 850 ms while a refresh runs.
  _spin = new SpinnerTurn(this, 850, [this] { update(); });
  // Must come after `_spin` is made, which `setShown()` uses.
  setShown(false, false);
}

AccountCardRefreshButton::~AccountCardRefreshButton() = default;

void AccountCardRefreshButton::setShown(bool visible, bool refreshing) {
  _visible = visible;
  _refreshing = refreshing;
  // Upright again as soon as the refresh ends.
  _spin->setBusy(refreshing);
  // Not clickable while hidden or refreshing.
  setAttribute(Qt::WA_TransparentForMouseEvents, !_visible || _refreshing);
  // Only a refresh disables the button, which stops the keyboard too. A merely hidden button stays
  // enabled, so it can still take the focus, and its card then shows it.
  setEnabled(!_refreshing);
  _opacity.moveTo(targetOpacity());
  update();
}

bool AccountCardRefreshButton::spinning() const { return _spin->busy(); }

bool AccountCardRefreshButton::turning() const { return _spin->turning(); }

double AccountCardRefreshButton::rotation() const { return _spin->angle(); }

// With the pointer on the card but off the button this is 0.58; on the button, or during a
// refresh, 1. Focus alone does not raise it.
double AccountCardRefreshButton::targetOpacity() const {
  if (!_visible) return 0;
  return _refreshing || _hovered ? 1 : 0.58;
}

QColor AccountCardRefreshButton::iconColor() const {
  return _hovered || hasFocus() || _refreshing ? _theme.colors.primary : mutedText(_theme);
}

void AccountCardRefreshButton::enterEvent(QEnterEvent* event) {
  _hovered = true;
  _opacity.moveTo(targetOpacity());
  update();
  QAbstractButton::enterEvent(event);
}

void AccountCardRefreshButton::leaveEvent(QEvent* event) {
  _hovered = false;
  _opacity.moveTo(targetOpacity());
  update();
  QAbstractButton::leaveEvent(event);
}

void AccountCardRefreshButton::paintEvent(QPaintEvent*) {
  const double opacity = _opacity.value();
  if (opacity <= 0) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setOpacity(opacity);
  if (_hovered || hasFocus()) {
    paintBox(painter, QRectF(rect()), 6, withOpacity(_theme.colors.primary, 0.08),
             QColor(Qt::transparent));
  }
  // With the origin at the centre, (12, 12), the icon turns about its own middle: 14 px from -7
  // covers 5 to 19. The box, painted before, does not turn.
  painter.translate(width() / 2.0, height() / 2.0);
  painter.rotate(_spin->angle());
  painter.drawPixmap(QPointF(-7, -7), iconPixmap(QStringLiteral("refresh"), iconColor(), 14, this));
}

HoverRefreshCardPanel::HoverRefreshCardPanel(HoverRefreshCardPanelProps props,
                                             const HalvynTheme& theme, QWidget* parent)
    : QWidget(parent), _props(std::move(props)) {
  setObjectName(QStringLiteral("account-refresh-region-") + _props.panelId);
  setFocusPolicy(Qt::NoFocus);
  _button = new AccountCardRefreshButton(_props.languageCode, theme);
  _button->setObjectName(QStringLiteral("account-refresh-") + _props.panelId);
  // With no builder the button itself is the header. It has no parent until a layout takes it in.
  QWidget* header = _props.headerBuilder ? _props.headerBuilder(_button) : _button;
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new CardPanel({QString(), _props.child, header, _props.trailing}, theme, this));
  // The inner lambda gets the panel as a parameter because parameters live in the coroutine's
  // frame; a capture would be gone with the lambda object once this statement ends.
  connect(_button, &QAbstractButton::clicked, this, [this] {
    // A failed refresh shows nothing here; the caller of refresh() is the one to hear of it.
    [](QPointer<HoverRefreshCardPanel> self) -> QCoro::Task<void> {
      try {
        if (self) co_await self->refresh();
      } catch (...) {
      }
    }(this);
  });
  // Hears focus changes of the whole application. A move between two controls of the card keeps
  // `_focused` true; a null `now` counts as outside.
  _focusWatch = connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    _focused = now && isAncestorOf(now);
    _sync();
  });
}

HoverRefreshCardPanel::~HoverRefreshCardPanel() {
  // A focused control inside hands its focus on as it goes, after this part of the panel is
  // gone: the watch must not reach it.
  disconnect(_focusWatch);
}

void HoverRefreshCardPanel::enterEvent(QEnterEvent* event) {
  _hovered = true;
  _sync();
  QWidget::enterEvent(event);
}

void HoverRefreshCardPanel::leaveEvent(QEvent* event) {
  _hovered = false;
  _sync();
  QWidget::leaveEvent(event);
}

void HoverRefreshCardPanel::_sync() {
  _button->setShown(_hovered || _focused || _refreshing, _refreshing);
}

QCoro::Task<void> HoverRefreshCardPanel::refresh() {
  // A call during a running refresh returns at once, without waiting for that one.
  if (_refreshing) co_return;
  _refreshing = true;
  _sync();
  QPointer<HoverRefreshCardPanel> self(this);
  std::exception_ptr failure;
  try {
    if (_props.onRefresh) co_await _props.onRefresh();
  } catch (...) {
    // Kept until the flag is lowered and the button stopped; thrown on at once, it would leave the
    // card refreshing for good.
    failure = std::current_exception();
  }
  // The card may have been deleted during the await, so from here only locals are used until
  // `self` is known to live.
  if (!self) {
    if (failure) std::rethrow_exception(failure);
    co_return;
  }
  _refreshing = false;
  _sync();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace halvyn
