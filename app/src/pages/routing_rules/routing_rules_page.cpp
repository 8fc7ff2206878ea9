#include "pages/routing_rules/routing_rules_page.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFocusEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>
#include <algorithm>
#include <optional>

#include "components/component_style.h"
#include "components/mono_buttons.h"
#include "components/page_frame.h"
#include "components/rebuild_focus.h"
#include "components/website_icon.h"
#include "l10n/translations.h"
#include "pages/routing_rules/application_icon.h"
#include "theme/halvyn_icons.h"

namespace halvyn {

namespace {

// A label on one line while the row has room for it, wrapped only when the row is narrower (a
// word-wrapped QLabel asks for less than its line and wraps even where there is room).
class OneLineWhileItFits final : public QLabel {
 public:
  using QLabel::QLabel;
  QSize sizeHint() const override {
    ensurePolished();
    const QSize wrapped = QLabel::sizeHint();
    return {std::max(wrapped.width(), fontMetrics().horizontalAdvance(text()) + 2),
            wrapped.height()};
  }
};

QString routingTx(const std::string& language, std::string_view key) {
  return QString::fromStdString(t(language, key));
}

QString actionName(RoutingAction action) {
  return action == RoutingAction::proxy ? QStringLiteral("proxy") : QStringLiteral("direct");
}

constexpr char kRuleRowKey[] = "routing-rule-row";
constexpr char kRuleProperty[] = "routingRule";

std::vector<QWidget*> rowsOf(QWidget* list) {
  std::vector<QWidget*> rows;
  for (QWidget* row : list->findChildren<QWidget*>(kRuleRowKey, Qt::FindDirectChildrenOnly)) {
    rows.push_back(row);
  }
  return rows;
}

QString viewName(RoutingRulesView view) {
  return view == RoutingRulesView::websites ? QStringLiteral("RoutingRulesView.websites")
                                            : QStringLiteral("RoutingRulesView.applications");
}

// Shows a rule text's whole value as its tooltip while the text is elided; a text shown whole has
// none.
class ElidedTextTip final : public QObject {
 public:
  explicit ElidedTextTip(ElidedLabel* label) : QObject(label), _label(label) {
    label->installEventFilter(this);
  }

 protected:
  // The width is known only once laid out and changes with the window: the tooltip is chosen
  // when it is asked for, and the label shows it as any other.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == _label && event->type() == QEvent::ToolTip) {
      _label->setToolTip(_label->shownText() != _label->text() ? plainToolTip(_label->text())
                                                               : QString());
    }
    return false;
  }

 private:
  ElidedLabel* _label;
};

// Where and when a row's move or delete button was last clicked with the mouse. The row then goes
// (deleted, or moved to the other list) and the next row takes its place under the pointer: the
// further clicks of a double or triple click, aimed at the row that went, must not move or delete
// the one that came.
struct RowClick {
  QElapsedTimer at;
  std::optional<QPointF> where;
};

RowClick& lastRowClick() {
  static RowClick click;
  return click;
}

bool repeatsTheLastRowClick(const QPointF& where) {
  const RowClick& last = lastRowClick();
  return last.where && last.at.isValid() &&
         last.at.elapsed() < QApplication::doubleClickInterval() &&
         (where - *last.where).manhattanLength() <= QApplication::startDragDistance();
}

