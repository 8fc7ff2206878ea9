/*
 * Builds the rows of a settings list and the small controls that sit in them. A row has a title, a
 * description and a control, placed beside the texts or under them depending on the width; the row
 * classes make their control in the constructor and hand it over with setTrailing. setProps brings
 * in texts, values and callbacks, and a click calls the stored callback. setTheme repaints or
 * restyles what is there with new colours. The rules for the port field's digits are free
 * functions that the port row applies to the user's edits.
 */
#include "components/settings_rows.h"

#include <QFocusEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QRegularExpressionValidator>
#include <QToolButton>
#include <QVBoxLayout>

#include "components/component_style.h"
#include "components/mono_buttons.h"
#include "components/rebuild_focus.h"
#include "l10n/translations.h"
#include "theme/halvyn_icons.h"

namespace halvyn {

namespace {

QString rowText(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

SettingsSwitch::SettingsSwitch(const HalvynTheme& theme, QWidget* parent)
    : QAbstractButton(parent), _theme(theme) {
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SettingsSwitch::setTheme(const HalvynTheme& theme) {
  _theme = theme;
  update();
}

// The checked state decides before the brightness does, so a switch that is on uses the same
// colour roles in both themes. The enabled state plays no part here: paintEvent fades the track of
// a disabled switch itself.
SettingsSwitch::Look SettingsSwitch::look() const {
  const auto& c = _theme.colors;
  if (isChecked()) return {c.primary, c.primary, c.onPrimary};
  if (_theme.brightness == Brightness::dark) {
    // On a dark card the light theme's recipe (a near-black track and a knob of the card's own
    // colour) all but vanishes: a lighter track, a clear rim and a grey knob read as "off".
    return {c.outlineVariant, over(withOpacity(c.secondaryText, 0.55), c.surface), c.secondaryText};
  }
  return {c.mutedFill, outlineColor(_theme), c.surface};
}

void SettingsSwitch::focusInEvent(QFocusEvent* event) {
  // A click, a focus set by code with Qt::OtherFocusReason or the window becoming active again
  // counts as not from the keyboard. The reason exists only in this event, so it has to be noted
  // now for later paints.
  _keyFocus = isKeyboardFocusReason(event->reason());
  QAbstractButton::focusInEvent(event);
}

void SettingsSwitch::focusOutEvent(QFocusEvent* event) {
  _keyFocus = false;
  QAbstractButton::focusOutEvent(event);
}

void SettingsSwitch::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The track keeps kRingRoom clear on every side, since a widget cannot paint outside its own
  // rectangle and the focus ring goes around the track.
  const QRectF outer = QRectF(rect()).adjusted(kRingRoom, kRingRoom, -kRingRoom, -kRingRoom);
  const QRectF track = outer.adjusted(1, 1, -1, -1);
  const bool on = isChecked();
  const Look l = look();
  paintBox(painter, track, track.height() / 2, isEnabled() ? l.track : withOpacity(l.track, 0.5),
           l.border);
  // The knob keeps 3 px from the track's top, bottom and nearer end: a track 22 px high gets a
  // knob of 16 px.
  const double knob = track.height() - 6;
  const double x = on ? track.right() - 3 - knob : track.left() + 3;
  painter.setPen(Qt::NoPen);
  painter.setBrush(l.knob);
  painter.drawEllipse(QRectF(x, track.top() + 3, knob, knob));
  if (showsKeyboardFocus()) {
    // Centred 1 px inside the widget's edge: 2 px of accent with a 2 px gap to the track.
    const QRectF ring = QRectF(rect()).adjusted(1, 1, -1, -1);
    painter.setPen(QPen(ringColor(), 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(ring, ring.height() / 2, ring.height() / 2);
  }
}

SettingsFilledButton::SettingsFilledButton(const HalvynTheme& theme, QWidget* parent)
    : QAbstractButton(parent), _theme(theme) {
  setCursor(Qt::PointingHandCursor);
}

void SettingsFilledButton::setTheme(const HalvynTheme& theme) {
  _theme = theme;
  update();
}

QSize SettingsFilledButton::sizeHint() const {
  // Measured with the same font that paintEvent sets; if the two differ, the label no longer fits
  // its 18 px of room on each side.
  const QFontMetrics metrics(componentFont(this, 13, kWeightBold));
  return {metrics.horizontalAdvance(text()) + 36, 36};
}

void SettingsFilledButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const bool enabled = isEnabled();
  QColor fill = enabled ? _theme.colors.primary : _theme.colors.mutedFill;
  // The pressed look is 18 % of the label's colour laid over the fill. A disabled button keeps its
  // muted fill.
  if (enabled && isDown()) fill = over(withOpacity(_theme.colors.onPrimary, 0.18), fill);
  // Half a pixel in on each side: a 1 px line along that edge then fills one row of pixels instead
  // of half covering two.
  paintBox(painter, QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, fill, fill);
  painter.setFont(componentFont(this, 13, kWeightBold));
  painter.setPen(enabled ? _theme.colors.onPrimary : _theme.colors.disabledText);
  painter.drawText(rect(), Qt::AlignCenter, text());
}

SettingsIconButton::SettingsIconButton(QString icon, const HalvynTheme& theme, QWidget* parent)
    : QAbstractButton(parent), _icon(std::move(icon)), _theme(theme) {
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SettingsIconButton::setIcon(QString icon) {
  if (icon == _icon) return;
  _icon = std::move(icon);
  update();
}

void SettingsIconButton::setTheme(const HalvynTheme& theme) {
  _theme = theme;
  update();
}

void SettingsIconButton::enterEvent(QEnterEvent* event) {
  _hovered = true;
  update();
  QAbstractButton::enterEvent(event);
}

void SettingsIconButton::leaveEvent(QEvent* event) {
  _hovered = false;
  update();
  QAbstractButton::leaveEvent(event);
}

void SettingsIconButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Focus gives the same look as the pointer does, however the focus came; the switch, by
  // contrast, notes whether it came from the keyboard.
  const bool active = isEnabled() && (_hovered || hasFocus());
  paintBox(painter, QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8,
           active ? withOpacity(_theme.colors.primary, 0.08) : QColor(Qt::transparent),
           active ? _theme.colors.primary : outlineColor(_theme));
  const QColor tint = !isEnabled() ? withOpacity(mutedText(_theme), 0.45)
                      : active     ? _theme.colors.primary
                                   : _theme.colors.onSurface;
  const QPixmap icon = iconPixmap(_icon, tint, 16, this);
  painter.drawPixmap((width() - 16) / 2, (height() - 16) / 2, icon);
}

SettingsLine::SettingsLine(const HalvynTheme& theme, QWidget* parent)
    : QWidget(parent), _theme(theme) {
  auto* row = new QHBoxLayout(this);
  // The bottom margin is one pixel larger than the top one to leave room for the separating line
  // that paintEvent draws there.
  row->setContentsMargins(0, 16, 0, 17);
  row->setSpacing(20);
  _texts = new QVBoxLayout();
  _texts->setContentsMargins(0, 0, 0, 0);
  _texts->setSpacing(5);
  _title = makePlainLabel(this);
  _title->setWordWrap(true);
  _texts->addWidget(_title);
  _description = makePlainLabel(this);
  _description->setWordWrap(true);
  // Angle brackets in a description are shown as typed and not read as rich text.
  _description->setTextFormat(Qt::PlainText);
  _description->hide();
  _texts->addWidget(_description);
  // The texts must stay the layout's first item: _arrange changes their stretch by index 0.
  row->addLayout(_texts, 1);
  _styleTexts();
}

void SettingsLine::setTitle(const QString& title) {
  if (_title->text() != title) _title->setText(title);
}

void SettingsLine::setDescription(const QString& text, std::optional<QColor> color) {
  // Kept in a member because setTheme styles the label again later and must not lose the colour.
  // Without a value the label takes the theme's muted colour, so a call without a colour also ends
  // an earlier error colour.
  _descriptionColor = color;
  if (_description->text() != text) _description->setText(text);
  // An empty label is hidden so that it leaves no gap under the title. Once a description view is
  // set, the label stays hidden whatever its text.
  _description->setVisible(!text.isEmpty() && !_descriptionView);
  _styleTexts();
}

// The view takes the label's place from here on. Later calls of setDescription still store their
// text in the label but do not show it.
void SettingsLine::setDescriptionView(QWidget* view) {
  _descriptionView = view;
  view->setParent(this);
  _texts->addWidget(view);
  _description->hide();
}

void SettingsLine::setTrailing(QWidget* trailing) {
  trailing->setParent(this);
  _trailing = trailing;
  // The cast relies on the constructor having installed a QHBoxLayout; a row with another layout
  // would break both this and _arrange.
  static_cast<QHBoxLayout*>(layout())->addWidget(trailing, 0, Qt::AlignVCenter);
  // Arranged at once, as adding the control need not bring a resize event. _trailing has to be set
  // before, or _arrange returns without doing anything.
  _arrange(width());
}

void SettingsLine::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _arrange(width());
}

// Chooses between the control beside the texts and the control under them. It runs when the
// control is set and on each resize, and works from the control's size hint, not from its present
// size, which itself depends on the arrangement.
void SettingsLine::_arrange(int width) {
  if (!_trailing) return;
  auto* row = static_cast<QBoxLayout*>(layout());
  // A wide control (the language choice) on a narrow window goes under the title.
  const bool stacked = width > 0 && width < kMinTitleWidth + 20 + _trailing->sizeHint().width();
  const auto direction = stacked ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight;
  // Most resizes do not cross the threshold; leaving here spares them a needless new layout.
  if (row->direction() == direction) return;
  row->setDirection(direction);
  row->setSpacing(stacked ? 12 : 20);
  // Side by side, the stretch gives the spare width to the texts and pushes the control to the
  // end. Stacked, the same stretch would hand the texts spare height instead, so it is taken away.
  row->setStretch(0, stacked ? 0 : 1);
  row->setAlignment(_trailing, stacked ? Qt::AlignLeft : Qt::AlignVCenter);
}

void SettingsLine::setTheme(const HalvynTheme& theme) {
  _theme = theme;
  _styleTexts();
  update();
}

// Shared by the constructor, setDescription and setTheme, so it must work from the members alone.
void SettingsLine::_styleTexts() {
  styleTextLabel(_title, _theme.colors.onSurface, 14, kWeightExtraBold);
  styleTextLabel(_description, _descriptionColor.value_or(mutedText(_theme)), 12, 600);
}

void SettingsLine::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(QRect(0, height() - 1, width(), 1), faintOutline(_theme));
}

SwitchSettingRow::SwitchSettingRow(const HalvynTheme& theme, QWidget* parent)
    : SettingsLine(theme, parent) {
  _switch = new SettingsSwitch(theme, this);
  setTrailing(_switch);
  // The switch shows the shell's value: a click asks for the change and the next build shows it.
  connect(_switch, &QAbstractButton::clicked, this, [this](bool checked) {
    const bool wanted = checked;
    // Qt has already toggled the switch when clicked arrives. From off, a click gives checked =
    // true; the switch goes back to off and the callback gets true. Putting it back has to come
    // before the callback: if the callback leads straight to setProps(true), that value must be
    // the last one set. setChecked emits no clicked, so this does not call itself.
    _switch->setChecked(!checked);
    if (_onChanged) _onChanged(wanted);
  });
}

void SwitchSettingRow::setProps(const QString& title, bool value, const QString& description,
                                std::function<void(bool)> onChanged) {
  setTitle(title);
  setDescription(description);
  if (_switch->isChecked() != value) _switch->setChecked(value);
  // The switch has no text of its own, so a screen reader would have nothing to name it by.
  _switch->setAccessibleName(title);
  _onChanged = std::move(onChanged);
}

void SwitchSettingRow::setTheme(const HalvynTheme& theme) {
  SettingsLine::setTheme(theme);
  _switch->setTheme(theme);
}

// Judges the form only. An empty text passes, so the field can be cleared while typing, and the
// value is not checked: with five digits allowed, 99999 passes too. Only ASCII digits count;
// QChar::isDigit would let in those of other scripts.
bool portFieldAccepts(const QString& text) {
  if (text.size() > kPortFieldLength) return false;
  for (const QChar c : text) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
  }
  return true;
}

// Turns an edit the field does not accept into one it does. Other characters are dropped first:
// "port: 8080" with the caret at 10 becomes "8080" with the caret at 4. If too many digits remain,
// the old ones are kept and the new ones cut. With a limit of five, "123" pasted into the middle
// of "8080" gives "8012380"; head and tail are 2 each, one place is left, and the result is
// "80180" with the caret at 3. `accepted` must itself keep to the limit for the result to do so.
PortFieldEdit portFieldEdit(const QString& accepted, const QString& edited, int cursor) {
  QString digits;
  int digitsBeforeCursor = 0;
  for (int i = 0; i < edited.size(); ++i) {
    const QChar c = edited[i];
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) continue;
    digits += c;
    if (i < cursor) ++digitsBeforeCursor;
  }
  // The caret stays where it was among the digits.
  if (digits.size() <= kPortFieldLength) return {digits, digitsBeforeCursor};
  // The edit replaced the middle of the text before it: what both share at the start and at
  // the end stays, the digits between are the new ones.
  int head = 0;
  while (head < accepted.size() && head < digits.size() && accepted[head] == digits[head]) ++head;
  // The tail may not reach into the head, or a repeated digit would be counted twice. For "11111"
  // edited to "111111" the head takes 5, the tail is left 0, there is no room, and the text stays
  // "11111".
  int tail = 0;
  while (tail < accepted.size() - head && tail < digits.size() - head &&
         accepted[accepted.size() - 1 - tail] == digits[digits.size() - 1 - tail]) {
    ++tail;
  }
  const QString inserted = digits.mid(head, digits.size() - head - tail);
  const int room = std::max(0, kPortFieldLength - head - tail);
  const QString kept = inserted.left(room);
  return {digits.left(head) + kept + digits.right(tail), static_cast<int>(head + kept.size())};
}

