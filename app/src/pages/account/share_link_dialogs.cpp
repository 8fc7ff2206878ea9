/*
 * Builds the dialogs that edit a share link, confirm a reset of its address and show that address
 * as a QR code. In the editor, unit clicks, slider moves and typed limits go to the `_editor`
 * model first, and `_render()` then writes the model's state back into the widgets. `_syncing`
 * mutes the slider signals that this writing causes, and `_refused` remembers the section whose
 * error a failed save has yet to bring into view. The editor does not close itself: it emits
 * `finished`, with an empty value for a cancel. The functions at the end open the dialogs in a
 * modal sheet and suspend until the user is done.
 */
#include "pages/account/share_link_dialogs.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QSlider>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "components/accessible_roles.h"
#include "components/component_style.h"
#include "components/dialog_body_scroll.h"
#include "components/mono_buttons.h"
#include "components/overlay_host.h"
#include "components/qr_code.h"
#include "l10n/translations.h"

namespace halvyn {

namespace {

// `key` is the English wording itself, so rewording a literal at a call site also changes which
// translation is looked up.
QString shareText(std::string_view language, std::string_view key) {
  return QString::fromStdString(t(language, key));
}

QLabel* sheetTitle(const QString& text, QWidget* parent) {
  auto* title = makePlainLabel(text, parent);
  title->setStyleSheet("font-size: 18px; font-weight: 800; border: none;");
  return title;
}

// A warning line: its symbol (the error mark for an error, the information mark for a notice),
// then `text`, both in the warning's colour. The row is what shows and hides.
QWidget* warningRow(QLabel* text, bool error, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(6);
  auto* symbol = makePlainLabel(row);
  // The icon's name is derived from the text's, so the caller must name `text` before calling:
  // "share-link-plan-warning" gives "share-link-plan-warning-icon".
  symbol->setObjectName(text->objectName() + QStringLiteral("-icon"));
  const QColor color = QColor::fromRgba(error ? kStateRed : kStateAmber);
  symbol->setPixmap(iconPixmap(error ? "error" : "info", color, 15, row));
  // The text beside it carries the message, so a screen reader has no need to announce the symbol.
  hideFromAccessibility(symbol);
  // Level with the text's first line.
  symbol->setFixedHeight(QFontMetrics(text->font()).height());
  line->addWidget(symbol, 0, Qt::AlignTop);
  // The caller made the label under another parent. Inside the row it is hidden, shown and
  // destroyed together with its icon.
  text->setParent(row);
  line->addWidget(text, 1);
  return row;
}

// A share link's title or address: the server's text, never markup.
QLabel* plainText(const QString& text, const QColor& color, int size, int weight, QWidget* parent) {
  auto* label = makeTextLabel(text, color, size, weight, parent);
  label->setTextFormat(Qt::PlainText);
  return label;
}

// Paints the rounded, half-transparent box behind one limit section. It keeps its own copy of the
// theme, so a frame already built stays in the colours it was given.
class SectionFrame final : public QWidget {
 public:
  SectionFrame(const HalvynTheme& theme, QWidget* parent) : QWidget(parent), _theme(theme) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts the outline on pixel centres; on the bare widget rectangle, half
    // of its width would fall outside and be cut off.
    paintBox(p, QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10,
             withOpacity(_theme.colors.surfaceContainerHighest, 0.5), outlineColor(_theme));
  }

 private:
  HalvynTheme _theme;
};

// The slider's steps over a range: round(max - min) of them, at most 200, or fine steps when the
// range is below one.
int sliderSteps(double min, double max) {
  // A range of 1 to 31 gives 30 steps, one per whole unit, while 1 to 401 is capped at 200 steps
  // of 2 each.
  const long steps = std::lround(max - min);
  // A range that rounds to zero, such as 0.2 to 0.6 or an empty one, lands here. The result is
  // therefore at least 1 for ordered bounds, which lets `_sliderValue()` divide by it.
  if (steps < 1) return 1000;
  return static_cast<int>(std::min<long>(steps, 200));
}

}  // namespace

