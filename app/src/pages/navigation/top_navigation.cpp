#include "pages/navigation/top_navigation.h"

#include <QApplication>
#include <QCursor>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>

#include "components/accessible_roles.h"
#include "components/component_style.h"
#include "components/mono_buttons.h"
#include "components/mono_figures.h"
#include "l10n/translations.h"
#include "pages/navigation/navigation_texts.h"
#include "pages/overview/overview_style.h"
#include "theme/halvyn_icons.h"

namespace halvyn {

namespace {

// A page button's room before its icon, taken from the gap after the button before it: the ring
// of the keyboard's focus goes round the icon and the label inside the button.
constexpr int kNavButtonLead = 10;

QString themeIcon(ThemeMode mode) {
  switch (mode) {
    case ThemeMode::light:
      return "sun";
    case ThemeMode::dark:
      return "moon";
    case ThemeMode::system:
      break;
  }
  return "monitor";
}

// An arrow at one end of the page buttons while they do not all fit the bar.
class NavScrollArrow final : public QAbstractButton {
 public:
  NavScrollArrow(bool forward, QWidget* parent) : QAbstractButton(parent), _forward(forward) {
    setObjectName(forward ? "mono-nav-scroll-forward" : "mono-nav-scroll-back");
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);  // the keyboard reaches the page buttons themselves
    setFixedSize(28, 36);
    setAutoRepeat(true);
    setAttribute(Qt::WA_Hover);  // painted again as the pointer comes and goes
    hide();
  }
  void setTheme(const HalvynTheme& theme) {
    _theme = theme;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto& c = _theme.colors;
    // Where the pointer is now: Qt's mark stays on an arrow that moved away from a pointer which
    // then pressed without moving (the row's last step).
    const bool pointed = isEnabled() && QApplication::widgetAt(QCursor::pos()) == this;
    // An arrow that moved under a still pointer was never entered, so it hears no leaving either:
    // until the pointer has gone, the pointer's comings and goings anywhere draw it again.
    if (pointed && !underMouse()) _watchPointer(true);
    if (pointed) {
      p.setPen(Qt::NoPen);
      p.setBrush(c.surfaceContainerHighest);
      p.drawRoundedRect(QRectF(rect()), 8, 8);
    }
    p.setPen(QPen(isEnabled() ? c.onSurface : overviewWithOpacity(c.secondaryText, 0.45), 2,
                  Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const QPointF m = QRectF(rect()).center();
    const double d = _forward ? 2.5 : -2.5;
    p.drawPolyline(QPolygonF{m + QPointF(-d, -5), m + QPointF(d, 0), m + QPointF(-d, 5)});
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::MouseMove:
      case QEvent::Enter:
      case QEvent::Leave:
      case QEvent::HoverMove:
      case QEvent::HoverEnter:
      case QEvent::HoverLeave:
        if (QApplication::widgetAt(QCursor::pos()) != this) {
          _watchPointer(false);
          update();
        }
        break;
      default:
        break;
    }
    return QAbstractButton::eventFilter(watched, event);
  }

 private:
  void _watchPointer(bool on) {
    if (on == _watching) return;
    _watching = on;
    if (on) {
      qApp->installEventFilter(this);
    } else {
      qApp->removeEventFilter(this);
    }
  }

  bool _forward;
  bool _watching = false;
  HalvynTheme _theme;
};

// The row of page buttons. The arrows sit in margins at its ends, inside it, so that they come
// and go without the bar being laid out again: the room for the buttons is always the whole
// width of the row, whatever the arrows did before.
class NavStripArea final : public QScrollArea {
 public:
  // `reveal` brings a page button in sight.
  NavStripArea(std::function<void(QWidget*)> reveal, QWidget* parent)
      : QScrollArea(parent), _reveal(std::move(reveal)) {
    // Tab goes to the page buttons themselves, and the row scrolls to bring the focused one in
    // sight, also when the focus comes from outside the row.
    setFocusPolicy(Qt::NoFocus);
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
      if (now && widget() && widget()->isAncestorOf(now)) _reveal(now);
    });
  }
  void setSideMargins(int margin) { setViewportMargins(margin, 0, margin, 0); }

