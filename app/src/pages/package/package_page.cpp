#include "pages/package/package_page.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "components/component_style.h"
#include "components/page_frame.h"
#include "components/rebuild_focus.h"
#include "l10n/translations.h"
#include "pages/package/current_plan_banner.h"
#include "pages/package/pending_payment_views.h"
#include "pages/package/plan_choice_cards.h"
#include "pages/package/queued_plan_timeline.h"
#include "pages/package/redeem_code_panel.h"

namespace halvyn {

namespace {

// What the current-plan card shows; the page rebuilds it only when one of these changed.
bool sameBanner(const PackagePageProps& a, const PackagePageProps& b) {
  return a.languageCode == b.languageCode && a.auth.user == b.auth.user && a.plans == b.plans &&
         a.refreshingPlan == b.refreshingPlan && a.queuedNoticeDismissed == b.queuedNoticeDismissed;
}

std::shared_ptr<PlanPaymentSession> sessionOf(const PackagePageProps& props) {
  return props.pendingPaymentBanner ? props.pendingPaymentBanner->session : nullptr;
}

}  // namespace

PackagePage::PackagePage(TimerService* timers, const HalvynTheme& theme, QWidget* parent)
    : QWidget(parent), _timers(timers), _theme(theme) {
  setObjectName("package-page");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  _body = new QWidget();
  _column = new QVBoxLayout(_body);
  _column->setContentsMargins(0, 0, 0, 0);
  _column->setSpacing(0);
  _page = new AppPage({_body, nullptr}, this);
  layout->addWidget(_page);
  setThemedStyleSheet(this, _theme);
}

CurrentPlanBanner* PackagePage::currentPlan() const { return _current; }
PlanChoices* PackagePage::planChoices() const { return _choices; }
RedeemCodePanel* PackagePage::redeemPanel() const { return _redeem; }
PendingPlanPaymentBanner* PackagePage::pendingBanner() const { return _pending; }

void PackagePage::setTheme(const HalvynTheme& theme) {
  if (theme.brightness == _theme.brightness && theme.colors.primary == _theme.colors.primary) {
    return;
  }
  _theme = theme;
  setThemedStyleSheet(this, _theme);
  if (_hasProps) _rebuild(true);
}

void PackagePage::setProps(PackagePageProps props) {
  const bool first = !_hasProps;
  const bool languageChanged = first || props.languageCode != _props.languageCode;
  const bool bannerChanged = first || !sameBanner(props, _props) ||
                             sessionOf(props) != sessionOf(_props) ||
                             props.loadingPlans != _props.loadingPlans;
  const bool redeemingChanged = first || props.redeeming != _props.redeeming;
  _props = std::move(props);
  _hasProps = true;
  if (languageChanged) {
    _rebuild(true);
    return;
  }
  if (bannerChanged) _rebuild(false);
  if (redeemingChanged && _redeem) _redeem->setBusy(_props.redeeming);
}

void PackagePage::_rebuild(bool all) {
  const std::string& language = _props.languageCode;
  const std::int64_t now = _timers ? _timers->nowMs() : 0;
  // The controls made again (a plan's button after its purchase changed the current plan, the
  // plans reloading) would hand the keyboard on to the next control of the window as they go,
  // which is the redeem field, and typing would then land there. The page holds it meanwhile and
  // gives it back to the control of the same key (see _placeHeldFocus). A redeem field that is
  // kept keeps it as it is.
  QWidget* focused = QApplication::focusWidget();
  if (!all && _redeem && focused && _redeem->isAncestorOf(focused)) {
    _focusKey.clear();
  } else {
    holdFocusForRebuild(this, _focusKey);
  }
  // The redeem panel keeps its text, and the plan grid its pointer, unless everything changes;
  // even then (a language or theme change) the typed code goes into the new panel.
  QString typedCode;
  if (all) {
    if (_redeem) typedCode = _redeem->field()->text();
    delete _redeem;
    delete _choices;
  }
  for (QWidget* old : {static_cast<QWidget*>(_pending), static_cast<QWidget*>(_pendingGap),
                       static_cast<QWidget*>(_current), static_cast<QWidget*>(_plansArea)}) {
    if (!old) continue;
    _column->removeWidget(old);
    old->hide();
    old->deleteLater();
  }
  if (_choices) _choices->setParent(nullptr);
  while (QLayoutItem* item = _column->takeAt(0)) delete item;

  if (const auto& banner = _props.pendingPaymentBanner) {
    _pending = new PendingPlanPaymentBanner(banner->session, banner->languageCode, banner->onResume,
                                            _timers, _theme, _body);
    _column->addWidget(_pending);
    // The gap under the banner goes with it: a banner with nothing to show takes no room.
    _pendingGap = new QWidget(_body);
    _pendingGap->setObjectName("pending-plan-payment-gap");
    _pendingGap->setFixedHeight(18);
    _pendingGap->setVisible(_pending->shown());
    connect(_pending, &PendingPlanPaymentBanner::shownChanged, _pendingGap, &QWidget::setVisible);
    _column->addWidget(_pendingGap);
  }

  CurrentPlanBannerProps current;
  current.languageCode = language;
  current.user = _props.auth.user;
  current.plans = _props.plans;
  current.refreshingPlan = _props.refreshingPlan;
  current.onRefreshPlan = _props.onRefreshPlan;
  current.onOpenOrders = _props.onOpenOrders;
  current.queuedNoticeDismissed = _props.queuedNoticeDismissed;
  current.onDismissQueuedNotice = _props.onDismissQueuedNotice;
  current.onActivateQueuedPlan = _props.onActivateQueuedPlan;
  current.nowMs = now;
  current.timelineExpanded = _timelineExpanded;
  if (!_queuedActivations) _queuedActivations = std::make_shared<QueuedPlanActivations>();
  current.queuedActivations = _queuedActivations;
  QPointer<PackagePage> self(this);
  current.onTimelineExpandedChanged = [self](bool expanded) {
    if (self) self->_timelineExpanded = expanded;
  };
  _current = new CurrentPlanBanner(std::move(current), _theme, _body);
  _column->addWidget(_current);
  _column->addSpacing(18);

  _plansArea = new QWidget(_body);
  auto* area = new QVBoxLayout(_plansArea);
  area->setContentsMargins(0, 0, 0, 0);
  if (_props.loadingPlans || _props.plans.empty()) {
    delete _choices;
    QWidget* child = nullptr;
    if (_props.loadingPlans) {
      auto* bar = new QProgressBar();
      bar->setObjectName("package-plans-loading");
      bar->setRange(0, 0);
      bar->setTextVisible(false);
      bar->setFixedHeight(4);
      child = bar;
    } else {
      auto* empty = makeTextLabel(QString::fromStdString(t(language, "No available plans")),
                                  mutedText(_theme), 13, 500, nullptr);
      empty->setObjectName("package-plans-empty");
      child = empty;
    }
    auto* card = new CardPanel(
        {QString::fromStdString(t(language, "Available plans")), child, nullptr, nullptr}, _theme,
        _plansArea);
    area->addWidget(card);
  } else {
    if (!_choices) _choices = new PlanChoices(_theme);
    _choices->setParent(_plansArea);
    const auto& user = _props.auth.user;
    _choices->setProps(language, _props.plans,
                       user ? std::optional<std::string>(user->planName) : std::nullopt,
                       _props.onChoosePlan);
    area->addWidget(_choices);
    _choices->show();
  }
  _column->addWidget(_plansArea);
  _column->addSpacing(18);

  if (!_redeem) {
    _redeem = new RedeemCodePanel(language, _theme, _props.onRedeem, _body);
    _redeem->field()->setText(typedCode);
  }
  _redeem->setBusy(_props.redeeming);
  _column->addWidget(_redeem);
  _column->addStretch(1);
  // Shown now rather than from the event loop, so that the control that had the keyboard can
  // take it back at once.
  for (QWidget* part : {static_cast<QWidget*>(_pending), static_cast<QWidget*>(_current),
                        static_cast<QWidget*>(_plansArea), static_cast<QWidget*>(_redeem)}) {
    if (part) part->show();
  }
  _placeHeldFocus();
}

void PackagePage::_placeHeldFocus() {
  restoreFocusAfterRebuild(this, _focusKey);
  if (!hasFocus() || _props.loadingPlans) return;  // the plans come back later
  if (!_focusKey.isEmpty()) {
    for (QWidget* control : findChildren<QWidget*>(_focusKey)) {
      // Turned off while its action runs: it takes the keyboard back on a later rebuild.
      if (control->isVisibleTo(this)) return;
    }
  }
  // Its control is gone for good (its plan is no longer sold): the first plan's button takes the
  // keyboard, else the current plan's first control; never the redeem field, where typing meant
  // for elsewhere would land.
  std::vector<QWidget*> candidates;
  if (_choices) {
    for (PlanChoiceCard* card : _choices->cards()) candidates.push_back(card->chooseButton());
  }
  if (_current) {
    for (QPushButton* button : _current->findChildren<QPushButton*>()) {
      candidates.push_back(button);
    }
  }
  for (QWidget* candidate : candidates) {
    if ((candidate->focusPolicy() & Qt::TabFocus) && handHeldFocus(this, candidate)) {
      _focusKey.clear();
      return;
    }
  }
}

}  // namespace halvyn