// `_editor` is built from `_request`, because the `request` parameter has already been moved from;
// `_request` must therefore stay declared ahead of `_editor` in the class. Without a timer service
// the model gets 0 as the current time.
ShareLinkEditorDialog::ShareLinkEditorDialog(ShareLinkEditorRequest request, TimerService* timers,
                                             const HalvynTheme& theme, QWidget* parent)
    : QFrame(parent),
      _request(std::move(request)),
      _timers(timers),
      _theme(theme),
      _editor(_request.language, _request.user, _request.link, timers ? timers->nowMs() : 0) {
  const std::string& language = _request.language;
  setObjectName("share-link-editor");
  setProperty("variant", "card");
  setFixedWidth(540);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(24, 22, 24, 18);
  outer->setSpacing(12);
  outer->addWidget(sheetTitle(shareText(language, _request.title), this));

  auto* content = new QWidget();
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  column->addWidget(makeTextLabel(shareText(language, "Share alias"), theme.colors.onSurface, 13,
                                  kWeightBold, content));
  _alias = new QLineEdit(content);
  _alias->setObjectName("share-link-alias");
  _alias->setMaxLength(50);
  _alias->setPlaceholderText(shareText(language, "e.g. My phone, Living room TV, For Alex"));
  _alias->setText(QString::fromStdString(_editor.alias()));
  // `textEdited` reports the user's typing and not the `setText()` above. No `_render()` follows,
  // so an alias edit leaves the other widgets as they are.
  connect(_alias, &QLineEdit::textEdited, this,
          [this](const QString& text) { _editor.setAlias(text.toStdString()); });
  column->addWidget(_alias);
  auto* aliasHelp = makeTextLabel(
      shareText(language, "Optional. When set, it is used as this share link display name."),
      mutedText(theme), 12, 400, content);
  aliasHelp->setWordWrap(true);
  column->addWidget(aliasHelp);

  // In alias-only mode neither the two sections nor the plan warning is created. Code that touches
  // their widgets must check `aliasOnly()` first, as `_render()` and `save()` do.
  if (_editor.aliasOnly()) {
    auto* notice = makeTextLabel(
        shareText(language, "Plan details are unavailable. Only the share alias can be changed."),
        QColor::fromRgba(kStateAmber), 13, kWeightBold, content);
    notice->setObjectName("share-link-alias-only");
    notice->setWordWrap(true);
    column->addWidget(notice);
  } else {
    column->addWidget(_buildSection(_time, true));
    column->addWidget(_buildSection(_traffic, false));
  }
  column->addStretch(1);
  // The content scrolls only in a short window.
  _scroll = new DialogBodyScroll(content, this);
  _scroll->setObjectName("share-link-scroll");
  outer->addWidget(_scroll, 1);
  // A refused save shows its error under the field it is about; once the body has made room for
  // that line, the view scrolls to show the field and its error together.
  connect(_scroll->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] {
    // Ordinary range changes find `_refused` null and leave the scroll position alone. The mark
    // outlives the first reveal, so a further range change, for example from resizing the window,
    // brings the error back into view until the next `_render()` clears it.
    if (_refused) _revealError();
  });
  if (!_editor.aliasOnly()) {
    // Why Save is off (the plan has no time or traffic left to share) stays out of the scrolling
    // part, beside the buttons, so a low window shows it too.
    _planWarning = makeTextLabel({}, QColor::fromRgba(kStateRed), 13, kWeightBold, this);
    _planWarning->setObjectName("share-link-plan-warning");
    _planWarning->setWordWrap(true);
    _planWarningRow = warningRow(_planWarning, true, this);
    outer->addWidget(_planWarningRow);
  }

  auto* actions = new QHBoxLayout();
  actions->addStretch(1);
  auto* cancel = new QPushButton(shareText(language, "Cancel"), this);
  cancel->setObjectName("share-link-cancel");
  markTextButton(cancel);
  // An empty value tells the receiver that nothing is to be changed; Escape sends the same.
  connect(cancel, &QPushButton::clicked, this, [this] { Q_EMIT finished(std::nullopt); });
  actions->addWidget(cancel);
  _confirm = new QPushButton(shareText(language, _request.confirmLabel), this);
  _confirm->setObjectName("share-link-save");
  markFilledButton(_confirm);
  connect(_confirm, &QPushButton::clicked, this, &ShareLinkEditorDialog::save);
  actions->addWidget(_confirm);
  outer->addLayout(actions);
  // Must come last, since it fills in the widgets created above, including the slider ranges,
  // which have no useful values before it.
  _render();
}