 protected:
  bool focusNextPrevChild(bool next) override {
    // The scroll area would bring its last focused button in sight again also when Tab leaves
    // the row; only a button that takes the focus is brought in.
    if (!QWidget::focusNextPrevChild(next)) return false;
    QWidget* now = QApplication::focusWidget();
    if (now && widget() && widget()->isAncestorOf(now)) _reveal(now);
    return true;
  }

 private:
  std::function<void(QWidget*)> _reveal;
};

class ProfileButton final : public QAbstractButton {
 public:
  explicit ProfileButton(QWidget* parent) : QAbstractButton(parent) {
    setObjectName("mono-profile-button");
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);  // as the page buttons
    setFixedHeight(42);
  }
  void setLook(QString name, bool compact, const HalvynTheme& theme) {
    _name = std::move(name);
    _compact = compact;
    _theme = theme;
    setToolTip(plainToolTip(_name));
    setAccessibleName(_name);
    const QFontMetrics metrics(overviewFont(this, 13, 700));
    const int width =
        compact ? 48 : std::min(128, 8 + 32 + 8 + metrics.horizontalAdvance(_name) + 8);
    setFixedWidth(std::max(48, width));
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF avatar(_compact ? (width() - 32) / 2.0 : 8, 5, 32, 32);
    p.setPen(Qt::NoPen);
    p.setBrush(_theme.colors.primary);
    p.drawEllipse(avatar);
    p.setPen(Qt::white);
    p.setFont(overviewFont(this, 14, 900));
    p.drawText(avatar, Qt::AlignCenter, profileAvatarLetter(_name.toStdString()));
    if (hasFocus()) {
      p.setPen(QPen(_theme.colors.primary, 1.5));
      p.setBrush(Qt::NoBrush);
      p.drawEllipse(avatar.adjusted(-3, -3, 3, 3));
    }
    if (_compact) return;
    p.setPen(_theme.colors.secondaryText);
    p.setFont(overviewFont(this, 13, 700));
    const QRect text(48, 0, width() - 48 - 4, height());
    p.drawText(text, Qt::AlignVCenter | Qt::AlignLeft,
               p.fontMetrics().elidedText(_name, Qt::ElideRight, text.width()));
  }

 private:
  QString _name;
  bool _compact = false;
  HalvynTheme _theme;
};

}  // namespace

// ---- nav button ----

TopNavButton::TopNavButton(const MonoNavItem& item, std::string languageCode, bool selected,
                           int trailingGap, int labelSize, const HalvynTheme& theme,
                           QWidget* parent)
    : QAbstractButton(parent),
      _item(item),
      _label(qtext(t(languageCode, item.navLabel))),
      _selected(selected),
      _trailingGap(trailingGap),
      _labelSize(labelSize),
      _theme(theme),
      _motion(navIconMotion(item.pageId)),
      _grow(this, NavIconMotion::kGrowMs, QEasingCurve::OutBack, [this] { update(); }),
      _turn(this, NavIconMotion::kTurnMs, QEasingCurve::OutCubic, [this] { update(); }),
      _mark(
          this, NavIconMotion::kMarkMs, QEasingCurve::Linear, [this] { update(); },
          selected ? 1 : 0) {
  setObjectName(qtext("mono-nav-" + item.navLabel));
  setCursor(Qt::PointingHandCursor);
  setAccessibleName(_label);
  // The keyboard reaches it by Tab; a click leaves no focus look behind.
  setFocusPolicy(Qt::TabFocus);
  setFixedHeight(68);
  setFixedWidth(sizeHint().width());
}

QSize TopNavButton::sizeHint() const {
  const QFontMetrics metrics(overviewFont(this, _labelSize, 900));
  // The lead before the icon is taken from the trailing gap: the buttons keep their widths.
  return {18 + 8 + metrics.horizontalAdvance(_label) + _trailingGap, 68};
}

void TopNavButton::setSelected(bool selected) {
  if (selected == _selected) return;
  _selected = selected;
  _mark.moveTo(selected ? 1 : 0);
  update();
}

double TopNavButton::iconScale() const {
  return 1 + (NavIconMotion::kHoverScale - 1) * _grow.value();
}

double TopNavButton::iconTurns() const { return _motion.turns * _turn.value(); }