// A small icon-only action of a rule row (move or delete); grey and inert while disabled. The
// keyboard reaches it by Tab and its focus shows as an accent ring; a click leaves none.
class RuleIconButton final : public QAbstractButton {
 public:
  RuleIconButton(QString icon, const QString& label, bool enabled, std::function<void()> onPressed,
                 const HalvynTheme& theme, QWidget* parent)
      : QAbstractButton(parent), _icon(std::move(icon)), _theme(theme) {
    setToolTip(plainToolTip(label));
    setAccessibleName(label);
    setFixedSize(32, 32);
    setEnabled(enabled);
    setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setFocusPolicy(Qt::TabFocus);
    connect(this, &QAbstractButton::clicked, this, [this, onPressed = std::move(onPressed)] {
      RowClick& last = lastRowClick();
      last.at.start();
      last.where = _pressedAt;
      _pressedAt.reset();
      if (onPressed) onPressed();
    });
  }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    if (repeatsTheLastRowClick(event->globalPosition())) return event->accept();
    _pressedAt = event->globalPosition();
    QAbstractButton::mousePressEvent(event);
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    const QPointer<RuleIconButton> self(this);
    QAbstractButton::mouseReleaseEvent(event);
    if (self) _pressedAt.reset();  // released away from it: no click
  }
  // The second press of a double click: never a click of its own.
  void mouseDoubleClickEvent(QMouseEvent* event) override { event->accept(); }
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool keyFocus = hasFocus() && _keyFocus;
    if (isEnabled() && (underMouse() || keyFocus)) {
      paintBox(painter, QRectF(rect()).adjusted(1, 1, -1, -1), 8, _theme.colors.mutedFill,
               Qt::transparent);
    }
    if (keyFocus) {
      painter.setPen(QPen(_theme.colors.primary, 2));
      painter.setBrush(Qt::NoBrush);
      painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8, 8);
    }
    const QColor color = isEnabled() ? _theme.colors.onSurface : _theme.colors.disabledText;
    painter.drawPixmap(QPointF(7, 7), iconPixmap(_icon, color, 18, this));
  }
  void enterEvent(QEnterEvent*) override { update(); }
  void leaveEvent(QEvent*) override { update(); }
  void focusInEvent(QFocusEvent* event) override {
    _keyFocus = isKeyboardFocusReason(event->reason());
    QAbstractButton::focusInEvent(event);
  }
  void focusOutEvent(QFocusEvent* event) override {
    _keyFocus = false;
    QAbstractButton::focusOutEvent(event);
  }

 private:
  QString _icon;
  HalvynTheme _theme;
  bool _keyFocus = false;
  // Where the mouse pressed it; none for a click from the keyboard.
  std::optional<QPointF> _pressedAt;
};

// A radio tile of the default action.
class RadioTile final : public QAbstractButton {
 public:
  RadioTile(const QString& label, bool checked, bool enabled, const HalvynTheme& theme,
            QWidget* parent)
      : QAbstractButton(parent), _theme(theme) {
    setText(label);
    setCheckable(true);
    setChecked(checked);
    setEnabled(enabled);
    setAccessibleName(label);
    setFixedWidth(84);
    setMinimumHeight(34);
    setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setFocusPolicy(Qt::TabFocus);  // a click leaves no focus look behind
  }
  QSize sizeHint() const override { return {84, 34}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const auto& c = _theme.colors;
    const QColor accent = isEnabled() ? c.primary : c.disabledText;
    // The keyboard's focus shows on the border (in the text's ink on the checked tile, whose
    // border is already the accent).
    const QColor border = hasFocus()    ? (isChecked() ? c.onSurface : c.primary)
                          : isChecked() ? accent
                                        : c.outline;
    paintBox(painter, QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8,
             isChecked() ? withOpacity(accent, 0.10) : QColor(Qt::transparent), border);
    painter.drawPixmap(QPointF(10, (height() - 16) / 2.0),
                       iconPixmap(isChecked() ? "radio-on" : "radio-off",
                                  isChecked() ? accent : c.secondaryText, 16, this));
    painter.setFont(componentFont(this, 13, isChecked() ? kWeightBold : 500));
    painter.setPen(isEnabled() ? c.onSurface : c.disabledText);
    painter.drawText(QRectF(32, 0, width() - 36, height()), Qt::AlignLeft | Qt::AlignVCenter,
                     text());
  }

 private:
  HalvynTheme _theme;
};

// The outlined box of one rule list: its header with the add button, then the rows or the
// empty text.
class RuleGroup final : public QWidget {
 public:
  RuleGroup(const QString& title, const QString& emptyText, std::vector<QWidget*> rows,
            QWidget* addButton, const HalvynTheme& theme, QWidget* parent)
      : QWidget(parent), _theme(theme) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(1, 1, 1, 8);
    column->setSpacing(0);
    auto* header = new QHBoxLayout();
    header->setContentsMargins(12, 10, 12, 8);
    header->setSpacing(8);
    auto* heading = makeTextLabel(title, theme.colors.onSurface, 14, kWeightBold, this);
    heading->setTextFormat(Qt::PlainText);
    header->addWidget(heading, 1);
    header->addWidget(addButton);
    column->addLayout(header);
    if (rows.empty()) {
      auto* empty = makeTextLabel(emptyText, theme.colors.secondaryText, 13, 400, this);
      empty->setObjectName("routing-rule-group-empty");
      empty->setContentsMargins(12, 4, 12, 4);
      column->addWidget(empty);
    }
    for (QWidget* row : rows) column->addWidget(row);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintBox(painter, QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, Qt::transparent,
             _theme.colors.outline);
  }

 private:
  HalvynTheme _theme;
};