// Creates the widgets of one limit and stores them in `section`, where `_render()` finds them;
// `time` selects which half of the model they speak to. The slider's handler keeps a reference to
// `section`, so it has to be a member of the dialog and not a local. Texts, bounds and enabled
// states are left blank here for `_render()` to fill.
QWidget* ShareLinkEditorDialog::_buildSection(Section& section, bool time) {
  const std::string& language = _request.language;
  const QString prefix =
      time ? QStringLiteral("share-link-time-") : QStringLiteral("share-link-traffic-");
  auto* frame = new SectionFrame(_theme, this);
  frame->setObjectName(prefix + QStringLiteral("section"));
  auto* column = new QVBoxLayout(frame);
  column->setContentsMargins(14, 12, 14, 12);
  column->setSpacing(8);
  auto* head = new QHBoxLayout();
  head->addWidget(makeTextLabel(shareText(language, time ? "Time limit" : "Traffic limit"),
                                _theme.colors.onSurface, 14, kWeightBold, frame),
                  1);
  section.value = makeTextLabel({}, _theme.colors.onSurface, 17, kWeightHeaviest, frame);
  section.value->setObjectName(prefix + QStringLiteral("value"));
  head->addWidget(section.value);
  column->addLayout(head);
  section.hint = makeTextLabel({}, mutedText(_theme), 12, 400, frame);
  section.hint->setObjectName(prefix + QStringLiteral("hint"));
  section.hint->setWordWrap(true);
  column->addWidget(section.hint);
  section.warning = makeTextLabel({}, QColor::fromRgba(kStateAmber), 12, kWeightBold, frame);
  section.warning->setObjectName(prefix + QStringLiteral("warning"));
  section.warning->setWordWrap(true);
  section.warningRow = warningRow(section.warning, false, frame);
  column->addWidget(section.warningRow);

  auto* chips = new QHBoxLayout();
  chips->setSpacing(6);
  const std::vector<std::string> units = time ? _editor.timeUnits() : _editor.trafficUnits();
  for (const std::string& unit : units) {
    auto* chip = new QPushButton(
        time ? QString::fromStdString(_editor.timeUnitLabel(unit)) : QString::fromStdString(unit),
        frame);
    chip->setObjectName(prefix + QStringLiteral("unit-") + QString::fromStdString(unit));
    chip->setCheckable(true);
    chip->setProperty("variant", "chip");
    chip->setCursor(Qt::PointingHandCursor);
    // A click toggles a checkable button by itself, so clicking the current unit would uncheck it.
    // `_render()` puts the checks back in line with the model. `unit` is captured by value because
    // the loop variable is gone by the time of a click.
    connect(chip, &QPushButton::clicked, this, [this, time, unit] {
      if (time) {
        _editor.setTimeUnit(unit);
      } else {
        _editor.setTrafficUnit(unit);
      }
      _render();
    });
    section.chips[unit] = chip;
    chips->addWidget(chip);
  }
  chips->addStretch(1);
  column->addLayout(chips);

  auto* row = new QHBoxLayout();
  row->setSpacing(12);
  section.slider = new QSlider(Qt::Horizontal, frame);
  section.slider->setObjectName(prefix + QStringLiteral("slider"));
  row->addWidget(section.slider, 1);
  // The number field with its label above and its unit beside it.
  auto* number = new QVBoxLayout();
  number->setSpacing(4);
  auto* label = makeTextLabel(shareText(language, time ? "Time limit" : "Traffic limit"),
                              mutedText(_theme), 12, kWeightBold, frame);
  label->setObjectName(prefix + QStringLiteral("field-label"));
  number->addWidget(label);
  auto* entry = new QHBoxLayout();
  entry->setSpacing(6);
  section.field = new QLineEdit(frame);
  section.field->setObjectName(prefix + QStringLiteral("field"));
  section.field->setFixedWidth(120);
  section.field->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
  // Ties the label to the field, so that assistive technology can announce the field by the
  // label's text.
  label->setBuddy(section.field);
  entry->addWidget(section.field);
  section.unit = makeTextLabel({}, _theme.colors.onSurface, 13, kWeightBold, frame);
  section.unit->setObjectName(prefix + QStringLiteral("field-unit"));
  entry->addWidget(section.unit);
  number->addLayout(entry);
  row->addLayout(number);
  column->addLayout(row);
  section.error = makeTextLabel({}, QColor::fromRgba(kStateRed), 12, kWeightBold, frame);
  section.error->setObjectName(prefix + QStringLiteral("error"));
  reserveErrorLine(section.error);
  column->addWidget(section.error);

  connect(section.slider, &QSlider::valueChanged, this, [this, &section, time](int position) {
    // `valueChanged` also fires when `_render()` moves the slider. Without this check the rounded
    // position would overwrite the exact value: on a range of 1 to 720 a typed 100 sits at
    // position 28 of 200, which reads back as 101.66.
    if (_syncing) return;
    const double value = _sliderValue(section, position);
    if (time) {
      _editor.setTimeFromSlider(value);
    } else {
      _editor.setTrafficFromSlider(value);
    }
    _render();
  });
  // `textEdited` does not fire for the `setText()` in `_render()`, so this handler needs no
  // `_syncing` check.
  connect(section.field, &QLineEdit::textEdited, this, [this, time](const QString& text) {
    if (time) {
      _editor.typeTime(text.toStdString());
    } else {
      _editor.typeTraffic(text.toStdString());
    }
    _render();
  });
  return frame;
}