EditablePortRow::EditablePortRow(const HalvynTheme& theme, QWidget* parent)
    : SettingsLine(theme, parent) {
  auto* controls = new QWidget(this);
  auto* row = new QHBoxLayout(controls);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  _field = new QLineEdit(controls);
  _field->setObjectName(QStringLiteral("settings-mixed-port-field"));
  _field->setFixedWidth(128);
  _field->setInputMethodHints(Qt::ImhDigitsOnly);
  row->addWidget(_field);
  _save = new SettingsFilledButton(theme, controls);
  _save->setObjectName(QStringLiteral("settings-mixed-port-save"));
  row->addWidget(_save);
  setTrailing(controls);
  descriptionLabel()->setObjectName(QStringLiteral("settings-mixed-port-message"));
  // Digits only, at most five: the filter runs before the limit, so a pasted "port: 8080" keeps
  // all its digits (a length limit on the field would cut the paste before its digits). An edit
  // is judged against the text the field showed just before it: the page sets the saved port with
  // the field's signals blocked, so only the field's own events see every text it shows.
  _field->installEventFilter(this);
  // This also comes for texts set by code, unlike textEdited. A text that breaks the rules is not
  // stored, so _accepted still holds the one before it when the edit is repaired.
  connect(_field, &QLineEdit::textChanged, this, [this](const QString& text) {
    if (portFieldAccepts(text)) _accepted = text;
  });
  connect(_field, &QLineEdit::textEdited, this, [this](const QString& text) {
    if (portFieldAccepts(text)) return;
    const PortFieldEdit kept = portFieldEdit(_accepted, text, _field->cursorPosition());
    // setText emits no textEdited, so the repair does not start itself again. It moves the caret
    // to the end, which is why the caret is set afterwards.
    _field->setText(kept.text);
    _field->setCursorPosition(kept.cursor);
  });
  connect(_save, &QAbstractButton::clicked, this, [this] {
    if (_onSave) _onSave();
  });
  // Comes last because it styles the field and the button, which have to exist by then.
  setTheme(theme);
}

