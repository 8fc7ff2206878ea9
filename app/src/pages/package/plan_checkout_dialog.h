#pragma once

#include <QCoro/QCoroTask>
#include <QFrame>
#include <QPointer>
#include <memory>
#include <optional>

#include "base/async/task_tracker.h"
#include "pages/package/plan_checkout_flow.h"
#include "theme/halvyn_theme.h"

class QBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace halvyn {

class ButtonSpinner;

// The checkout: step 1 picks the months, step 2 shows the quote's amounts and the payment
// methods. Emits `finished` with the accepted quote (stamped with the method) or with none.
// The dialog is as tall as its content at its width; in a window too low for that, the body
// between the steps and the buttons scrolls while the plan's name and the buttons stay whole.
class PlanCheckoutDialog final : public QFrame {
  Q_OBJECT

 public:
  PlanCheckoutDialog(PlanCheckoutRequest request, const HalvynTheme& theme,
                     QWidget* parent = nullptr);
  ~PlanCheckoutDialog() override;

  PlanCheckoutFlow& flow() { return *_flow; }
  void continueToPayment();
  void confirm();
  void cancel();

  // As wide as the dialog may be (the window bounds it); the height follows from the width.
  QSize sizeHint() const override;

 Q_SIGNALS:
  void finished(std::optional<PlanCheckoutQuote> quote);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _render();
  // A step's number and name, in the accent while it is active.
  void _styleStep(QLabel* circle, QLabel* text, bool active);
  int _bodyWidth() const;
  QWidget* _durationCard(std::size_t index, const PlanPurchaseOption& option, QWidget* parent);
  QWidget* _summary(QWidget* parent);
  QWidget* _breakdown(QWidget* parent);

  std::shared_ptr<PlanCheckoutFlow> _flow;
  HalvynTheme _theme;
  QPushButton* _close = nullptr;
  QLabel* _stepTwo = nullptr;
  QLabel* _stepTwoText = nullptr;
  QWidget* _body = nullptr;
  QVBoxLayout* _bodyColumn = nullptr;
  QLabel* _error = nullptr;
  QBoxLayout* _buttons = nullptr;
  QPushButton* _secondary = nullptr;
  QPushButton* _primary = nullptr;
  ButtonSpinner* _primarySpinner = nullptr;
  bool _done = false;
  bool _shownPaymentStep = false;
  // The months of the duration chosen when the durations were last shown.
  std::optional<std::int64_t> _shownSelection;
  bool _continuedByKey = false;
  QString _focusKey;  // the body's control that had the focus before a render
  int _renderedWidth = -1;
  TaskTracker _tasks;
};

// Opens the checkout over `context`'s window and waits for it (none when cancelled or when
// there is no window). A click beside the dialog cancels it, also while a quote is asked.
QCoro::Task<std::optional<PlanCheckoutQuote>> showPlanCheckoutDialog(QPointer<QWidget> context,
                                                                     PlanCheckoutRequest request,
                                                                     HalvynTheme theme);

}  // namespace halvyn
