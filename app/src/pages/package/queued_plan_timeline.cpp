#include "pages/package/queued_plan_timeline.h"

#include <QApplication>
#include <QEnterEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "components/busy_spinner.h"
#include "components/component_style.h"
#include "components/mono_buttons.h"
#include "components/overlay_host.h"
#include "components/texts/plan_shop_texts.h"
#include "components/tween.h"
#include "l10n/translations.h"
#include "models/json_readers.h"

namespace halvyn {

namespace {

QString timelineText(const std::string& language, const char* key,
                     const TranslationArgs& args = {}) {
  return QString::fromStdString(t(language, key, args));
}

// Asks before the current plan is ended; true only for "Activate now".
QCoro::Task<bool> confirmActivation(QPointer<QWidget> context, std::string language,
                                    std::string planName, HalvynTheme theme) {
  if (!context) co_return false;
  auto* content = new QFrame();
  content->setObjectName("queued-plan-activate-dialog");
  content->setProperty("variant", "card");
  content->setFixedWidth(420);
  setThemedStyleSheet(content, theme);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(24, 22, 24, 18);
  column->setSpacing(12);
  column->addWidget(makeTextLabel(timelineText(language, "Activate queued plan now?"),
                                  theme.colors.onSurface, 17, kWeightBold, content));
  auto* text = makeTextLabel(
      timelineText(language,
                   "Your current plan will end immediately and {plan} will become active now.",
                   {{"plan", planName}}),
      mutedText(theme), 13, 400, content);
  text->setTextFormat(Qt::PlainText);
  text->setWordWrap(true);
  column->addWidget(text);
  // Named answers: GCC 12 mishandles temporaries with destructors in a co_await expression.
  SheetAnswer no{timelineText(language, "Cancel"), "queued-plan-activate-cancel"};
  SheetAnswer yes{timelineText(language, "Activate now"), "queued-plan-activate-confirm"};
  const bool confirmed = co_await askInSheet(context, content, column, no, yes);
  co_return confirmed;
}

// The activate button's slot is 92 wide: its label is small, with little padding, and cut with an
// ellipsis where a language's words are longer than the slot.
constexpr int kActivateSlotWidth = 92;
constexpr int kActivatePadding = 2;
const QString kActivateSheet =
    QStringLiteral("padding: 0px %1px; font-size: 11px; font-weight: 600;").arg(kActivatePadding);

QString activateLabel(const QPushButton* button, const std::string& language) {
  const QFontMetrics metrics(componentFont(button, 11, 600));
  return metrics.elidedText(timelineText(language, "Activate now"), Qt::ElideRight,
                            kActivateSlotWidth - 2 * kActivatePadding);
}

// A step's row: the activate button shows while the pointer or the keyboard's focus is inside
// the step, and while its activation runs, when it shows the spinner in place of its label. It
// fades in and out over 160 ms. Its left rail draws the line down to the next step's circle.
class StepRow final : public QWidget {
 public:
  StepRow(bool last, QColor rail, QWidget* parent)
      : QWidget(parent),
        _last(last),
        _rail(rail),
        _fade(this, 160, QEasingCurve::OutCubic, [this] { _showFade(); }) {}
  QPushButton* button = nullptr;
  ButtonSpinner* spinner = nullptr;
  std::string language;
  std::int64_t queueId = 0;
  bool hovered = false;
  bool focused = false;
  bool activating = false;
  static constexpr int kRailWidth = 18;
  static constexpr int kCircle = 14;

  // The activate button: hidden until the step is hovered or focused.
  void setButton(QPushButton* activate) {
    button = activate;
    _opacity = new QGraphicsOpacityEffect(button);
    _opacity->setOpacity(0);
    button->setGraphicsEffect(_opacity);
    sync();
  }
  // Watches a control of the step for the keyboard's focus (the order link, the button).
  void watchFocus(QWidget* control) { control->installEventFilter(this); }
  double buttonOpacity() const { return _fade.value(); }
  void setActivating(bool on) {
    if (!button || on == activating) return;
    activating = on;
    button->setEnabled(!on);
    button->setText(on ? QString() : activateLabel(button, language));
    spinner->setSpinning(on);
    sync();
  }
  void sync() {
    if (!button) return;
    // Invisible but still reachable by the keyboard: reaching it shows it.
    const bool shown = hovered || focused || activating;
    button->setAttribute(Qt::WA_TransparentForMouseEvents, !shown);
    button->setProperty("shown", shown);
    // A step made anew (a rebuild while its activation runs) shows its button at once.
    if (isVisible()) {
      _fade.moveTo(shown ? 1 : 0);
    } else {
      _fade.jumpTo(shown ? 1 : 0);
    }
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
      // The focus has moved by now: it is inside the step or it has left it.
      const QWidget* focus = QApplication::focusWidget();
      focused = focus && isAncestorOf(focus);
      sync();
    }
    return QWidget::eventFilter(watched, event);
  }