bool EditablePortRow::eventFilter(QObject* watched, QEvent* event) {
  // Every key, paste, drop or input-method edit reaches the field as an event, before it changes
  // the text.
  if (watched == _field && event->type() != QEvent::Paint) {
    const QString shown = _field->text();
    // Say the page replaces "8080" by "7890" without signals: _accepted still says "8080" until
    // the next event, such as a key press, stores "7890" here before the key changes it. Paint
    // events are left out, as they come often and change no text.
    if (portFieldAccepts(shown)) _accepted = shown;
  }
  // The filter only looks on and swallows nothing of its own; returning true here would keep the
  // event from the field.
  return SettingsLine::eventFilter(watched, event);
}

// Leaves the field's text alone, so a rebuild during typing does not disturb it. Without a message
// key the restart hint is shown; messageIsError colours whichever text is shown.
void EditablePortRow::setProps(const std::string& languageCode,
                               std::optional<std::string> messageKey, bool messageIsError,
                               bool canSave, std::function<void()> onSave,
                               const TranslationArgs& messageArgs) {
  setTitle(rowText(t(languageCode, "Mixed port")));
  const std::string message = messageKey
                                  ? t(languageCode, *messageKey, messageArgs)
                                  : t(languageCode, "Restart proxy service to apply changes.");
  setDescription(rowText(message), messageIsError
                                       ? std::optional<QColor>(QColor::fromRgba(kStateRed))
                                       : std::nullopt);
  _save->setText(rowText(t(languageCode, "Save")));
  _save->setEnabled(canSave);
  _save->updateGeometry();
  _onSave = std::move(onSave);
}

