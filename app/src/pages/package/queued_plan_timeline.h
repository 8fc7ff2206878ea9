#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/async/task_tracker.h"
#include "theme/halvyn_theme.h"

class QPushButton;
class QVariantAnimation;

namespace halvyn {

// The queued plans whose activation runs. The plans page holds it, so a rebuild of the card in
// the meantime (the shell's refresh flag rebuilds it as the activation starts) neither loses a
// step's spinner nor offers "Activate now" again; the activation itself runs here, not in the
// step that asked for it.
class QueuedPlanActivations final : public QObject {
  Q_OBJECT

 public:
  using Activate = std::function<QCoro::Task<void>(std::int64_t, std::string)>;

  bool running(std::int64_t queueId) const { return _running.count(queueId) > 0; }
  // Starts the activation of `queueId` unless one runs for it; completes when it ended.
  void start(std::int64_t queueId, std::string planName, Activate activate);
  TaskTracker tasks() const { return _tasks; }

 Q_SIGNALS:
  // An activation started or ended.
  void changed();

 private:
  static QCoro::Task<void> _run(QPointer<QueuedPlanActivations> self, std::int64_t queueId,
                                std::string planName, Activate activate);

  std::set<std::int64_t> _running;
  TaskTracker _tasks;
};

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
  // The activations in flight, kept by the page across rebuilds; none: the timeline's own.
  std::shared_ptr<QueuedPlanActivations> activations;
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
  // Each step's button as its activation runs or not.
  void _syncActivations();

  QueuedPlanTimelineProps _props;
  HalvynTheme _theme;
  std::vector<std::string> _names;  // the names that are not blank, in queue order
  bool _expanded = false;
  QWidget* _steps = nullptr;
  QWidget* _chevron = nullptr;
  QVariantAnimation* _heightAnimation = nullptr;
};

}  // namespace halvyn