// Turns a slider position into a value, using the bounds stored by the last `_render()`; the step
// count must be the one the slider's range was set with. With bounds 1 and 401 there are 200
// steps, so position 10 gives 1 + 400 * 10 / 200 = 21. The product is a double before the
// division, so fractions survive.
double ShareLinkEditorDialog::_sliderValue(const Section& section, int position) {
  const int steps = sliderSteps(section.min, section.max);
  return section.min + (section.max - section.min) * position / steps;
}

// Brings the widgets in line with the model; call it after a change to a limit or its unit. It is
// also the place where the bounds in each `Section` are renewed.
void ShareLinkEditorDialog::_render() {
  // An edit ends the wait for an error to be revealed. `save()` has to set the mark again after
  // calling this.
  _refused = nullptr;
  _confirm->setEnabled(_editor.canSave());
  // Save is updated before this return because it exists in both modes; the widgets below do not
  // exist in alias-only mode.
  if (_editor.aliasOnly()) return;
  // Stays set until the end of the function. An early return in between would leave the sliders
  // ignoring the user.
  _syncing = true;
  const auto fill = [this](Section& section, bool time) {
    const std::string unit = time ? _editor.timeUnit() : _editor.trafficUnit();
    section.value->setText(
        QString::fromStdString(time ? _editor.timeValueLabel() : _editor.trafficValueLabel()));
    section.hint->setText(
        QString::fromStdString(time ? _editor.timeHint() : _editor.trafficHint()));
    const auto warning = time ? _editor.timeWarning() : _editor.trafficWarning();
    section.warning->setText(QString::fromStdString(warning.value_or("")));
    section.warningRow->setVisible(warning.has_value());
    // Compares each chip with the current unit, so a unit changed by the model itself is shown
    // too.
    for (auto& [chipUnit, chip] : section.chips) chip->setChecked(chipUnit == unit);
    const bool enabled = time ? _editor.timeEnabled() : _editor.trafficEnabled();
    if (time) {
      section.min = 1;
      // Time starts at 1, so a maximum of 0 is raised to 1. The bounds then coincide and the
      // slider rests at 0.
      section.max = std::max<double>(static_cast<double>(_editor.timeMaxForUnit(unit)), 1);
    } else {
      section.min = _editor.trafficSliderMin();
      // The upper bound must not fall below the lower one, since `std::clamp` below is undefined
      // for reversed bounds.
      section.max = std::max(section.min, _editor.trafficMaxForUnit(unit));
    }
    // The clamped value places the slider and nothing else. A number beyond the limit pins the
    // slider to its end, while the field goes on showing the model's text.
    const double value = std::clamp(time ? static_cast<double>(_editor.timeValueForUnit(unit))
                                         : _editor.trafficValueForUnit(unit),
                                    section.min, section.max);
    const int steps = sliderSteps(section.min, section.max);
    // The range comes before the position, because a slider forces its value into the range it has
    // at that moment.
    section.slider->setRange(0, steps);
    // The inverse of `_sliderValue()`, rounded to the nearest step: with bounds 1 and 401, a value
    // of 22 gives 21 / 400 * 200 = 10.5 and so position 11. Equal bounds would divide by zero, so
    // they take position 0.
    section.slider->setValue(section.max > section.min
                                 ? static_cast<int>(std::lround(
                                       (value - section.min) / (section.max - section.min) * steps))
                                 : 0);
    section.slider->setEnabled(enabled);
    section.field->setEnabled(enabled);
    // Compared before writing, because `setText()` moves the cursor to the end, which would
    // disrupt typing in the middle of a number.
    const QString text = QString::fromStdString(time ? _editor.timeText() : _editor.trafficText());
    // The typed text stays as it is; only a change from elsewhere rewrites the field.
    if (section.field->text() != text) section.field->setText(text);
    const QString unitText =
        time ? QString::fromStdString(_editor.timeUnitLabel(unit)) : QString::fromStdString(unit);
    section.field->setPlaceholderText(unitText);
    section.unit->setText(unitText);
    const auto& error = time ? _editor.timeError() : _editor.trafficError();
    section.error->setText(QString::fromStdString(error.value_or("")));
  };
  fill(_time, true);
  fill(_traffic, false);
  const auto warning = _editor.planWarning();
  _planWarning->setText(QString::fromStdString(warning.value_or("")));
  _planWarningRow->setVisible(warning.has_value());
  _syncing = false;
}