void EditablePortRow::setTheme(const HalvynTheme& theme) {
  SettingsLine::setTheme(theme);
  _save->setTheme(theme);
  const auto& c = theme.colors;
  // The colours are written into the style sheet as text, so it has to be built anew for each
  // theme.
  _field->setStyleSheet(QStringLiteral("QLineEdit { color: %1; background: %2; border: 1px solid "
                                       "%3; border-radius: 8px; padding: 6px 10px; "
                                       "font-size: 14px; font-weight: 600; }"
                                       "QLineEdit:focus { border-color: %4; }")
                            .arg(cssColor(c.onSurface), cssColor(c.surface),
                                 cssColor(outlineColor(theme)), cssColor(c.primary)));
}

SettingRow::SettingRow(const HalvynTheme& theme, const QString& copyKey, QWidget* parent)
    : SettingsLine(theme, parent) {
  auto* button = new QToolButton(this);
  button->setObjectName(copyKey);
  button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  button->setCursor(Qt::PointingHandCursor);
  button->setAutoRaise(true);
  button->setMinimumHeight(40);
  _copy = button;
  // The value is the label of the trailing button itself, so a click on the value calls the copy
  // callback.
  setTrailing(button);
  connect(button, &QToolButton::clicked, this, [this] {
    if (_onCopy) _onCopy();
  });
  setTheme(theme);
}

