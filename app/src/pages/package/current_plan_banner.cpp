/*
 * Builds the card that shows the current plan, its expiry, the traffic left and a refresh button,
 * and paints its tinted background. The constructor creates the content once from the props; after
 * that, _place only moves four finished blocks between a wide row and a narrow stack as the width
 * changes. The near-expiry state is worked out in the constructor and kept, because paintEvent
 * needs it for the same tint that the text colours were matched to. User actions leave through the
 * callbacks in the props.
 */
#include "pages/package/current_plan_banner.h"

#include <QBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>

#include "components/component_style.h"
#include "components/flow_layout.h"
#include "components/mono_buttons.h"
#include "components/mono_figures.h"
#include "components/subscription_banners.h"
#include "components/texts/plan_texts.h"
#include "components/texts/subscription_texts.h"
#include "l10n/translations.h"
#include "models/json_readers.h"
#include "pages/package/queued_plan_timeline.h"

namespace halvyn {

namespace {

QString bannerText(const std::string& language, const char* key) {
  return QString::fromStdString(t(language, key));
}

QLabel* iconLabel(const char* name, const QColor& color, int size, QWidget* parent) {
  auto* label = makePlainLabel(parent);
  label->setPixmap(iconPixmap(name, color, size, parent));
  return label;
}

// The banner's top-left tint (its gradient fades to the surface towards the other corner).
QColor bannerTint(const HalvynTheme& theme, bool expiresSoon) {
  // The translucent state colour is laid over the surface, giving the plain colour that readableOn
  // can measure text against and that paintEvent starts its gradient with.
  const QColor surface = theme.colors.surface;
  return expiresSoon ? over(withOpacity(QColor::fromRgba(kStateAmber), 0.08), surface)
                     : over(withOpacity(theme.colors.primary, 0.07), surface);
}

// The expiry line: when the plan is due, or for one that has run out, the day it did ("Expires
// in 0 days" would contradict the "Plan expired" tag above it).
std::string expiryLine(const std::string& language, const UserInfo* user, bool expired,
                       std::int64_t now) {
  // An end date that cannot be written falls through to the general summary, so the line is not
  // left with a gap.
  if (expired && user) {
    const std::string date = _subscriptionDate(user->subscription.endAt);
    if (!date.empty()) return t(language, "Plan expired detail", {{"date", date}});
  }
  return packageExpirySummary(language, user, now);
}

}  // namespace

// props is moved into _props before the body runs, so the body must read _props; the parameter no
// longer holds its values.
CurrentPlanBanner::CurrentPlanBanner(CurrentPlanBannerProps props, const HalvynTheme& theme,
                                     QWidget* parent)
    : QWidget(parent), _props(std::move(props)), _theme(theme) {
  setObjectName("current-plan-banner");
  setMinimumHeight(104);
  const std::string& language = _props.languageCode;
  const UserInfo* user = _props.user ? &*_props.user : nullptr;
  const std::int64_t now = _props.nowMs;
  // Without a user an empty state stands in, so that alert can be read without a check.
  const SubscriptionAccessState alert =
      user ? user->subscriptionAlertState() : SubscriptionAccessState::empty();
  // A queued name of blanks counts as no queue. This also implies that user is set, which the
  // queued branch below relies on when it dereferences it.
  const bool hasQueued = user && !trimText(alert.queuedPlanName).empty();
  // Prefers the account's full list of queued plans; if that is empty, the one name from the alert
  // becomes a list of one entry.
  std::vector<std::string> queuedNames = user && !user->queuedPlanNames.empty()
                                             ? user->queuedPlanNames
                                             : std::vector<std::string>{alert.queuedPlanName};
  const bool expired = user && packageHasExpired(user, now);
  // Kept as a member because paintEvent runs long after this constructor's locals are gone.
  _expiresSoon = user && packageExpiresSoon(user, now);
  const bool trafficLow = packageTrafficIsLow(user, _props.plans);
  // State colours as text: taken towards readable on the banner's tint (its darkest ground in the
  // light theme, its lightest in the dark one).
  const QColor red =
      readableOn(QColor::fromRgba(kStateRed), bannerTint(theme, _expiresSoon), isDark(theme));
  const QColor green =
      readableOn(QColor::fromRgba(kStateGreen), bannerTint(theme, _expiresSoon), isDark(theme));

  // Icon tile.
  auto* tile = makePlainLabel(this);
  tile->setFixedSize(46, 46);
  tile->setAlignment(Qt::AlignCenter);
  tile->setPixmap(iconPixmap(user ? "shield-check" : "package", theme.colors.primary, 24, this));
  tile->setStyleSheet(QString("background: %1; border-radius: 12px;")
                          .arg(cssColor(withOpacity(theme.colors.primary, 0.12))));
  _icon = tile;

  // Plan block.
  _planBlock = new QWidget(this);
  auto* plan = new QVBoxLayout(_planBlock);
  plan->setContentsMargins(0, 0, 0, 0);
  plan->setSpacing(6);
  auto* heading = new QWidget(_planBlock);
  heading->setObjectName("current-plan-heading");
  auto* headingRow = new QHBoxLayout(heading);
  headingRow->setContentsMargins(0, 0, 0, 0);
  headingRow->setSpacing(8);
  headingRow->addWidget(
      makeTextLabel(bannerText(language, "Current package"), mutedText(theme), 12, 600, heading));
  if (user) {
    const QColor tone = QColor::fromRgba(expired ? kStateRed : kStateGreen);
    const QColor fill = withOpacity(tone, isDark(theme) ? 0.18 : 0.12);
    auto* tag = new MonoTag(
        bannerText(language, expired ? "Plan expired" : "Plan active"), fill,
        readableOn(tone, over(fill, bannerTint(theme, _expiresSoon)), isDark(theme)), heading);
    tag->setObjectName("current-plan-status");
    headingRow->addWidget(tag);
  }
  headingRow->addStretch(1);
  plan->addWidget(heading);
  // Three cases: no user asks for a sign-in, a user with a blank plan name has no package, and
  // otherwise the plan's own name is shown untranslated.
  QString titleText = bannerText(language, "Please sign in to view package");
  if (user) {
    const std::string name = trimText(user->planName);
    titleText =
        name.empty() ? bannerText(language, "No active package") : QString::fromStdString(name);
  }
  // One line, cut with an ellipsis: a long plan name does not widen the card.
  auto* title = new ElidedLabel(titleText, theme.colors.onSurface, 22, kWeightHeaviest, _planBlock);
  title->setObjectName("current-plan-title");
  auto* expiry = new QWidget(_planBlock);
  auto* expiryRow = new QHBoxLayout(expiry);
  expiryRow->setContentsMargins(0, 0, 0, 0);
  expiryRow->setSpacing(5);
  // A near expiry changes colour, icon size, text size and weight together, so the warning does
  // not rest on colour alone.
  const QColor expiryColor = _expiresSoon ? red : mutedText(theme);
  expiryRow->addWidget(iconLabel("clock", expiryColor, _expiresSoon ? 16 : 14, expiry));
  auto* expiryText =
      makeTextLabel(QString::fromStdString(expiryLine(language, user, expired, now)), expiryColor,
                    _expiresSoon ? 14 : 12, _expiresSoon ? kWeightHeaviest : 500, expiry);
  expiryText->setObjectName("current-plan-expiry-text");
  expiryRow->addWidget(expiryText);
  expiryRow->addStretch(1);
  if (hasQueued) {
    // The title and the expiry share a row that wraps: the expiry goes under a title that
    // leaves it no room.
    auto* titleRow = new QWidget(_planBlock);
    titleRow->setObjectName("current-plan-title-row");
    auto* row = new FlowLayout(titleRow, 12, 4);
    row->addWidget(title);
    // The object name tells the two arrangements apart: inline beside the title here, and plain
    // "current-plan-expiry" on its own line when nothing is queued.
    expiry->setObjectName("current-plan-expiry-inline");
    row->addWidget(expiry);
    plan->addWidget(titleRow);
    QueuedPlanTimelineProps timeline;
    timeline.languageCode = language;
    timeline.planNames = queuedNames;
    timeline.orderNumbers = user->queuedPlanOrderNumbers;
    timeline.queueIds = user->queuedPlanIds;
    timeline.onOpenOrders = _props.onOpenOrders;
    timeline.onActivate = _props.onActivateQueuedPlan;
    timeline.expanded = _props.timelineExpanded;
    timeline.onExpandedChanged = _props.onTimelineExpandedChanged;
    timeline.activations = _props.queuedActivations;
    plan->addWidget(new QueuedPlanTimeline(std::move(timeline), theme, _planBlock));
    // Sits inside the queued branch, so the notice needs a queued plan as well as a near expiry or
    // low traffic, and it stays away once dismissed. overviewQueuedNoticeShown holds the same rule
    // for the overview.
    if (!_props.queuedNoticeDismissed && (_expiresSoon || trafficLow)) {
      QueuedSubscriptionNoticeBannerProps notice;
      notice.languageCode = language;
      notice.access = alert;
      // Tells the notice whether traffic is a reason for it; when false, the near expiry alone
      // brought it up.
      notice.trafficWarning = trafficLow;
      notice.onClose = _props.onDismissQueuedNotice;
      auto* banner = new QueuedSubscriptionNoticeBanner(std::move(notice), theme, _planBlock);
      banner->setObjectName("current-plan-queued-warning");
      plan->addWidget(banner);
    }
  } else {
    plan->addWidget(title);
    expiry->setObjectName("current-plan-expiry");
    plan->addWidget(expiry);
  }

  // Balance block.
  _balance = new QWidget(this);
  auto* balance = new QVBoxLayout(_balance);
  balance->setContentsMargins(0, 0, 0, 0);
  balance->setSpacing(8);
  auto* remainingRow = new QHBoxLayout();
  remainingRow->addWidget(makeTextLabel(bannerText(language, "Remaining traffic"), mutedText(theme),
                                        12, 600, _balance));
  remainingRow->addStretch(1);
  auto* remaining = makeTextLabel(
      user ? QString::fromStdString(remainingTrafficSummary(language, *user)) : QString("--"),
      trafficLow ? red : theme.colors.onSurface, 16, kWeightHeaviest, _balance);
  remaining->setObjectName("current-plan-remaining");
  remainingRow->addWidget(remaining);
  balance->addLayout(remainingRow);
  MonoProgressBarProps bar;
  bar.value = usageRatio(user);
  bar.trackKey = "current-plan-balance-progress-track";
  bar.barKey = "current-plan-balance-progress";
  bar.height = 10;
  bar.color = theme.colors.primary;
  balance->addWidget(new MonoProgressBar(std::move(bar), theme, _balance));
  auto* usageRow = new QHBoxLayout();
  auto* usage = makeTextLabel(user ? QString::fromStdString(usageSummary(language, *user))
                                   : bannerText(language, "Not signed in"),
                              mutedText(theme), 12, 500, _balance);
  usage->setObjectName("current-plan-usage");
  usageRow->addWidget(usage);
  usageRow->addStretch(1);
  // Signed out there is no available line; the usage label alone says "Not signed in".
  if (user) {
    auto* available =
        makeTextLabel(QString::fromStdString(availableTrafficSummary(language, *user)),
                      trafficLow ? red : green, 12, trafficLow ? kWeightHeaviest : 600, _balance);
    available->setObjectName("current-plan-available");
    usageRow->addWidget(available);
  }
  balance->addLayout(usageRow);

  // Refresh button.
  _refresh = new QPushButton(
      bannerText(language, _props.refreshingPlan ? "Refreshing..." : "Refresh plan"), this);
  _refresh->setObjectName("current-plan-refresh");
  markFilledButton(_refresh);
  _refresh->setIcon(QIcon(iconPixmap("refresh", theme.colors.onPrimary, 16, this)));
  _refresh->setMinimumHeight(40);
  // The button is disabled while a refresh runs, and its text changes with it.
  _refresh->setEnabled(!_props.refreshingPlan);
  connect(_refresh, &QPushButton::clicked, this, [this] {
    // The callback is optional, and calling an empty std::function throws, so it is tested first.
    // The handler repeats the refreshing test so that it does not depend on the button's state.
    if (!_props.refreshingPlan && _props.onRefreshPlan) _props.onRefreshPlan();
  });

  _outer = new QBoxLayout(QBoxLayout::TopToBottom, this);
  _outer->setContentsMargins(20, 18, 20, 18);
  _outer->setSpacing(16);
  // Created without a parent; it joins the card when _place adds it to _outer.
  _top = new QBoxLayout(QBoxLayout::LeftToRight);
  _top->setSpacing(16);
  // Has to come last: _place uses the four blocks and both layouts, which must exist by then.
  _place();
}

void CurrentPlanBanner::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The width is known anew after each resize, and _place returns early unless the arrangement has
  // to change.
  _place();
}