// Asks the model for the finished input. On success it emits that and leaves closing to the
// receiver; on refusal the dialog stays open, shows the errors and arranges for the refused field
// to be scrolled into view.
void ShareLinkEditorDialog::save() {
  // The time is read afresh, as the dialog may have been open for a while since the constructor
  // passed its own reading.
  auto input = _editor.save(_timers ? _timers->nowMs() : 0);
  if (input) {
    Q_EMIT finished(std::move(input));
    return;
  }
  if (_editor.aliasOnly()) {
    _render();
    return;
  }
  // If both limits are refused, the time section, which stands higher, is the one shown. With
  // neither in error there is nothing to scroll to and `_refused` stays null.
  Section* refused = _editor.timeError() ? &_time : _editor.trafficError() ? &_traffic : nullptr;
  // Has to be read before `_render()`, which may bring up a new error text.
  const bool shownBefore = refused && refused->error->isVisible();
  _render();
  // Set after `_render()`, which would have cleared it.
  _refused = refused;
  // An error line already shown keeps its place: show it at once. A new one is shown once the
  // body has grown to take it in (the scroll range changes then).
  if (_refused && shownBefore) _revealError();
}

// Scrolls the body so that the refused field, its error and the foot of their section are in view.
// `_refused` must not be null here; both callers check it.
void ShareLinkEditorDialog::_revealError() {
  QWidget* body = _scroll->widget();
  // With no visible error there is nothing to point at, so the mark is dropped and later range
  // changes do not scroll.
  if (!_refused->error->isVisible() || !body) {
    _refused = nullptr;
    return;
  }
  // Positions are translated to the scrolled body's coordinates, which `ensureVisible()` expects;
  // the field's own position is relative to its section frame.
  const QRect field(_refused->field->mapTo(body, QPoint(0, 0)), _refused->field->size());
  const QRect error(_refused->error->mapTo(body, QPoint(0, 0)), _refused->error->size());
  // Down to the foot of the field's section, so its frame shows closed under the error.
  QWidget* frame = _refused->error->parentWidget();
  const QRect box(frame->mapTo(body, QPoint(0, 0)), frame->size());
  QRect area = field.united(error);
  // Extends the area downwards only, leaving the section's top out when the window is too low for
  // the whole box.
  area.setBottom(std::max(area.bottom(), box.bottom()));
  constexpr int kMargin = 8;
  // `ensureVisible()` takes a point and margins, so the area is given as its centre with half its
  // size on each side. An area 200 wide and 80 high gets margins of 108 and 48, which leaves 8
  // pixels around it.
  _scroll->ensureVisible(area.center().x(), area.center().y(), area.width() / 2 + kMargin,
                         area.height() / 2 + kMargin);
}