void SettingRow::setProps(const QString& title, const QString& valueText, const QString& tooltip,
                          std::function<void()> onCopy) {
  setTitle(title);
  _copy->setText(valueText);
  _copy->setToolTip(plainToolTip(tooltip));
  _onCopy = std::move(onCopy);
}

void SettingRow::setTheme(const HalvynTheme& theme) {
  SettingsLine::setTheme(theme);
  // The icon is drawn in the accent colour, which the style sheet cannot change, so it is made
  // again with the theme.
  _copy->setIcon(tintedIcon(QStringLiteral("copy"), theme.colors.primary));
  _copy->setIconSize(QSize(15, 15));
  _copy->setStyleSheet(
      QStringLiteral("QToolButton { color: %1; font-size: 13px; font-weight: 700; "
                     "padding: 0 8px; border: none; background: transparent; }"
                     "QToolButton:hover { background: %2; border-radius: 8px; }")
          .arg(cssColor(theme.colors.primary), cssColor(withOpacity(theme.colors.primary, 0.08))));
}

SettingsSectionTitle::SettingsSectionTitle(const QString& iconKey, const QString& icon,
                                           const HalvynTheme& theme, QWidget* parent)
    : QWidget(parent), _iconName(icon), _theme(theme) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  _icon = makePlainLabel(this);
  _icon->setObjectName(iconKey);
  _icon->setFixedSize(19, 19);
  row->addWidget(_icon);
  _title = makePlainLabel(this);
  row->addWidget(_title, 1);
  setTheme(theme);
}