void CurrentPlanBanner::_place() {
  const bool wide = width() >= kWideWidth;
  // Skips the work while the width stays on the same side of kWideWidth. The count test lets the
  // first call through, when the row is still empty and _wide may already match.
  if (wide == _wide && _top->count() > 0) return;
  _wide = wide;
  // Takes the blocks out of both layouts, since the balance and the button may sit in either.
  // Removing a widget from a layout does not delete it, and asking a layout that does not hold it
  // changes nothing.
  for (QWidget* w :
       {_icon, static_cast<QWidget*>(_planBlock), _balance, static_cast<QWidget*>(_refresh)}) {
    _top->removeWidget(w);
    _outer->removeWidget(w);
  }
  // The row has to leave _outer before it is added again below, because a layout can have only one
  // parent. On the first call it is not in there yet and nothing happens.
  _outer->removeItem(_top);
  if (wide) {
    // Icon and button keep their own width, while the plan and balance blocks share the rest by 2
    // to 3: of 500 px, about 200 and 300, as far as their size limits allow.
    _top->addWidget(_icon, 0, Qt::AlignTop);
    _top->addWidget(_planBlock, 2);
    _top->addWidget(_balance, 3);
    _top->addWidget(_refresh, 0, Qt::AlignVCenter);
    _outer->addLayout(_top);
  } else {
    // Narrow: icon and plan stay side by side, with the balance and the button below them at full
    // width.
    _top->addWidget(_icon, 0, Qt::AlignTop);
    _top->addWidget(_planBlock, 1);
    _outer->addLayout(_top);
    _outer->addWidget(_balance);
    _outer->addWidget(_refresh);
  }
}