// One dense row: a leading icon, one or two lines of text, and the move and delete actions.
// `rule` tells the row's rule from the others of its list (the focus finds it again in a new card).
QWidget* ruleRow(const QString& rule, QWidget* icon, const QString& title, const QString& subtitle,
                 bool editable, std::function<void()> onMove, std::function<void()> onDelete,
                 const std::string& language, const HalvynTheme& theme, QWidget* parent) {
  auto* row = new QWidget(parent);
  row->setObjectName(kRuleRowKey);
  row->setProperty(kRuleProperty, rule);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(12, 4, 8, 4);
  line->setSpacing(10);
  icon->setParent(row);
  line->addWidget(icon);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(1);
  auto* heading = new ElidedLabel(title, theme.colors.onSurface, 14, 500, row);
  heading->setObjectName("routing-rule-title");
  new ElidedTextTip(heading);
  texts->addWidget(heading);
  if (!subtitle.isEmpty()) {
    auto* detail = new ElidedLabel(subtitle, theme.colors.secondaryText, 12, 400, row);
    detail->setObjectName("routing-rule-subtitle");
    new ElidedTextTip(detail);
    texts->addWidget(detail);
  }
  line->addLayout(texts, 1);
  auto* move = new RuleIconButton("swap", routingTx(language, "Move rule"), editable,
                                  std::move(onMove), theme, row);
  move->setObjectName("routing-rule-move");
  auto* remove = new RuleIconButton("delete", routingTx(language, "Delete custom rule"), editable,
                                    std::move(onDelete), theme, row);
  remove->setObjectName("routing-rule-delete");
  line->addWidget(move);
  line->addWidget(remove);
  return row;
}

MonoActionButton* addButton(const QString& label, const QString& key, bool enabled,
                            std::function<void()> onPressed, const HalvynTheme& theme,
                            QWidget* parent) {
  MonoActionButtonProps props;
  props.label = label;
  props.icon = "add";
  props.tone = MonoActionTone::primary;
  if (enabled) props.onPressed = std::move(onPressed);
  auto* button = new MonoActionButton(std::move(props), theme, parent);
  button->setObjectName(key);
  return button;
}

}  // namespace

RoutingRulesPageProps RoutingRulesPageProps::fromSettings(const SettingsPageProps& settings) {
  RoutingRulesPageProps props;
  props.languageCode = settings.languageCode;
  props.routingSnapshot = settings.routingSnapshot;
  props.routingStatus = settings.routingStatus;
  props.routingEditable = settings.routingEditable;
  props.onSetRoutingDefault = settings.onSetRoutingDefault;
  props.onAddWebsiteRule = settings.onAddWebsiteRule;
  props.onMoveWebsiteRule = settings.onMoveWebsiteRule;
  props.onDeleteWebsiteRule = settings.onDeleteWebsiteRule;
  props.applicationRules = settings.applicationRules;
  props.applicationRulesBusy = settings.applicationRulesBusy;
  props.onAddApplicationRule = settings.onAddApplicationRule;
  props.onMoveApplicationRule = settings.onMoveApplicationRule;
  props.onDeleteApplicationRule = settings.onDeleteApplicationRule;
  return props;
}

RoutingRulesPage::RoutingRulesPage(RoutingRulesPageProps props, RoutingRuleIcons icons,
                                   const HalvynTheme& theme, QWidget* parent)
    : QWidget(parent), _props(std::move(props)), _icons(std::move(icons)), _theme(theme) {
  setObjectName("routing-rules-page");
  _layout = new QVBoxLayout(this);
  _layout->setContentsMargins(0, 0, 0, 0);
  // The card keeps its own height; a taller page leaves the room below it.
  _layout->addStretch(1);
  _rebuild();
}

void RoutingRulesPage::setProps(RoutingRulesPageProps props) {
  // The settings page passes the shell's every build on (a traffic tick each second while
  // connected); the card is made again only when what it shows changed. Its controls read the
  // callbacks from the props when pressed, so the newest ones are used either way.
  const bool same = props.languageCode == _props.languageCode &&
                    props.routingSnapshot == _props.routingSnapshot &&
                    props.routingStatus == _props.routingStatus &&
                    props.routingEditable == _props.routingEditable &&
                    props.applicationRules == _props.applicationRules &&
                    props.applicationRulesBusy == _props.applicationRulesBusy;
  _props = std::move(props);
  if (!same) _rebuild();
}