// Escape counts as Cancel and is not passed on; other keys keep the frame's normal handling.
void ShareLinkEditorDialog::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    Q_EMIT finished(std::nullopt);
    return;
  }
  QFrame::keyPressEvent(event);
}

// Returns the edited input, or an empty value if the user cancels, the context is gone or the
// sheet cannot be opened. The parameters are taken by value because the coroutine outlives the
// call that starts it, and references could dangle while it is suspended.
QCoro::Task<std::optional<SubscriptionLinkUpdateInput>> showShareLinkEditorDialog(
    QPointer<QWidget> context, ShareLinkEditorRequest request, TimerService* timers,
    HalvynTheme theme) {
  if (!context) co_return std::nullopt;
  auto* dialog = new ShareLinkEditorDialog(std::move(request), timers, theme);
  QPointer<ModalSheet> sheet = ModalSheet::open(context, dialog, false);
  // No sheet has taken the dialog, which was created without a parent, so it must be deleted here.
  if (!sheet) {
    delete dialog;
    co_return std::nullopt;
  }
  // Shared between the handler and this coroutine, so the result can be read without touching the
  // dialog after the sheet has closed. It starts empty, so a sheet closed without `finished`
  // counts as a cancel.
  auto answer = std::make_shared<std::optional<SubscriptionLinkUpdateInput>>();
  QObject::connect(dialog, &ShareLinkEditorDialog::finished, sheet,
                   [sheet, answer](std::optional<SubscriptionLinkUpdateInput> input) {
                     *answer = std::move(input);
                     // The answer is stored before closing, because closing is what the coroutine
                     // below waits for.
                     if (sheet) sheet->close(true);
                   });
  co_await awaitSheet(sheet);
  co_return *answer;
}

// Asks for confirmation and reports the choice; the reset itself is left to the caller. A context
// that is already gone counts as a refusal.
QCoro::Task<bool> showShareLinkResetDialog(QPointer<QWidget> context, std::string language,
                                           std::string linkTitle, HalvynTheme theme) {
  if (!context) co_return false;
  auto* content = new QFrame();
  content->setObjectName("share-link-reset-dialog");
  content->setProperty("variant", "card");
  content->setFixedWidth(420);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(24, 22, 24, 18);
  column->setSpacing(12);
  column->addWidget(sheetTitle(shareText(language, "Reset link"), content));
  auto* title = plainText(QString::fromStdString(linkTitle), theme.colors.onSurface, 14,
                          kWeightBold, content);
  title->setObjectName("share-link-reset-title");
  column->addWidget(title);
  auto* text = makeTextLabel(
      shareText(language,
                "Resetting generates a new subscription URL for this share link and invalidates "
                "the old URL."),
      mutedText(theme), 13, 400, content);
  text->setWordWrap(true);
  column->addWidget(text);
  // Named answers: GCC 12 mishandles temporaries with destructors in a co_await expression.
  SheetAnswer no{shareText(language, "Cancel"), "share-link-reset-cancel"};
  SheetAnswer yes{shareText(language, "Confirm reset"), "share-link-reset-confirm"};
  const bool confirmed = co_await askInSheet(context, content, column, no, yes);
  co_return confirmed;
}

