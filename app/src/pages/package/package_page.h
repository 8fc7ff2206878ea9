#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>

#include "base/async/clock.h"
#include "shell/screen_props.h"
#include "theme/halvyn_theme.h"

class QVBoxLayout;

namespace halvyn {

class AppPage;
class CardPanel;
class CurrentPlanBanner;
class PendingPlanPaymentBanner;
class PlanChoices;
class QueuedPlanActivations;
class RedeemCodePanel;

// The plans page: the unpaid order (when there is one), the current plan, the plans that can be
// bought and the redeem code. It holds no state of the shell's: every action goes back to it.
class PackagePage final : public QWidget {
  Q_OBJECT

 public:
  PackagePage(TimerService* timers, const HalvynTheme& theme, QWidget* parent = nullptr);

  void setProps(PackagePageProps props);
  void setTheme(const HalvynTheme& theme);

  // The parts on screen (for tests).
  CurrentPlanBanner* currentPlan() const;
  PlanChoices* planChoices() const;
  RedeemCodePanel* redeemPanel() const;
  PendingPlanPaymentBanner* pendingBanner() const;

 private:
  void _rebuild(bool all);
  void _placeHeldFocus();

  TimerService* _timers;
  HalvynTheme _theme;
  PackagePageProps _props;
  bool _hasProps = false;
  bool _timelineExpanded = false;
  // Queued plans being activated: kept while the card is built again meanwhile.
  std::shared_ptr<QueuedPlanActivations> _queuedActivations;
  AppPage* _page = nullptr;
  QWidget* _body = nullptr;
  QVBoxLayout* _column = nullptr;
  QPointer<PendingPlanPaymentBanner> _pending;
  QPointer<QWidget> _pendingGap;  // the room under the banner, while it shows
  QPointer<CurrentPlanBanner> _current;
  QPointer<QWidget> _plansArea;
  QPointer<PlanChoices> _choices;
  QPointer<RedeemCodePanel> _redeem;
  QString _focusKey;  // the control that had the keyboard before a rebuild
};

}  // namespace halvyn