void RoutingRulesPage::setTheme(const HalvynTheme& theme) {
  if (theme.brightness == _theme.brightness && theme.colors.primary == _theme.colors.primary) {
    return;
  }
  _theme = theme;
  _rebuild();
}

void RoutingRulesPage::setView(RoutingRulesView view) {
  if (_view == view) return;
  _view = view;
  _rebuild();
}

void RoutingRulesPage::_rebuild() {
  // A control chosen from the keyboard (a default tile taken with Space, a view segment) has it
  // again in the new card. The rows' buttons share their keys: a row's button is found again by
  // its list, its rule and its place (see _placeRowFocus).
  QWidget* focused = QApplication::focusWidget();
  QWidget* row = focused && isAncestorOf(focused) ? focused->parentWidget() : nullptr;
  if (row && row->objectName() == kRuleRowKey && row->parentWidget()) {
    const auto rows = rowsOf(row->parentWidget());
    const auto at = std::find(rows.begin(), rows.end(), row);
    _rowFocus =
        RowFocus{row->parentWidget()->objectName(), focused->objectName(),
                 row->property(kRuleProperty).toString(), static_cast<int>(at - rows.begin())};
  } else if (focused != this) {
    // Anything else that had the keyboard, or it is elsewhere: an earlier row's is over.
    _rowFocus.reset();
  }
  holdFocusForRebuild(this, _focusKey);
  if (_rowFocus || (!_focusKey.isEmpty() && findChildren<QWidget*>(_focusKey).size() != 1)) {
    _focusKey.clear();
  }
  if (_card) {
    // A control of the old card may be the caller: it goes once control returns to the loop,
    // and is out of the page from now on.
    _layout->removeWidget(_card);
    _card->hide();
    _card->setParent(nullptr);
    _card->deleteLater();
  }
  const std::string& language = _props.languageCode;
  auto* body = new QWidget();
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  MonoSegmentedProps segments;
  segments.value = viewName(_view);
  segments.values = {viewName(RoutingRulesView::websites),
                     viewName(RoutingRulesView::applications)};
  segments.labelOf = [language](const QString& value) {
    return routingTx(language, value.endsWith("websites") ? "Websites" : "Applications");
  };
  segments.onChanged = [this](const QString& value) {
    // Later, from the event loop: the segmented control goes with this build.
    const RoutingRulesView view =
        value.endsWith("websites") ? RoutingRulesView::websites : RoutingRulesView::applications;
    QMetaObject::invokeMethod(
        this, [this, view] { setView(view); }, Qt::QueuedConnection);
  };
  segments.selectedColor = _theme.colors.primary;
  segments.selectedTextColor = _theme.colors.onPrimary;
  segments.unselectedColor =
      QColor::fromRgba(_theme.brightness == Brightness::dark ? 0xFF1C1C20 : 0xFFF0F0F2);
  segments.unselectedBorderColor = _theme.colors.outline;
  segments.minItemWidth = 120;
  segments.itemHorizontalPadding = 14;
  segments.keyPrefix = "routing-rules-view";
  auto* segmented = new MonoSegmented(std::move(segments), _theme, body);
  column->addWidget(segmented, 0, Qt::AlignLeft);
  column->addSpacing(16);
  column->addWidget(_view == RoutingRulesView::websites ? _buildWebsites(body)
                                                        : _buildApplications(body));

  auto* title = new QWidget();
  auto* titleRow = new QHBoxLayout(title);
  titleRow->setContentsMargins(0, 0, 0, 0);
  titleRow->setSpacing(8);
  auto* icon = makePlainLabel(title);
  icon->setObjectName("settings-custom-rules-icon");
  icon->setPixmap(iconPixmap("route", _theme.colors.primary, 20, this));
  titleRow->addWidget(icon);
  titleRow->addWidget(makeTextLabel(routingTx(language, "Custom Rules"), _theme.colors.onSurface,
                                    16, kWeightBold, title),
                      1);

  CardPanelProps card;
  card.titleView = title;
  card.child = body;
  _card = new CardPanel(std::move(card), _theme, this);
  _layout->insertWidget(0, _card);
  // Shown now rather than from the event loop, so the control that had the keyboard can take it.
  _card->show();
  restoreFocusAfterRebuild(this, _focusKey);
  if (_rowFocus && hasFocus() && _placeRowFocus(*_rowFocus)) _rowFocus.reset();
}

