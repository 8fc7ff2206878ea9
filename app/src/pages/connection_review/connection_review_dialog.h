#pragma once

#include <QCoro/QCoroTask>
#include <QFrame>
#include <QPointer>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "base/async/task_tracker.h"
#include "models/connection_review.h"
#include "theme/halvyn_theme.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QToolButton;

namespace halvyn {

class SpinnerRing;

// The reasons a user may tick, in the order shown: (code sent, label key).
struct ConnectionReviewReason {
  const char* code;
  const char* label;
};
inline constexpr ConnectionReviewReason kConnectionReviewReasons[] = {
    {"connection_speed", "Connection speed"},
    {"stability", "Stability"},
    {"node_quality", "Node quality"},
    {"system_compatibility", "System compatibility"},
};

// "Disconnected normally · {node} · {minutes} min": whole minutes, at least 1.
std::string connectionReviewSummary(std::string_view language,
                                    const ConnectionReviewSession& session);

// The question after a connection ended: one to five stars, reasons, a comment, and the submit.
// It only collects the answer and hands it to `onSubmit`; it closes when that was accepted and
// shows the failure otherwise, keeping what was entered.
class ConnectionReviewDialog final : public QFrame {
  Q_OBJECT

 public:
  static constexpr int kMaxCommentLength = 1000;
  using Submit = std::function<QCoro::Task<void>(ClientFeedbackSubmission)>;

  ConnectionReviewDialog(std::string language, ConnectionReviewSession session, Submit onSubmit,
                         const HalvynTheme& theme, QWidget* parent = nullptr);

  int rating() const { return _rating; }
  const std::vector<std::string>& reasons() const { return _reasons; }
  bool submitting() const { return _submitting; }
  // The answer as it would be sent now.
  ClientFeedbackSubmission submission() const;
  // The submission in flight, for whoever must wait for it.
  TaskTracker tasks() const { return _tasks; }

 Q_SIGNALS:
  void closeRequested();

 private:
  static QCoro::Task<void> _submit(QPointer<ConnectionReviewDialog> self);
  void _setRating(int rating);
  void _toggleReason(const std::string& code, bool on);
  void _render();

  std::string _language;
  ConnectionReviewSession _session;
  Submit _onSubmit;
  HalvynTheme _theme;
  int _rating = 0;
  std::vector<std::string> _reasons;  // in the order ticked
  bool _submitting = false;
  std::exception_ptr _error;
  TaskTracker _tasks;

  QToolButton* _close = nullptr;
  std::vector<QToolButton*> _stars;
  QLabel* _ratingLine = nullptr;
  std::vector<QPushButton*> _chips;
  QPlainTextEdit* _comment = nullptr;
  QWidget* _errorRow = nullptr;
  QLabel* _errorText = nullptr;
  QPushButton* _later = nullptr;
  QPushButton* _submitButton = nullptr;
  SpinnerRing* _spinner = nullptr;
};

// Shows the dialog on the overlay of `anchor`'s window (a click beside it does not close it) and
// completes when it closes. Completes at once without an overlay.
QCoro::Task<void> showConnectionReviewDialog(QPointer<QWidget> anchor, std::string language,
                                             ConnectionReviewSession session,
                                             ConnectionReviewDialog::Submit onSubmit,
                                             HalvynTheme theme);

}  // namespace halvyn
