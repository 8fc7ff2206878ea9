/*
 * Builds the feedback card shown after a connection has ended and sends the answer through a
 * callback. The constructor creates the widgets once, and their handlers change a few fields:
 * rating, ticked reasons, busy flag and last error. `_render` then brings the widgets in line with
 * those fields, so a change to the rating, busy flag or error must be followed by a call to it.
 * `_submit` runs as a tracked coroutine and asks for closing only through a signal.
 * `showConnectionReviewDialog` puts the card on a modal sheet and turns that signal into the
 * sheet's closing.
 */
#include "pages/connection_review/connection_review_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <algorithm>

#include "components/busy_spinner.h"
#include "components/component_style.h"
#include "components/flow_layout.h"
#include "components/mono_buttons.h"
#include "components/overlay_host.h"
#include "components/plain_text_box.h"
#include "l10n/runtime_error_text.h"
#include "l10n/translations.h"
#include "theme/halvyn_icons.h"

namespace halvyn {

namespace {

constexpr int kReviewMaxWidth = 610;

QString reviewTx(const std::string& language, std::string_view key,
                 const TranslationArgs& args = {}) {
  return QString::fromStdString(t(language, key, args));
}

// A comment of nothing but spaces or line breaks becomes an empty string.
std::string reviewComment(const QString& text) { return text.trimmed().toStdString(); }

}  // namespace

std::string connectionReviewSummary(std::string_view language,
                                    const ConnectionReviewSession& session) {
  // Integer division drops the part minute: 150,000 ms gives 2, while 59,999 ms gives 0 and is
  // raised to 1.
  const std::int64_t minutes = std::max<std::int64_t>(1, session.duration.count() / 60'000);
  return t(language, "Completed session summary",
           {{"node", session.nodeName}, {"minutes", minutes}});
}

ConnectionReviewDialog::ConnectionReviewDialog(std::string language,
                                               ConnectionReviewSession session, Submit onSubmit,
                                               const HalvynTheme& theme, QWidget* parent)
    : QFrame(parent),
      _language(std::move(language)),
      _session(std::move(session)),
      _onSubmit(std::move(onSubmit)),
      _theme(theme) {
  setObjectName("connection-review-dialog");
  setProperty("variant", "card");
  setMaximumWidth(kReviewMaxWidth);
  const auto& c = _theme.colors;
  const QColor amber = QColor::fromRgba(kStateAmber);
  const QColor green = QColor::fromRgba(kStateGreen);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 20, 24, 20);
  column->setSpacing(14);

  // The header: the star, the session's summary and the close button.
  auto* header = new QHBoxLayout();
  header->setSpacing(10);
  auto* star = makePlainLabel(this);
  star->setFixedSize(34, 34);
  star->setAlignment(Qt::AlignCenter);
  star->setPixmap(iconPixmap(QStringLiteral("star-filled"), amber, 18, this));
  star->setStyleSheet(QStringLiteral("background: %1; border: none; border-radius: 10px;")
                          .arg(cssColor(withOpacity(amber, 0.14))));
  header->addWidget(star);
  auto* pill = new QFrame(this);
  pill->setObjectName("connection-review-summary");
  pill->setStyleSheet(QStringLiteral("QFrame#connection-review-summary { background: %1; "
                                     "border: none; border-radius: 12px; }")
                          .arg(cssColor(withOpacity(green, 0.12))));
  auto* pillRow = new QHBoxLayout(pill);
  pillRow->setContentsMargins(12, 4, 12, 4);
  auto* summary =
      new ElidedLabel(QString::fromStdString(connectionReviewSummary(_language, _session)), green,
                      13, kWeightBold, pill);
  summary->setObjectName("connection-review-summary-text");
  pillRow->addWidget(summary);
  // The stretch gives the pill the width left over, which keeps the close button at the right
  // edge.
  header->addWidget(pill, 1);
  _close = new QToolButton(this);
  _close->setObjectName("connection-review-close");
  _close->setToolTip(reviewTx(_language, "Close"));
  _close->setIcon(tintedIcon(QStringLiteral("close"), mutedText(_theme)));
  _close->setAutoRaise(true);
  _close->setCursor(Qt::PointingHandCursor);
  // The dialog does not close itself: it only asks, and whoever shows it decides what closing
  // means.
  connect(_close, &QToolButton::clicked, this, [this] { Q_EMIT closeRequested(); });
  header->addWidget(_close);
  column->addLayout(header);

  auto* question = makeTextLabel(reviewTx(_language, "How was this connection?"), c.onSurface, 22,
                                 kWeightHeaviest, this);
  question->setObjectName("connection-review-question");
  question->setAlignment(Qt::AlignCenter);
  question->setWordWrap(true);
  column->addWidget(question);
  auto* helper = makeTextLabel(reviewTx(_language, "Connection feedback helper"), mutedText(_theme),
                               13, 400, this);
  helper->setAlignment(Qt::AlignCenter);
  helper->setWordWrap(true);
  column->addWidget(helper);

  auto* starRow = new QWidget(this);
  starRow->setObjectName("connection-review-stars");
  starRow->setAccessibleName(reviewTx(_language, "Connection rating"));
  auto* stars = new QHBoxLayout(starRow);
  stars->setContentsMargins(0, 0, 0, 0);
  stars->setSpacing(6);
  stars->addStretch(1);
  // Star n is stored at index n - 1, and `_render` counts on that order when it lights the stars.
  // Each handler captures its own n by value, so a click on the fourth star sets the rating to 4.
  for (int n = 1; n <= 5; ++n) {
    auto* button = new QToolButton(starRow);
    button->setObjectName(QStringLiteral("connection-review-star-%1").arg(n));
    button->setToolTip(reviewTx(_language, "{count} stars", {{"count", n}}));
    button->setAutoRaise(true);
    button->setIconSize(QSize(32, 32));
    button->setCursor(Qt::PointingHandCursor);
    connect(button, &QToolButton::clicked, this, [this, n] { _setRating(n); });
    stars->addWidget(button);
    _stars.push_back(button);
  }
  stars->addStretch(1);
  column->addWidget(starRow);
  _ratingLine = makePlainLabel(this);
  _ratingLine->setObjectName("connection-review-rating-line");
  _ratingLine->setAlignment(Qt::AlignCenter);
  column->addWidget(_ratingLine);

  // Centred, wrapping where the labels (longer in Spanish and Portuguese) are wider together
  // than the dialog.
  auto* chipRow = new QWidget(this);
  chipRow->setObjectName(QStringLiteral("connection-review-reasons"));
  auto* chips = new FlowLayout(chipRow, 8, 8, Qt::AlignHCenter);
  for (const auto& reason : kConnectionReviewReasons) {
    auto* chip = new QPushButton(reviewTx(_language, reason.label), this);
    chip->setObjectName(QStringLiteral("connection-review-reason-") + reason.code);
    chip->setProperty("variant", "chip");
    chip->setCheckable(true);
    chip->setCursor(Qt::PointingHandCursor);
    // The handler holds its own copy of the code, the value that goes into the answer, while the
    // label is only for display. Following `toggled` keeps `_reasons` in step with the chip's
    // checked state however that state changes.
    const std::string code = reason.code;
    connect(chip, &QPushButton::toggled, this, [this, code](bool on) { _toggleReason(code, on); });
    chips->addWidget(chip);
    _chips.push_back(chip);
  }
  column->addWidget(chipRow);

  auto* comment = new PlainTextBox(this);
  // Input past the limit is refused, not counted: a paste is cut to what fits before it goes in
  // (a long one would hold the window up), typing past the limit is taken back, and nothing
  // typed before is dropped, wherever the caret stood.
  comment->setMaxLength(kMaxCommentLength, PlainTextBox::Overflow::cut);
  _comment = comment;
  _comment->setObjectName("connection-review-comment");
  _comment->setPlaceholderText(reviewTx(_language, "Additional details optional"));
  // Tab moves on to the next control instead of typing a tab character, so the keyboard can get
  // out of the box.
  _comment->setTabChangesFocus(true);
  // The box may be two to three text lines high, measured in its own font, plus 18 pixels. With a
  // line spacing of 17 that is 52 to 69 pixels.
  const int line = QFontMetrics(componentFont(this, 14)).lineSpacing();
  _comment->setMinimumHeight(2 * line + 18);
  _comment->setMaximumHeight(3 * line + 18);
  column->addWidget(_comment);

  _errorRow = new QWidget(this);
  auto* errorLine = new QHBoxLayout(_errorRow);
  errorLine->setContentsMargins(0, 0, 0, 0);
  errorLine->setSpacing(6);
  auto* errorIcon = makePlainLabel(_errorRow);
  errorIcon->setPixmap(iconPixmap(QStringLiteral("warning"), c.error, 16, this));
  errorLine->addWidget(errorIcon, 0, Qt::AlignTop);
  _errorText = makeTextLabel({}, c.error, 13, 600, _errorRow);
  _errorText->setObjectName("connection-review-error");
  _errorText->setWordWrap(true);
  // The message can carry arbitrary error text, so characters such as < must appear as they are
  // and not be read as markup.
  _errorText->setTextFormat(Qt::PlainText);
  errorLine->addWidget(_errorText, 1);
  column->addWidget(_errorRow);

  auto* actions = new QHBoxLayout();
  actions->setSpacing(10);
  actions->addStretch(1);
  _later = new QPushButton(reviewTx(_language, "Not now"), this);
  _later->setObjectName("connection-review-later");
  markTextButton(_later);
  _later->setCursor(Qt::PointingHandCursor);
  connect(_later, &QPushButton::clicked, this, [this] { Q_EMIT closeRequested(); });
  actions->addWidget(_later);
  _submitButton = new QPushButton(reviewTx(_language, "Submit in-app feedback"), this);
  _submitButton->setObjectName("connection-review-submit");
  markFilledButton(_submitButton);
  _submitButton->setCursor(Qt::PointingHandCursor);
  // As wide with the spinner as with its label.
  _submitButton->setMinimumWidth(_submitButton->sizeHint().width());
  // The layout sits on the button itself, so the spinner is drawn in its middle. `_render` empties
  // the label while sending, which keeps the two from overlapping.
  auto* spinnerBox = new QHBoxLayout(_submitButton);
  spinnerBox->setContentsMargins(0, 0, 0, 0);
  // The small white spinner the button shows while the answer is sent.
  _spinner = new SpinnerRing(Qt::white, 18, 2.2, _submitButton);
  spinnerBox->addWidget(_spinner, 0, Qt::AlignCenter);
  _spinner->hide();
  // The coroutine gets a guarded pointer, not `this`, because it can still be waiting when the
  // dialog is destroyed. Starting it through `_tasks` lets a caller of `tasks()` wait for the
  // sending.
  connect(_submitButton, &QPushButton::clicked, this, [this] {
    _tasks.start(_submit(QPointer<ConnectionReviewDialog>(this)), "review submit");
  });
  actions->addWidget(_submitButton);
  column->addLayout(actions);
  // Comes last because `_render` touches nearly every widget made above. It also sets the opening
  // state: no star lit, submit disabled and the error row hidden.
  _render();
}

// Reads the fields and the comment box at the moment of the call. Only the copy in the answer is
// trimmed; the text in the box stays as typed.
ClientFeedbackSubmission ConnectionReviewDialog::submission() const {
  ClientFeedbackSubmission answer;
  answer.rating = _rating;
  answer.reasons = _reasons;
  answer.comment = reviewComment(_comment->toPlainText());
  answer.session = _session;
  return answer;
}

// Ignored while an answer is being sent, so the stars keep showing the rating that went out. The
// buttons offer 1 to 5 only, so a rating once chosen can be changed but not withdrawn.
void ConnectionReviewDialog::_setRating(int rating) {
  if (_submitting) return;
  _rating = rating;
  _render();
}

// Erasing first means a code is never listed twice. With speed and stability ticked, unticking
// speed and ticking it again gives stability, speed.
void ConnectionReviewDialog::_toggleReason(const std::string& code, bool on) {
  std::erase(_reasons, code);
  // Ticked again: it goes to the end.
  if (on) _reasons.push_back(code);
}

// Static, with the guarded pointer as a parameter, so the pointer lives in the coroutine's own
// frame and outlasts the dialog. Nothing happens without a rating, without a callback or while an
// earlier answer is still being sent.
QCoro::Task<void> ConnectionReviewDialog::_submit(QPointer<ConnectionReviewDialog> self) {
  if (!self || self->_rating == 0 || self->_submitting || !self->_onSubmit) co_return;
  self->_submitting = true;
  // A retry takes the earlier failure off the screen before the new attempt begins.
  self->_error = nullptr;
  self->_render();
  std::exception_ptr failure;
  // The call itself is inside the `try` along with the wait, so a callback that throws before it
  // returns a task is handled like one that fails later.
  try {
    auto sending = self->_onSubmit(self->submission());
    co_await std::move(sending);
  } catch (...) {
    failure = std::current_exception();
  }
  // The dialog may have been destroyed during the wait. No member may be touched before this
  // check, and the result is then dropped.
  if (!self) co_return;
  if (!failure) {
    // Stays busy until it is gone.
    Q_EMIT self->closeRequested();
    co_return;
  }
  // Only a failure ends the busy state. Rating, reasons and comment are left alone, so the user
  // can send the same answer again.
  self->_submitting = false;
  self->_error = failure;
  self->_render();
}

// Sets the widgets from the fields and changes no field, so it can be called as often as needed.
// It leaves the chips' ticks alone, since those are changed by the user and copied into
// `_reasons`.
void ConnectionReviewDialog::_render() {
  const bool busy = _submitting;
  const QColor amber = QColor::fromRgba(kStateAmber);
  for (int i = 0; i < static_cast<int>(_stars.size()); ++i) {
    // With a rating of 3, indexes 0 to 2 are lit and 3 and 4 are outlined; with 0 none is lit.
    const bool lit = i + 1 <= _rating;
    _stars[i]->setIcon(tintedIcon(lit ? QStringLiteral("star-filled") : QStringLiteral("star"),
                                  lit ? amber : faintOutline(_theme)));
    _stars[i]->setEnabled(!busy);
  }
  if (_rating > 0) {
    _ratingLine->setText(reviewTx(_language, "Rating selected", {{"count", _rating}}));
    styleTextLabel(_ratingLine, amber, 13, kWeightBold);
  } else {
    _ratingLine->setText(reviewTx(_language, "Choose a rating"));
    styleTextLabel(_ratingLine, mutedText(_theme), 13, 400);
  }
  for (auto* chip : _chips) chip->setEnabled(!busy);
  _comment->setReadOnly(busy);
  _comment->setEnabled(!busy);
  _close->setEnabled(!busy);
  _later->setEnabled(!busy);
  // A rating is the one required part; reasons and comment may be empty.
  _submitButton->setEnabled(_rating > 0 && !busy);
  _submitButton->setText(busy ? QString() : reviewTx(_language, "Submit in-app feedback"));
  _spinner->setSpinning(busy);
  _errorRow->setVisible(_error != nullptr);
  if (_error) {
    _errorText->setText(reviewTx(_language, "Feedback submission failed: {error}",
                                 {{"error", formatLocalizedRuntimeError(_language, _error)}}));
  }
}

// The arguments are taken by value because the coroutine keeps using them after the caller's own
// variables may be gone.
QCoro::Task<void> showConnectionReviewDialog(QPointer<QWidget> anchor, std::string language,
                                             ConnectionReviewSession session,
                                             ConnectionReviewDialog::Submit onSubmit,
                                             HalvynTheme theme) {
  // The anchor may have been destroyed before the coroutine runs.
  if (!anchor) co_return;
  auto* dialog = new ConnectionReviewDialog(std::move(language), std::move(session),
                                            std::move(onSubmit), theme);
  // A click beside the card does not close it.
  QPointer<ModalSheet> sheet = ModalSheet::open(anchor, dialog, false);
  // The dialog was made without a parent, so when no sheet opens it has no owner and must be
  // deleted here.
  if (!sheet) {
    delete dialog;
    co_return;
  }
  // The close button, "Not now" and an accepted answer all arrive through this one signal. The
  // sheet is the connection's context object, so the connection ends with it.
  QObject::connect(dialog, &ConnectionReviewDialog::closeRequested, sheet,
                   [sheet] { sheet->close(); });
  co_await awaitSheet(sheet);
}

}  // namespace halvyn