QPointF TopNavButton::iconOffset() const { return _motion.offset * 18 * _grow.value(); }

void TopNavButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const auto& c = _theme.colors;
  const bool focused = hasFocus();
  const QColor icon = _selected ? c.primary : _hovered || focused ? c.onSurface : c.secondaryText;
  const QColor label = _selected || _hovered || focused ? c.onSurface : c.secondaryText;
  // The icon and the label lie between `left` and `right`. In the tight forms the gap after the
  // label is narrower than the lead: they move left, so that the focus ring has the same room on
  // both sides.
  const int shift = std::min(0, (_trailingGap - 2 * kNavButtonLead) / 2);
  const int left = kNavButtonLead + shift;
  const int right = width() - (_trailingGap - kNavButtonLead) + shift;
  {
    // Drawn from a larger picture so that the grown icon stays sharp.
    const QPixmap pixmap = overviewIcon(qtext(_item.icon), icon, 22, this);
    p.save();
    p.translate(QPointF(left + 9, height() / 2.0) + iconOffset());
    p.rotate(iconTurns() * 360);
    p.scale(iconScale(), iconScale());
    p.drawPixmap(QRectF(-9, -9, 18, 18), pixmap, QRectF(pixmap.rect()));
    p.restore();
  }
  p.setFont(overviewFont(this, _labelSize, 900));
  p.setPen(label);
  p.drawText(QRect(left + 26, 0, right - left - 26, height()), Qt::AlignVCenter | Qt::AlignLeft,
             _label);
  if (markOpacity() > 0) {
    p.fillRect(QRect(left, height() - 2, right - left, 2),
               withOpacity(c.onSurface, std::min(1.0, markOpacity())));
  }
  if (focused) {
    // The keyboard's focus: a 2 px ring in the accent colour round the icon and the label, as
    // clear on the current page's button (its icon in the accent, its line in the ink) as on
    // the others.
    p.setPen(QPen(c.primary, 2));
    p.setBrush(Qt::NoBrush);
    const int ringRight = std::min(right + left - 1, width() - 1);
    p.drawRoundedRect(QRectF(1, 15, ringRight - 1, 38), 8, 8);
  }
}

void TopNavButton::_setHovered(bool hovered) {
  if (hovered == _hovered) return;
  _hovered = hovered;
  _grow.moveTo(hovered ? 1 : 0);
  _turn.moveTo(hovered ? 1 : 0);
  update();
}

void TopNavButton::enterEvent(QEnterEvent* event) {
  _setHovered(true);
  QAbstractButton::enterEvent(event);
}

void TopNavButton::leaveEvent(QEvent* event) {
  _setHovered(false);
  QAbstractButton::leaveEvent(event);
}

// ---- navigation bar ----