void SettingsSectionTitle::setTitle(const QString& title) {
  if (_title->text() != title) _title->setText(title);
}

void SettingsSectionTitle::setTheme(const HalvynTheme& theme) {
  _theme = theme;
  // The pixmap carries its colour, so a new theme needs a new one. The size matches the label's
  // fixed 19 px.
  _icon->setPixmap(iconPixmap(_iconName, theme.colors.primary, 19, this));
  styleTextLabel(_title, theme.colors.onSurface, 16, kWeightExtraBold);
}

const std::vector<std::string>& settingsLanguageCodes() {
  // The order here is the order of the choices on screen. The list is built on the first call and
  // lives until the program ends, so the reference stays valid.
  static const std::vector<std::string> codes = {"en", "es", "pt", "id", "zh"};
  return codes;
}

LanguageSelector::LanguageSelector(const QString& keyPrefix, const HalvynTheme& theme,
                                   QWidget* parent)
    : QWidget(parent), _keyPrefix(keyPrefix), _theme(theme) {
  setObjectName(QStringLiteral("settings-language-selector"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void LanguageSelector::setProps(const std::string& languageCode,
                                std::function<void(std::string)> onChanged) {
  // Stored before the early return: the callback may be new even when the language is the same.
  // The segmented row reads it from here at the time of a click, so it need not be rebuilt for it.
  _onChanged = std::move(onChanged);
  if (_segmented && languageCode == _language) return;
  _language = languageCode;
  // The names are each language's own, the same in every language: only the mark moves.
  if (_segmented) {
    _segmented->setValue(rowText(_language));
    return;
  }
  _build();
}

void LanguageSelector::setTheme(const HalvynTheme& theme) {
  // Themes with the same brightness and accent count as equal here, which saves a rebuild. _theme
  // then keeps the earlier one.
  if (theme.brightness == _theme.brightness && theme.colors.primary == _theme.colors.primary) {
    return;
  }
  _theme = theme;
  // Before the first setProps there is no language to show; the theme is only remembered, and
  // setProps builds with it.
  if (_segmented) _build();
}

void LanguageSelector::_build() {
  MonoSegmentedProps props;
  props.value = rowText(_language);
  for (const auto& code : settingsLanguageCodes()) props.values.push_back(rowText(code));
  props.labelOf = [](const QString& code) {
    return rowText(appLanguageDisplayName(code.toStdString()));
  };
  // The tap may rebuild this selector; the segmented row goes later, not inside its own click.
  props.onChanged = [self = QPointer<LanguageSelector>(this)](const QString& code) {
    // The guard covers a selector that is gone by the time the row reports a choice, since the
    // lambda may outlive it.
    if (self && self->_onChanged) self->_onChanged(code.toStdString());
  };
  props.itemHorizontalPadding = 14;
  props.keyPrefix = _keyPrefix;
  if (_segmented) {
    _segmented->hide();
    // The old row lives on until the event loop deletes it. Without their names, it and its items
    // cannot be found by a search by object name in place of the new ones. Hiding it takes it out
    // of the layout meanwhile.
    _segmented->setObjectName(QString());
    for (auto* item : _segmented->items()) item->setObjectName(QString());
    _segmented->deleteLater();
  }
  _segmented = new MonoSegmented(std::move(props), _theme, this);
  layout()->addWidget(_segmented);
}

}  // namespace halvyn