void CurrentPlanBanner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The box is drawn 2 px inside the widget, because painting is clipped at the widget's edge and
  // the outline and part of the shadow need that room.
  const QRectF box = QRectF(rect()).adjusted(2, 2, -2, -2);
  const QColor amber = QColor::fromRgba(kStateAmber);
  const QColor surface = _theme.colors.surface;
  // Must be the same tint the constructor passed to readableOn, or the text colours would be
  // matched to a different ground.
  const QColor tint = bannerTint(_theme, _expiresSoon);
  if (_expiresSoon) {
    paintShadow(painter, box, 16, withOpacity(amber, 0.24), 6, 0);
  } else {
    paintShadow(painter, box, 16, withOpacity(Qt::black, isDark(_theme) ? 0.25 : 0.06), 6, 2);
  }
  QLinearGradient gradient(box.topLeft(), box.bottomRight());
  gradient.setColorAt(0, tint);
  // The tint has faded to the plain surface just past the middle of the diagonal, a little later
  // when the plan is about to expire; from there to the far corner the colour stays flat.
  gradient.setColorAt(_expiresSoon ? 0.58 : 0.52, surface);
  gradient.setColorAt(1, surface);
  paintBox(painter, box, 16, gradient, _expiresSoon ? amber : _theme.colors.outline);
}

}  // namespace halvyn