MonoTopNav::MonoTopNav(QWidget* parent) : QWidget(parent) {
  setObjectName("mono-top-nav");
  setFixedHeight(68);
  // It fills all of itself (see paintEvent): nothing under it needs painting.
  setAttribute(Qt::WA_OpaquePaintEvent);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(24, 0, 24, 0);
  row->setSpacing(10);
  auto* brand = new QWidget(this);
  brand->setObjectName("halvyn-header-brand");
  brand->setToolTip(QStringLiteral("v" HALVYN_VERSION));
  // One image to assistive technology: the logo and the name inside are not heard apart.
  announceAsImage(brand, QStringLiteral("HALVYN"));
  auto* brandRow = new QHBoxLayout(brand);
  brandRow->setContentsMargins(0, 0, 0, 0);
  brandRow->setSpacing(8);
  _logo = makePlainLabel(brand);
  _logo->setObjectName("halvyn-header-logo");
  hideFromAccessibility(_logo);
  _brand = makePlainLabel(QStringLiteral("HALVYN"), brand);
  brandRow->addWidget(_logo);
  brandRow->addWidget(_brand);
  row->addWidget(brand);
  // Less the first page button's lead, so that its icon stands 28 after the brand.
  row->addSpacing(28 - kNavButtonLead);
  // A focused page button comes in as the current page's does: the row starting with a whole
  // button, so that no hole is left where a cut one is hidden.
  _scroll = new NavStripArea(
      [this](QWidget* button) {
        const auto at = std::find(_buttons.begin(), _buttons.end(), button);
        if (at != _buttons.end()) _reveal(static_cast<std::size_t>(at - _buttons.begin()));
      },
      this);
  _scroll->setFrameShape(QFrame::NoFrame);
  _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _scroll->setWidgetResizable(false);
  _scroll->setFixedHeight(68);
  // The bar's own background shows through the strip of page buttons: nothing on the way fills.
  _scroll->viewport()->setAutoFillBackground(false);
  _strip = new QWidget();
  _strip->setObjectName("mono-nav-strip");
  _stripLayout = new QHBoxLayout(_strip);
  _stripLayout->setContentsMargins(0, 0, 0, 0);
  _stripLayout->setSpacing(0);
  _scroll->setWidget(_strip);
  // Set after the area turned it on for its widget.
  _strip->setAutoFillBackground(false);
  row->addWidget(_scroll, 1);
  _back = new NavScrollArrow(false, _scroll);
  _forward = new NavScrollArrow(true, _scroll);
  connect(_back, &QAbstractButton::clicked, this, [this] { _scrollBy(false); });
  connect(_forward, &QAbstractButton::clicked, this, [this] { _scrollBy(true); });
  QScrollBar* bar = _scroll->horizontalScrollBar();
  connect(bar, &QScrollBar::valueChanged, this, [this] {
    _updateArrows();
    _followPointer();
  });
  // The range changes with the room and the buttons, never with scrolling: the current page's
  // button stays in sight through both.
  connect(bar, &QScrollBar::rangeChanged, this, [this] {
    _updateArrows();
    _revealSelected();
  });
  _scroll->viewport()->installEventFilter(this);
  _back->installEventFilter(this);  // a wheel over an arrow (see eventFilter)
  _forward->installEventFilter(this);
  _scroll->installEventFilter(this);
  _strip->installEventFilter(this);  // the pointer's leaving (see eventFilter)
  _themeButton = new TopMenuButton("monitor", 142, 34, this);
  _themeButton->setObjectName("mono-theme-button");
  _languageButton = new TopMenuButton("globe", 132, 32, this);
  _languageButton->setObjectName("mono-language-button");
  row->addWidget(_themeButton);
  row->addWidget(_languageButton);
  auto* profile = new ProfileButton(this);
  _profile = profile;
  connect(profile, &QAbstractButton::clicked, this, [this] {
    if (_props.onProfile) _props.onProfile();
  });
  row->addWidget(profile);
}

void MonoTopNav::setProps(MonoTopNavProps props, const HalvynTheme& theme) {
  QStringList parts;
  for (const auto& item : props.items) parts << qtext(item.navLabel);
  parts << qtext(props.languageCode) << QString::number(static_cast<int>(props.themeMode))
        << qtext(profileDisplayName(props.languageCode, props.authState))
        << theme.colors.primary.name() << QString::number(static_cast<int>(theme.brightness));
  const QString signature = parts.join('|');
  const bool moved = props.selectedIndex != _props.selectedIndex;
  _props = std::move(props);
  _theme = theme;
  if (signature != _signature) {
    _signature = signature;
    _rebuild();
    return;
  }
  // Another page only moves the mark: the buttons stay, so that it fades across.
  if (!moved) return;
  for (std::size_t i = 0; i < _buttons.size(); ++i) {
    _buttons[i]->setSelected(static_cast<int>(i) == _props.selectedIndex);
  }
  _revealSelected();
}

std::vector<QWidget*> MonoTopNav::tabStops() const {
  std::vector<QWidget*> stops(_buttons.begin(), _buttons.end());
  stops.insert(stops.end(), {_themeButton, _languageButton, _profile});
  return stops;
}

void MonoTopNav::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (topNavCompact(window()->width()) != _compact || _fittingForm() != _form) _rebuild();
}