 protected:
  void enterEvent(QEnterEvent* event) override {
    hovered = true;
    sync();
    QWidget::enterEvent(event);
  }
  void leaveEvent(QEvent* event) override {
    hovered = false;
    sync();
    QWidget::leaveEvent(event);
  }
  void paintEvent(QPaintEvent*) override {
    if (_last) return;
    // From just inside the circle's lower edge to the step's end, where the next circle starts.
    QPainter painter(this);
    painter.fillRect(QRect(kRailWidth / 2, kCircle - 1, 1, height() - (kCircle - 1)), _rail);
  }

 private:
  void _showFade() {
    if (_opacity) _opacity->setOpacity(_fade.value());
  }

  bool _last;
  QColor _rail;
  QGraphicsOpacityEffect* _opacity = nullptr;
  Tween _fade;
};

// The disclosure's chevron: it points right while the steps are hidden and turns a quarter turn
// down as they open (240 ms, ease-out cubic).
class DisclosureChevron final : public QWidget {
 public:
  DisclosureChevron(QColor color, bool down, QWidget* parent)
      : QWidget(parent),
        _color(color),
        _turn(
            this, 240, QEasingCurve::OutCubic, [this] { update(); }, down ? 90 : 0) {
    setObjectName("queued-plans-chevron");
    setFixedSize(14, 14);
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  void point(bool down) { _turn.moveTo(down ? 90 : 0); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.translate(width() / 2.0, height() / 2.0);
    painter.rotate(_turn.value());
    painter.translate(-width() / 2.0, -height() / 2.0);
    painter.drawPixmap(0, 0, iconPixmap("chevron-right", _color, 14, this));
  }

 private:
  QColor _color;
  Tween _turn;
};

}  // namespace

QueuedPlanTimeline::QueuedPlanTimeline(QueuedPlanTimelineProps props, const HalvynTheme& theme,
                                       QWidget* parent)
    : QWidget(parent), _props(std::move(props)), _theme(theme), _expanded(_props.expanded) {
  for (const std::string& name : _props.planNames) {
    const std::string trimmed = trimText(name);
    if (!trimmed.empty()) _names.push_back(trimmed);
  }
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  if (_names.empty()) {
    hide();
    return;
  }
  const std::string& language = _props.languageCode;
  auto* disclosure = new QPushButton(this);
  disclosure->setObjectName("queued-plans-disclosure");
  disclosure->setFlat(true);
  disclosure->setCursor(Qt::PointingHandCursor);
  disclosure->setAccessibleName(
      QString::fromStdString(queuedPlansPendingLabel(language, static_cast<int>(_names.size()))));
  disclosure->setStyleSheet("QPushButton { border: none; background: transparent; padding: 0; }");
  auto* row = new QHBoxLayout(disclosure);
  row->setContentsMargins(0, 2, 0, 2);
  row->setSpacing(6);
  auto* warning = makePlainLabel(disclosure);
  warning->setPixmap(iconPixmap("warning", QColor::fromRgba(kStateAmber), 14, this));
  row->addWidget(warning);
  row->addWidget(makeTextLabel(
      QString::fromStdString(queuedPlansPendingLabel(language, static_cast<int>(_names.size()))),
      mutedText(theme), 12, 600, disclosure));
  _chevron = new DisclosureChevron(theme.colors.primary, _expanded, disclosure);
  row->addWidget(_chevron);
  row->addStretch(1);
  disclosure->setMinimumHeight(22);
  column->addWidget(disclosure);

  _steps = new QWidget(this);
  _steps->setObjectName("queued-plans-timeline");
  auto* steps = new QVBoxLayout(_steps);
  steps->setContentsMargins(8, 2, 0, 0);
  steps->setSpacing(0);
  for (int i = 0; i < static_cast<int>(_names.size()); ++i) steps->addWidget(_buildStep(i));
  column->addWidget(_steps);
  connect(disclosure, &QPushButton::clicked, this, [this] {
    setExpanded(!_expanded);
    if (_props.onExpandedChanged) _props.onExpandedChanged(_expanded);
  });
  // The steps' height changes over 280 ms, anchored at the top; made when the disclosure is first
  // used, it runs only while the height changes.
  _steps->setVisible(_expanded);
  disclosure->setProperty("expanded", _expanded);
  if (!_props.activations) _props.activations = std::make_shared<QueuedPlanActivations>();
  connect(_props.activations.get(), &QueuedPlanActivations::changed, this,
          [this] { _syncActivations(); });
  _syncActivations();
}

void QueuedPlanTimeline::setExpanded(bool expanded) {
  if (!_steps || expanded == _expanded) return;
  _expanded = expanded;
  static_cast<DisclosureChevron*>(_chevron)->point(expanded);
  if (auto* disclosure = findChild<QPushButton*>("queued-plans-disclosure")) {
    disclosure->setProperty("expanded", expanded);
  }
  if (!_heightAnimation) {
    _heightAnimation = new QVariantAnimation(this);
    _heightAnimation->setDuration(280);
    _heightAnimation->setEasingCurve(QEasingCurve::OutCubic);
    connect(_heightAnimation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { _steps->setMaximumHeight(value.toInt()); });
    connect(_heightAnimation, &QVariantAnimation::finished, this, [this] {
      // At rest the steps take their own height again, or none at all.
      _steps->setMaximumHeight(QWIDGETSIZE_MAX);
      _steps->setVisible(_expanded);
    });
  }
  const int from = _steps->isVisible() ? _steps->height() : 0;
  _steps->setVisible(true);
  const int full = _steps->sizeHint().height();
  _heightAnimation->stop();
  _heightAnimation->setStartValue(from);
  _heightAnimation->setEndValue(expanded ? full : 0);
  _steps->setMaximumHeight(from);
  _heightAnimation->start();
}

void QueuedPlanTimeline::_syncActivations() {
  if (!_steps) return;
  for (auto* step : _steps->findChildren<StepRow*>(QString(), Qt::FindDirectChildrenOnly)) {
    step->setActivating(step->queueId > 0 && _props.activations->running(step->queueId));
  }
}

QWidget* QueuedPlanTimeline::_buildStep(int index) {
  const std::string& language = _props.languageCode;
  const std::size_t i = static_cast<std::size_t>(index);
  const std::string orderNumber =
      i < _props.orderNumbers.size() ? trimText(_props.orderNumbers[i]) : std::string();
  const std::int64_t queueId = i < _props.queueIds.size() ? _props.queueIds[i] : 0;
  auto* step = new StepRow(index + 1 == static_cast<int>(_names.size()),
                           withOpacity(_theme.colors.outline, 0.72), _steps);
  step->setObjectName(QString("queued-plan-step-%1").arg(index));
  auto* row = new QHBoxLayout(step);
  row->setContentsMargins(0, 0, 0, 8);
  row->setSpacing(7);
  auto* number = makePlainLabel(QString::number(index + 1), step);
  number->setObjectName("queued-plan-step-number");
  number->setAlignment(Qt::AlignCenter);
  number->setFixedSize(StepRow::kCircle, StepRow::kCircle);
  number->setStyleSheet(QString("background: %1; color: %2; border-radius: %3px; font-size: 8px; "
                                "font-weight: 900;")
                            .arg(cssColor(_theme.colors.primary), cssColor(_theme.colors.onPrimary))
                            .arg(StepRow::kCircle / 2));
  // The rail: the circle in the middle of its 18-pixel column.
  auto* rail = new QVBoxLayout();
  rail->setContentsMargins(0, 0, 0, 0);
  rail->addWidget(number, 0, Qt::AlignHCenter | Qt::AlignTop);
  rail->addStretch(1);
  auto* railBox = new QWidget(step);
  railBox->setFixedWidth(StepRow::kRailWidth);
  railBox->setLayout(rail);
  row->addWidget(railBox);
  auto* body = new QVBoxLayout();
  body->setSpacing(1);
  auto* title = makeTextLabel(QString::fromStdString(queuedPlanQueuedLabel(language, _names[i])),
                              _theme.colors.onSurface, 11, kWeightBold, step);
  title->setTextFormat(Qt::PlainText);
  body->addWidget(title);
  auto* line = new QHBoxLayout();
  line->setSpacing(0);
  auto* continuation =
      makeTextLabel(QString::fromStdString(queuedPlanContinuation(language, _names, index)),
                    mutedText(_theme), 10, 400, step);
  continuation->setTextFormat(Qt::PlainText);
  line->addWidget(continuation);
  if (!orderNumber.empty()) {
    line->addWidget(
        makeTextLabel(QString::fromStdString(" · " + queuedPlanSourceOrderLabel(language)),
                      mutedText(_theme), 10, 400, step));
    auto* link = new QPushButton(QString::fromStdString(maskedOrderNumber(orderNumber)), step);
    link->setObjectName(QString("queued-plan-order-%1").arg(index));
    link->setFlat(true);
    link->setCursor(Qt::PointingHandCursor);
    link->setStyleSheet(QString("QPushButton { border: none; background: transparent; padding: 0; "
                                "color: %1; font-size: 10px; font-weight: 700; "
                                "text-decoration: underline; }")
                            .arg(cssColor(_theme.colors.primary)));
    connect(link, &QPushButton::clicked, this, [open = _props.onOpenOrders] {
      if (open) open();
    });
    step->watchFocus(link);
    line->addWidget(link);
  }
  line->addStretch(1);
  body->addLayout(line);
  row->addLayout(body, 1);
  if (queueId >= 1) {
    auto* button = new QPushButton(step);
    button->setObjectName(QString("queued-plan-activate-%1").arg(index));
    markTextButton(button);
    button->setStyleSheet(kActivateSheet);
    button->setFixedSize(kActivateSlotWidth, 30);
    button->setText(activateLabel(button, language));
    button->setAccessibleName(timelineText(language, "Activate now"));
    button->setIconSize(QSize(14, 14));
    step->language = language;
    step->queueId = queueId;
    step->spinner = new ButtonSpinner(button, _theme.colors.primary, 14, 2);
    step->setButton(button);
    step->watchFocus(button);
    connect(button, &QPushButton::clicked, this,
            [this, index, button] { _confirmActivation(index, button); });
    row->addWidget(button, 0, Qt::AlignTop);
  }
  return step;
}

void QueuedPlanTimeline::_confirmActivation(int index, QPushButton* button) {
  const std::size_t i = static_cast<std::size_t>(index);
  const std::int64_t queueId = i < _props.queueIds.size() ? _props.queueIds[i] : 0;
  if (queueId <= 0 || _props.activations->running(queueId)) return;
  // The question may outlive this timeline (the card is rebuilt whenever the plans or the user
  // reload, as after a redeem): it stands over the frame that holds the overlays (the runner's
  // window is its parent), and the answer goes to the page's activations while the page is there.
  OverlayHost* host = OverlayHost::find(button);
  auto run = [](QPointer<QWidget> context, std::string language, std::string name,
                std::int64_t queueId, std::weak_ptr<QueuedPlanActivations> page,
                QueuedPlanActivations::Activate activate, HalvynTheme theme) -> QCoro::Task<void> {
    const bool confirmed = co_await confirmActivation(context, language, name, theme);
    const auto activations = page.lock();
    if (!confirmed || !activations || !activate) co_return;
    activations->start(queueId, name, std::move(activate));
  };
  _props.activations->tasks().start(
      run(QPointer<QWidget>(host ? host->root() : nullptr), _props.languageCode, _names[i], queueId,
          _props.activations, _props.onActivate, _theme),
      "queued plan activation");
}

void QueuedPlanActivations::start(std::int64_t queueId, std::string planName, Activate activate) {
  if (running(queueId) || !activate) return;
  _running.insert(queueId);
  Q_EMIT changed();
  _tasks.start(_run(this, queueId, std::move(planName), std::move(activate)),
               "queued plan activation");
}

QCoro::Task<void> QueuedPlanActivations::_run(QPointer<QueuedPlanActivations> self,
                                              std::int64_t queueId, std::string planName,
                                              Activate activate) {
  try {
    auto activating = activate(queueId, std::move(planName));
    co_await std::move(activating);
  } catch (...) {
    // The shell reports the outcome itself.
  }
  if (!self) co_return;
  self->_running.erase(queueId);
  Q_EMIT self->changed();
}

}  // namespace halvyn
