#pragma once

#include <QCoro/QCoroTask>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "services/async/task_tracker.h"
#include "theme/halvyn_theme.h"

class QPushButton;

namespace halvyn {

struct QueuedPlanTimelineProps {
  std::string languageCode = "en";
  std::vector<std::string> planNames;
  std::vector<std::string> orderNumbers;
  std::vector<std::int64_t> queueIds;
  std::function<void()> onOpenOrders;
  std::function<QCoro::Task<void>(std::int64_t, std::string)> onActivate;
  // Whether the steps are shown; the page keeps it while the timeline stays on screen.
  bool expanded = false;
  std::function<void(bool)> onExpandedChanged;
};

// The queued plans inside the current-plan card: a disclosure row ("2 more plans pending") that
// opens the numbered steps, each with its source order and "Activate now" after a confirmation.
class QueuedPlanTimeline final : public QWidget {
  Q_OBJECT

 public:
  QueuedPlanTimeline(QueuedPlanTimelineProps props, const HalvynTheme& theme,
                     QWidget* parent = nullptr);

  int stepCount() const { return static_cast<int>(_names.size()); }
  bool expanded() const { return _expanded; }
  void setExpanded(bool expanded);

 private:
  QWidget* _buildStep(int index);
  void _confirmActivation(int index, QPushButton* button);

  QueuedPlanTimelineProps _props;
  HalvynTheme _theme;
  std::vector<std::string> _names;  // the names that are not blank, in queue order
  bool _expanded = false;
  QWidget* _steps = nullptr;
  TaskTracker _tasks;
};

}  // namespace halvyn