MonoTopNav::Form MonoTopNav::_fittingForm() const {
  // The wide window's form, then ever tighter ones; the last one scrolls when even it does not
  // fit.
  static constexpr Form kWide{48, 17, true};
  static constexpr Form kCompact[] = {
      {30, 16, true}, {20, 16, true}, {14, 15, true}, {14, 15, false}};
  std::vector<Form> forms;
  if (!topNavCompact(window()->width())) forms.push_back(kWide);
  forms.insert(forms.end(), std::begin(kCompact), std::end(kCompact));
  // The room of the row of page buttons is what the bar leaves it now, with the brand's name
  // given back when it shows.
  const int name = _brand->sizeHint().width() + 8;
  const int room = _scroll->width() + (_brand->isHidden() ? 0 : name);
  for (const Form& form : forms) {
    const QFontMetrics metrics(overviewFont(this, form.labelSize, 900));
    int need = 0;
    for (const auto& item : _props.items) {
      need += 18 + 8 + metrics.horizontalAdvance(qtext(t(_props.languageCode, item.navLabel))) +
              form.trailingGap;
    }
    if (need <= room - (form.brandName ? name : 0)) return form;
  }
  return forms.back();
}

void MonoTopNav::_rebuild() {
  const auto& c = _theme.colors;
  const auto& lang = _props.languageCode;
  _compact = topNavCompact(window()->width());
  _logo->setPixmap(overviewIcon("logo", c.primary, 38, _logo));
  overviewStyleLabel(_brand, c.onSurface, 20, 900);
  static_cast<ProfileButton*>(_profile)->setLook(qtext(profileDisplayName(lang, _props.authState)),
                                                 _compact, _theme);
  layout()->activate();
  _form = _fittingForm();
  _brand->setVisible(_form.brandName);
  for (auto* button : _buttons) delete button;
  _buttons.clear();
  for (std::size_t i = 0; i < _props.items.size(); ++i) {
    auto* button =
        new TopNavButton(_props.items[i], lang, static_cast<int>(i) == _props.selectedIndex,
                         _form.trailingGap, _form.labelSize, _theme, _strip);
    const int index = static_cast<int>(i);
    connect(button, &QAbstractButton::clicked, this, [this, index] {
      if (_props.onSelect) _props.onSelect(index);
    });
    _stripLayout->addWidget(button);
    button->installEventFilter(this);  // its focus leaving (see eventFilter)
    // Shown now, not on the layout's deferred show: the strip takes its size from them below.
    button->show();
    _buttons.push_back(button);
  }
  // Made after the menus and the profile, the page buttons would come last along Tab: they go
  // before them, as they show.
  const std::vector<QWidget*> stops = tabStops();
  for (std::size_t i = 1; i < stops.size(); ++i) QWidget::setTabOrder(stops[i - 1], stops[i]);
  _strip->adjustSize();
  for (auto* arrow : {_back, _forward}) static_cast<NavScrollArrow*>(arrow)->setTheme(_theme);
  _back->setAccessibleName(qtext(t(lang, "Previous page")));
  _forward->setAccessibleName(qtext(t(lang, "Next page")));
  layout()->activate();
  _updateArrows();
  _revealSelected();

  _themeButton->setToolTip(qtext(t(lang, "Theme")));
  std::vector<TopMenuButton::Choice> themes;
  const std::pair<ThemeMode, const char*> modes[] = {
      {ThemeMode::light, "Light"}, {ThemeMode::dark, "Dark"}, {ThemeMode::system, "Follow system"}};
  for (const auto& [mode, label] : modes) {
    themes.push_back({qtext("mono-theme-option-" + std::string(nameOf(mode))),
                      qtext(t(lang, label)), themeIcon(mode), mode == _props.themeMode,
                      [on = _props.onTheme, mode] {
                        if (on) on(mode);
                      }});
  }
  _themeButton->setChoices(std::move(themes), themeIcon(_props.themeMode), _theme);

  _languageButton->setToolTip(qtext(t(lang, "Language")));
  std::vector<TopMenuButton::Choice> languages;
  for (std::string_view code : kAppLanguages) {
    languages.push_back({qtext("mono-language-option-" + std::string(code)),
                         qtext(appLanguageDisplayName(code)),
                         {},
                         code == lang,
                         [on = _props.onLanguage, code = std::string(code)] {
                           if (on) on(code);
                         }});
  }
  _languageButton->setChoices(std::move(languages), "globe", _theme);
  update();
}