bool RoutingRulesPage::_placeRowFocus(const RowFocus& at) {
  QWidget* list = nullptr;
  for (QWidget* candidate : findChildren<QWidget*>(at.list)) {
    if (candidate->isVisibleTo(this)) list = candidate;
  }
  if (!list) return true;  // another view: the page keeps it
  // The same rule's button while it is still in the list (the status or the language changed);
  // once it went (deleted, or moved to the other list), the same button of the row that took its
  // place, or of the row above when it was the last; in an emptied list, its add button.
  const auto rows = rowsOf(list);
  QWidget* row = nullptr;
  for (QWidget* candidate : rows) {
    if (candidate->property(kRuleProperty).toString() == at.rule) row = candidate;
  }
  if (!row && !rows.empty()) row = rows[std::min<std::size_t>(at.index, rows.size() - 1)];
  QWidget* target = nullptr;
  if (row) {
    target = row->findChild<QWidget*>(at.button);
  } else {
    for (auto* button : list->findChildren<QAbstractButton*>()) {
      if (button->objectName().contains("-add-")) target = button;
    }
  }
  // A control turned off while the change runs gets it on a later build.
  return !target || handHeldFocus(this, target);
}

QWidget* RoutingRulesPage::_buildWebsites(QWidget* parent) {
  const std::string& language = _props.languageCode;
  const bool editable = _props.routingEditable;
  auto* view = new QWidget(parent);
  view->setObjectName("routing-websites");
  auto* column = new QVBoxLayout(view);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  column->addWidget(makeTextLabel(routingTx(language, "Custom rules only apply in Rule mode"),
                                  _theme.colors.secondaryText, 13, 400, view));

  auto* defaults = new QHBoxLayout();
  defaults->setSpacing(12);
  // The question wraps in a narrow window rather than widening the page (Spanish at 660 px).
  auto* question = new OneLineWhileItFits(view);
  question->setTextFormat(Qt::PlainText);
  question->setText(routingTx(language, "Unconfigured websites default to:"));
  styleTextLabel(question, _theme.colors.onSurface, 14, kWeightBold);
  question->setWordWrap(true);
  defaults->addWidget(question);
  for (RoutingAction action : {RoutingAction::direct, RoutingAction::proxy}) {
    auto* tile =
        new RadioTile(routingTx(language, action == RoutingAction::direct ? "Direct" : "Proxy"),
                      _props.routingSnapshot.defaultAction == action, editable, _theme, view);
    tile->setObjectName("routing-default-" + actionName(action));
    connect(tile, &QAbstractButton::clicked, tile, [tile, self = QPointer(this), action] {
      // The shell's next build shows the choice; until then the tile keeps its state.
      tile->setChecked(!tile->isChecked());
      if (self && self->_props.onSetRoutingDefault) self->_props.onSetRoutingDefault(action);
    });
    defaults->addWidget(tile);
  }
  defaults->addStretch(1);
  column->addLayout(defaults);

  auto* status = makeTextLabel(routingTx(language, routingStatusKey(_props.routingStatus)),
                               _theme.colors.secondaryText, 12, 600, view);
  status->setObjectName("routing-status");
  column->addWidget(status);

  const auto sorted = _props.routingSnapshot.sortedRules();
  QWidget* lists[2] = {nullptr, nullptr};
  int index = 0;
  for (RoutingAction action : {RoutingAction::proxy, RoutingAction::direct}) {
    // Made before the rows, so that Tab reaches it first, as it shows above them.
    auto* add = addButton(
        routingTx(language, "Add Website"), "routing-add-" + actionName(action), editable,
        [self = QPointer(this), action] {
          if (self && self->_props.onAddWebsiteRule) self->_props.onAddWebsiteRule(action);
        },
        _theme, view);
    std::vector<QWidget*> rows;
    for (const auto& rule : sorted) {
      if (rule.action != action) continue;
      rows.push_back(ruleRow(
          QString::fromStdString(rule.domain),
          new WebsiteIcon(rule.domain, _icons.websites.get(), _theme),
          QString::fromStdString(rule.displayDomain.empty() ? rule.domain : rule.displayDomain),
          QString(), editable,
          [self = QPointer(this), rule] {
            if (self && self->_props.onMoveWebsiteRule) self->_props.onMoveWebsiteRule(rule);
          },
          [self = QPointer(this), rule] {
            if (self && self->_props.onDeleteWebsiteRule) self->_props.onDeleteWebsiteRule(rule);
          },
          language, _theme, view));
    }
    auto* group = new RuleGroup(
        routingTx(language, action == RoutingAction::proxy ? "Always Proxy Websites"
                                                           : "Always Direct Websites"),
        routingTx(language, "No custom rules"), rows, add, _theme, view);
    group->setObjectName("routing-websites-" + actionName(action));
    lists[index++] = group;
  }
  column->addWidget(new RoutingColumns(lists[0], lists[1], view));
  return view;
}