// Shows the link's address as a code and as text until the user closes the sheet. `request` is
// held by value in the coroutine, which keeps the `language` reference below valid across the
// wait.
QCoro::Task<void> showShareLinkQrDialog(QPointer<QWidget> context, ShareLinkQrRequest request,
                                        HalvynTheme theme) {
  if (!context) co_return;
  const std::string& language = request.language;
  auto* content = new QFrame();
  content->setObjectName("share-link-qr-dialog");
  content->setProperty("variant", "card");
  content->setFixedWidth(408);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(24, 22, 24, 18);
  column->setSpacing(12);
  column->addWidget(sheetTitle(shareText(language, "Share link QR code"), content));
  // The link's title, the code and the address scroll where the window is too low for them.
  auto* body = new QWidget();
  body->setObjectName("share-link-qr-body");
  auto* bodyColumn = new QVBoxLayout(body);
  bodyColumn->setContentsMargins(0, 0, 0, 0);
  bodyColumn->setSpacing(12);
  auto* title = plainText(QString::fromStdString(request.title), theme.colors.onSurface, 14,
                          kWeightBold, body);
  title->setObjectName("share-link-qr-title");
  bodyColumn->addWidget(title);
  // A disabled or invalid link gets a warning, but its code and address are still shown and can
  // still be copied.
  if (!request.valid) {
    auto* warning = makeTextLabel(
        shareText(language, "Current share link is disabled or invalid. Scanning may not work."),
        theme.colors.error, 13, kWeightBold, body);
    warning->setObjectName("share-link-qr-warning");
    warning->setWordWrap(true);
    bodyColumn->addWidget(warning);
  }
  auto* frame = new QFrame(body);
  frame->setObjectName("share-link-qr-frame");
  // White in every theme, since scanners need a light surround to tell the code from its
  // background. The selector names this one frame, so the border and background do not spread to
  // the code view inside.
  frame->setStyleSheet(
      "QFrame#share-link-qr-frame { background: #FFFFFF; border: 1px solid #E4E4E7; "
      "border-radius: 10px; }");
  auto* frameLayout = new QVBoxLayout(frame);
  frameLayout->setContentsMargins(10, 10, 10, 10);
  auto* qr = new QrCodeView(QString::fromStdString(request.link.url), frame);
  qr->setFixedSize(240, 240);
  frameLayout->addWidget(qr, 0, Qt::AlignCenter);
  bodyColumn->addWidget(frame, 0, Qt::AlignHCenter);
  auto* url = plainText(QString::fromStdString(request.link.url), mutedText(theme), 12, 400, body);
  url->setObjectName("share-link-qr-url");
  url->setWordWrap(true);
  url->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // Caps the address at two lines with 2 pixels to spare: a line spacing of 16 gives 34. This
  // keeps a long address from pushing the dialog's height up.
  url->setMaximumHeight(url->fontMetrics().lineSpacing() * 2 + 2);
  bodyColumn->addWidget(url);
  auto* scroll = new DialogBodyScroll(body, content);
  scroll->setObjectName("share-link-qr-scroll");
  column->addWidget(scroll, 1);
  auto* actions = new QHBoxLayout();
  actions->addStretch(1);
  auto* close = new QPushButton(shareText(language, "Close"), content);
  close->setObjectName("share-link-qr-close");
  markTextButton(close);
  actions->addWidget(close);
  auto* copy = new QPushButton(
      QIcon(iconPixmap(QStringLiteral("copy"), theme.colors.onPrimary, 16, content)),
      shareText(language, "Copy link"), content);
  copy->setObjectName("share-link-qr-copy");
  markFilledButton(copy);
  actions->addWidget(copy);
  column->addLayout(actions);
  QPointer<ModalSheet> sheet = ModalSheet::open(context, content, true);
  if (!sheet) {
    // As in the editor, content that no sheet has taken is deleted here.
    delete content;
    co_return;
  }
  // With the sheet as the connection's context, the handler is dropped when the sheet is
  // destroyed, so the pointer needs no check.
  QObject::connect(close, &QPushButton::clicked, sheet, [sheet] { sheet->close(); });
  // Copying leaves the dialog open.
  QObject::connect(copy, &QPushButton::clicked, content, [onCopy = request.onCopy] {
    // A request without a callback leaves the button with no effect instead of calling an empty
    // function.
    if (onCopy) onCopy();
  });
  co_await awaitSheet(sheet);
}

}  // namespace halvyn