void MonoTopNav::_updateArrows() {
  if (!_back || !_forward) return;
  // Judged by the whole row, arrows and all: showing them, which takes some of that room, does
  // not change the answer, and the row's width is the one the bar has now (the row's own width
  // is set before anything in it hears of a resize).
  const bool overflow = _strip->width() - _tail > _scroll->width();
  if (overflow == _back->isHidden()) {
    _back->setVisible(overflow);
    _forward->setVisible(overflow);
    _placeArrows();
    // The view of the buttons resizes at once (and this runs again from there).
    static_cast<NavStripArea*>(_scroll)->setSideMargins(
        overflow ? _back->width() + layout()->spacing() : 0);
  }
  // Room after the last button, so that the row can always start with a whole button, at its
  // end too: otherwise the last stop cuts a button at the start, which is hidden, and a hole
  // opens after the back arrow.
  int tail = 0;
  if (overflow && !_buttons.empty()) {
    if (_stripLayout->geometry() != _strip->rect()) _stripLayout->setGeometry(_strip->rect());
    const int view = _scroll->viewport()->width();
    tail = std::max(0, view - (_buttons.back()->geometry().right() + 1 -
                               _buttons[_firstStartShowing(_buttons.size() - 1)]->x()));
  }
  if (tail != _tail) {
    _tail = tail;
    _stripLayout->setContentsMargins(0, 0, tail, 0);
    _strip->adjustSize();
  }
  // The end is judged from the strip and the room, not from the scroll bar's range: on a
  // resize of the room this runs before the scroll area has set the new range.
  const int end = std::max(0, _strip->width() - _scroll->viewport()->width());
  const int at = _scroll->horizontalScrollBar()->value();
  _back->setEnabled(at > 0);
  _forward->setEnabled(at < end);
  _showWholeButtonsOnly();
}

void MonoTopNav::_placeArrows() {
  const int top = (_scroll->height() - _back->height()) / 2;
  _back->move(0, top);
  // The forward arrow follows the last whole button in sight, so that no hole opens between
  // them; the room the row leaves stays after it, as after the buttons when all of them fit.
  const QWidget* view = _scroll->viewport();
  const QRect shown = view->mask().boundingRect();
  const int end = shown.isEmpty() ? view->width() : shown.right() + 1;
  _forward->move(
      std::min(_scroll->width() - _forward->width(), view->x() + end + layout()->spacing()), top);
}

void MonoTopNav::_showWholeButtonsOnly() {
  QWidget* view = _scroll->viewport();
  if (_back->isHidden()) {
    if (!view->mask().isEmpty()) view->clearMask();
    _placeArrows();
    return;
  }
  // Only the buttons that fit whole are seen (and take clicks); the arrows bring in the rest.
  const int offset = -_scroll->horizontalScrollBar()->value();
  QRegion whole;
  for (const TopNavButton* button : _buttons) {
    const QRect place = button->geometry().translated(offset, 0);
    if (place.left() >= 0 && place.right() < view->width()) {
      whole += QRect(place.left(), 0, place.width(), view->height());
    }
  }
  // A button wider than the whole row is shown as far as it goes.
  if (whole.isEmpty()) whole = view->rect();
  if (view->mask() != whole) view->setMask(whole);
  _placeArrows();
}

void MonoTopNav::_revealSelected() {
  const int selected = _props.selectedIndex;
  if (selected < 0 || selected >= static_cast<int>(_buttons.size())) return;
  _reveal(static_cast<std::size_t>(selected));
}

void MonoTopNav::_reveal(std::size_t index) {
  // The buttons' places first: made before the window was shown, they wait for a resize event
  // of the strip that a hidden strip never gets, and a button still at the start would be
  // "revealed" there.
  if (_stripLayout->geometry() != _strip->rect()) _stripLayout->setGeometry(_strip->rect());
  // In sight, and the row starting with a whole button, so that no label is shown cut at the
  // start ("shboard") and no hole is left where a cut one is hidden. A resize leaves the row
  // where the scroll range clamps it, between two buttons' starts: it goes to the start nearest
  // to there from which the current one still fits.
  QScrollBar* bar = _scroll->horizontalScrollBar();
  const int view = _scroll->viewport()->width();
  const int at = bar->value();
  const TopNavButton* current = _buttons[index];
  const bool inSight = current->x() >= at && current->x() + current->width() <= at + view;
  const bool wholeStart = std::any_of(_buttons.begin(), _buttons.end(),
                                      [at](const TopNavButton* b) { return b->x() == at; });
  if (inSight && wholeStart) return;
  std::size_t start = _firstStartShowing(index);
  for (std::size_t i = start + 1; i <= index; ++i) {
    if (std::abs(_buttons[i]->x() - at) < std::abs(_buttons[start]->x() - at)) start = i;
  }
  bar->setValue(std::min(_buttons[start]->x(), bar->maximum()));
}

