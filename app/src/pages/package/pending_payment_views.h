#pragma once

#include <QCoro/QCoroTask>
#include <QFrame>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/clock.h"
#include "base/async/task_tracker.h"
#include "services/payment/plan_payment_session.h"
#include "theme/halvyn_theme.h"

class QVBoxLayout;

namespace halvyn {

// The unpaid order at the top of the plans page: plan, order number and expiry, the session's
// last error, and resume, cancel and refresh. It follows the session's changes itself and takes
// no space while there is nothing to show.
class PendingPlanPaymentBanner final : public QFrame {
  Q_OBJECT

 public:
  PendingPlanPaymentBanner(std::shared_ptr<PlanPaymentSession> session, std::string languageCode,
                           std::function<void()> onResume, TimerService* timers,
                           const HalvynTheme& theme, QWidget* parent = nullptr);
  ~PendingPlanPaymentBanner() override;

  bool shown() const { return _shown; }
  const std::shared_ptr<PlanPaymentSession>& session() const { return _session; }

 Q_SIGNALS:
  // The banner came or went with its session's state.
  void shownChanged(bool shown);

 private:
  void _render();
  QCoro::Task<void> _confirmCancel();

  std::shared_ptr<PlanPaymentSession> _session;
  std::string _language;
  std::function<void()> _onResume;
  TimerService* _timers;
  HalvynTheme _theme;
  int _listener = 0;
  bool _shown = false;
  QVBoxLayout* _column = nullptr;
  TaskTracker _tasks;
};

// The question when a new plan is chosen while an order is unpaid: resume it, or cancel it and
// go on. Closed with none by the close button or a click outside (not while cancelling).
QCoro::Task<std::optional<PendingOrderChoice>> showPendingOrderConflictDialog(
    QPointer<QWidget> context, std::shared_ptr<PlanPaymentSession> session,
    std::string languageCode, TimerService* timers, HalvynTheme theme);

}  // namespace halvyn
