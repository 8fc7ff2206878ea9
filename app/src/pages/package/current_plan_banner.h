#pragma once

#include <QCoro/QCoroTask>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/plan_info.h"
#include "models/user_info.h"
#include "theme/halvyn_theme.h"

class QBoxLayout;
class QPushButton;

namespace halvyn {

class QueuedPlanActivations;

struct CurrentPlanBannerProps {
  std::string languageCode = "en";
  std::optional<UserInfo> user;
  std::vector<PlanInfo> plans;
  bool refreshingPlan = false;
  std::function<void()> onRefreshPlan;
  std::function<void()> onOpenOrders;
  bool queuedNoticeDismissed = false;
  std::function<void()> onDismissQueuedNotice;
  std::function<QCoro::Task<void>(std::int64_t, std::string)> onActivateQueuedPlan;
  std::int64_t nowMs = 0;
  // The queued-plan timeline's disclosure, kept by the page across rebuilds.
  bool timelineExpanded = false;
  std::function<void(bool)> onTimelineExpandedChanged;
  // The queued plans' activations in flight, kept by the page across rebuilds.
  std::shared_ptr<QueuedPlanActivations> queuedActivations;
};

// The current-plan card of the plans page: the plan with its time and traffic left, the queued
// plans, and the refresh button. One row from 980 wide, stacked below.
class CurrentPlanBanner final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWideWidth = 980;

  CurrentPlanBanner(CurrentPlanBannerProps props, const HalvynTheme& theme,
                    QWidget* parent = nullptr);

  bool wide() const { return _wide; }
  bool expiresSoon() const { return _expiresSoon; }
  QPushButton* refreshButton() const { return _refresh; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _place();

  CurrentPlanBannerProps _props;
  HalvynTheme _theme;
  bool _expiresSoon = false;
  bool _wide = false;
  QWidget* _icon = nullptr;
  QWidget* _planBlock = nullptr;
  QWidget* _balance = nullptr;
  QPushButton* _refresh = nullptr;
  QBoxLayout* _outer = nullptr;
  QBoxLayout* _top = nullptr;
};

}  // namespace halvyn