std::size_t MonoTopNav::_firstStartShowing(std::size_t index) const {
  const int view = _scroll->viewport()->width();
  const int end = _buttons[index]->geometry().right() + 1;
  std::size_t first = index;
  while (first > 0 && end - _buttons[first - 1]->x() <= view) --first;
  return first;
}

void MonoTopNav::_followPointer() {
  // The row moved under a pointer that stood still: no button heard it come or go.
  const QWidget* at = QApplication::widgetAt(QCursor::pos());
  for (TopNavButton* button : _buttons) button->_setHovered(button == at);
}

void MonoTopNav::_scrollBy(bool forward) {
  QScrollBar* bar = _scroll->horizontalScrollBar();
  const int view = _scroll->viewport()->width();
  const int at = bar->value();
  int target = forward ? bar->maximum() : bar->minimum();
  if (forward) {
    // The first button cut off at the right edge starts at the left edge.
    for (auto* button : _buttons) {
      if (button->geometry().right() - at >= view) {
        target = std::min(target, button->x());
        break;
      }
    }
  } else {
    // The last button cut off at the left edge comes in whole, the row starting with a whole
    // button.
    for (std::size_t i = _buttons.size(); i-- > 0;) {
      if (_buttons[i]->x() < at) {
        target = std::max(target, _buttons[_firstStartShowing(i)]->x());
        break;
      }
    }
  }
  // At least a step, so that a button wider than the view still moves.
  if (forward && target <= at) target = at + 1;
  if (!forward && target >= at) target = at - 1;
  bar->setValue(target);
}

bool MonoTopNav::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Leave &&
      (watched == _scroll->viewport() || watched == _strip || watched->parent() == _strip)) {
    // Qt tells the pointer's leaving only to the widget it last saw under it, and the row may
    // have moved another button there since: each is set again from where the pointer is, once
    // Qt is done.
    QMetaObject::invokeMethod(
        this, [this] { _followPointer(); }, Qt::QueuedConnection);
  }
  if (event->type() == QEvent::FocusOut && watched->parent() == _strip) {
    // Tab scrolls the row to the page button it reaches; once the focus has left the row (not
    // the window, nor for a pop-up), the row shows the current page's button again. Judged from
    // the event loop, when the focus has landed and a button made again is in place.
    const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
    if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason) {
      QMetaObject::invokeMethod(
          this,
          [this] {
            QWidget* now = QApplication::focusWidget();
            if (!now || !_strip->isAncestorOf(now)) _revealSelected();
          },
          Qt::QueuedConnection);
    }
  }
  if (watched == _scroll && event->type() == QEvent::Resize) {
    _placeArrows();
    _updateArrows();
  }
  if (watched == _scroll->viewport()) {
    if (event->type() == QEvent::Resize) {
      // The room changed (the window's first layout, or the arrows coming or going): the
      // current page's button stays in sight, as when the range changes.
      _updateArrows();
      _revealSelected();
    }
  }
  if ((watched == _scroll->viewport() || watched == _back || watched == _forward) &&
      event->type() == QEvent::Wheel) {
    // A wheel turned over the page buttons or their arrows moves the buttons sideways; the ends
    // stop it hard.
    auto* wheel = static_cast<QWheelEvent*>(event);
    const QPoint delta = wheel->angleDelta();
    // By whole buttons, as the arrows, so that the row starts with a whole one.
    const int steps = std::abs(delta.x()) > std::abs(delta.y()) ? delta.x() : delta.y();
    if (steps != 0 && !_back->isHidden()) _scrollBy(steps < 0);
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void MonoTopNav::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), _theme.colors.background);
  p.fillRect(QRect(0, height() - 1, width(), 1), _theme.colors.outline);
}

// ---- title bar ----