QWidget* RoutingRulesPage::_buildApplications(QWidget* parent) {
  const std::string& language = _props.languageCode;
  const bool editable = !_props.applicationRulesBusy;
  auto* view = new QWidget(parent);
  view->setObjectName("routing-applications");
  auto* column = new QVBoxLayout(view);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  column->addWidget(
      makeTextLabel(routingTx(language, "Application rules apply in every proxy mode"),
                    _theme.colors.secondaryText, 13, 400, view));
  QWidget* lists[2] = {nullptr, nullptr};
  int index = 0;
  for (RoutingAction action : {RoutingAction::proxy, RoutingAction::direct}) {
    auto* add = addButton(
        routingTx(language, "Add Application"), "application-routing-add-" + actionName(action),
        editable,
        [self = QPointer(this), action] {
          if (self && self->_props.onAddApplicationRule) self->_props.onAddApplicationRule(action);
        },
        _theme, view);
    std::vector<QWidget*> rows;
    for (const auto& rule : _props.applicationRules) {
      if (rule.action != action) continue;
      rows.push_back(ruleRow(
          QString::fromStdString(rule.executablePath),
          new ApplicationIcon(rule.executablePath, _icons.applications.get(), _theme),
          QString::fromStdString(rule.displayName),
          // A process name that only repeats the title ("bash" under "bash") says nothing more.
          rule.processName == rule.displayName ? QString()
                                               : QString::fromStdString(rule.processName),
          editable,
          [self = QPointer(this), rule] {
            if (self && self->_props.onMoveApplicationRule)
              self->_props.onMoveApplicationRule(rule);
          },
          [self = QPointer(this), rule] {
            if (self && self->_props.onDeleteApplicationRule) {
              self->_props.onDeleteApplicationRule(rule);
            }
          },
          language, _theme, view));
    }
    auto* group = new RuleGroup(
        routingTx(language, action == RoutingAction::proxy ? "Always Proxy Applications"
                                                           : "Always Direct Applications"),
        routingTx(language, "No application rules"), rows, add, _theme, view);
    group->setObjectName("routing-applications-" + actionName(action));
    lists[index++] = group;
  }
  column->addWidget(new RoutingColumns(lists[0], lists[1], view));
  return view;
}

RoutingColumns::RoutingColumns(QWidget* first, QWidget* second, QWidget* parent)
    : QWidget(parent), _first(first), _second(second) {
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(12);
  first->setParent(this);
  second->setParent(this);
  _sideBySide = false;
  _place(true);
}

void RoutingColumns::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _place(routingColumnsSideBySide(width()));
}

void RoutingColumns::_place(bool sideBySide) {
  if (sideBySide == _sideBySide) return;
  _sideBySide = sideBySide;
  auto* grid = static_cast<QGridLayout*>(layout());
  grid->removeWidget(_first);
  grid->removeWidget(_second);
  grid->setColumnStretch(1, 0);
  grid->setColumnStretch(0, 0);
  if (sideBySide) {
    grid->addWidget(_first, 0, 0, Qt::AlignTop);
    grid->addWidget(_second, 0, 1, Qt::AlignTop);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
  } else {
    grid->addWidget(_first, 0, 0);
    grid->addWidget(_second, 1, 0);
    grid->setColumnStretch(0, 1);
  }
  // The height changed with the arrangement: the layouts above must not keep the other one's.
  updateGeometry();
}

QSize RoutingColumns::minimumSizeHint() const {
  // As narrow as the lists one above the other, whichever way they stand now: side by side they
  // would ask for both widths, and a window narrowed past them would be held wider than it is
  // until the lists had gone one above the other.
  const QSize first = _first->minimumSizeHint();
  const QSize second = _second->minimumSizeHint();
  return {std::max(first.width(), second.width()), layout()->minimumSize().height()};
}

}  // namespace halvyn