MonoTopBar::MonoTopBar(QWidget* parent) : QWidget(parent) {
  setObjectName("mono-top-bar");
  setFixedHeight(64);
  setAttribute(Qt::WA_OpaquePaintEvent);  // it fills all of itself, as the navigation bar
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(24, 0, 24, 0);
  row->setSpacing(10);
  _icon = makePlainLabel(this);
  _title = makePlainLabel(this);
  _title->setObjectName("mono-page-title");
  row->addWidget(_icon);
  row->addWidget(_title);
  _tickerSlot = new QWidget(this);
  _tickerSlot->setObjectName("mono-ticker-slot");
  _tickerSlot->setMaximumWidth(680);
  auto* tickerLayout = new QHBoxLayout(_tickerSlot);
  tickerLayout->setContentsMargins(0, 0, 0, 0);
  row->addStretch(1);
  row->addWidget(_tickerSlot, 1);
  _statusRow = row;
  _status = new QWidget(this);
  row->addWidget(_status);
  _bell = new MonoIconButton({}, _theme, this);
  _bell->setObjectName("mono-notification-button");
  row->addWidget(_bell);
  _badge = makePlainLabel(this);
  _badge->setObjectName("mono-notification-badge");
  _badge->setAlignment(Qt::AlignCenter);
  _badge->setAttribute(Qt::WA_TransparentForMouseEvents);
  _badge->hide();
}

void MonoTopBar::setProps(MonoTopBarProps props, const HalvynTheme& theme) {
  const QString signature = QStringLiteral("%1|%2|%3|%4|%5|%6|%7")
                                .arg(qtext(props.item.navLabel), qtext(props.languageCode))
                                .arg(props.connected)
                                .arg(props.unreadCount)
                                .arg(props.ticker.has_value())
                                .arg(theme.colors.primary.name())
                                .arg(int(theme.brightness));
  _props = std::move(props);
  _theme = theme;
  if (signature == _signature) return;
  _signature = signature;
  const auto& c = theme.colors;
  const auto& lang = _props.languageCode;
  _icon->setPixmap(overviewIcon(qtext(_props.item.icon), c.primary, 22, this));
  overviewStyleLabel(_title, c.onSurface, 22, 900);
  _title->setText(qtext(t(lang, _props.item.pageTitle)));
  _tickerSlot->setVisible(_props.ticker.has_value());
  const QString statusKey = QStringLiteral("%1|%2|%3|%4")
                                .arg(_props.connected)
                                .arg(qtext(lang), c.primary.name())
                                .arg(int(theme.brightness));
  if (statusKey != _statusKey) {
    _statusKey = statusKey;
    auto* badge = new StatusBadge(StatusBadgeProps{_props.connected, lang,
                                                   [this] {
                                                     if (_props.onStatus) _props.onStatus();
                                                   }},
                                  theme, this);
    delete _statusRow->replaceWidget(_status, badge);
    delete _status;
    _status = badge;
  }
  _bell->setProps({QStringLiteral("bell-outline"), qtext(t(lang, "Notifications")),
                   [this] {
                     if (_props.onNotifications) _props.onNotifications();
                   }},
                  theme);
  const QString badge = unreadBadgeText(_props.unreadCount);
  _badge->setVisible(!badge.isEmpty());
  if (!badge.isEmpty()) {
    _badge->setText(badge);
    _badge->setFont(overviewFont(_badge, 10, 900));
    _badge->setStyleSheet(QStringLiteral("color: white; background: %1; border: 2px solid %2; "
                                         "border-radius: 10px; padding: 0px 4px;")
                              .arg(c.primary.name(), c.surface.name()));
    _badge->adjustSize();
    _badge->resize(std::max(22, _badge->width()), 22);
  }
  layout()->activate();
  _placeBadge();
  update();
}

void MonoTopBar::_placeBadge() {
  // It overlaps the bell's top-right corner, sticking out a little.
  const QRect bell = _bell->geometry();
  _badge->move(bell.right() - _badge->width() / 2 - 2, bell.top() - 6);
  _badge->raise();
}

void MonoTopBar::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _placeBadge();
}

void MonoTopBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), _theme.colors.background);
  p.fillRect(QRect(0, height() - 1, width(), 1), _theme.colors.outline);
}

}  // namespace halvyn
