/*
 * Draws the settings page: a strip of slanted tabs above the card of the selected one. The widgets
 * of the connection and general cards are made once and kept; _render writes the shell's props and
 * the page's own state into them, and it does nothing before the first setProps. Handlers change a
 * field and call _render, or call back into the shell, whose answer arrives as new props. Saving
 * the port and rotating the password are coroutines run through _tasks, and each checks after its
 * wait that the page still exists. The rules view alone is created and deleted as its tab is
 * entered and left.
 */
#include "pages/settings/settings_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "components/component_style.h"
#include "components/page_frame.h"
#include "components/settings_rows.h"
#include "l10n/translations.h"
#include "models/lan_sharing_credentials.h"
#include "pages/settings/release_update_row.h"

namespace halvyn {

namespace {

// Both port messages are translation keys. This one is also compared with the stored message in
// _onPortChanged, so the code that sets it and the code that clears it must share the constant.
constexpr const char* kPortRange = "Port must be 1-65535";
constexpr const char* kPortSaved = "Port saved. Restarting proxy core to apply changes.";
// The mask has this length whatever the password is, so it tells nothing about the real length.
constexpr int kHiddenPasswordLength = 32;

QString settingsText(const std::string& text) { return QString::fromStdString(text); }

// Reads a whole number and leaves the range to the callers: " 8080 " gives 8080 and "70000" gives
// 70000, while an empty text, letters or a number too big for int give nothing.
std::optional<int> parsePort(const QString& text) {
  bool ok = false;
  const int value = text.trimmed().toInt(&ok);
  if (!ok) return std::nullopt;
  return value;
}

// The id becomes part of the tab's object names and the label is a translation key, looked up
// again in each _render so that a language change reaches the strip.
struct TabEntry {
  SettingsPage::Tab tab;
  const char* id;
  const char* label;
  const char* icon;
};

// The order here is the order on screen. _render pairs these entries with _tabs by index, so the
// two must keep the same order and length.
const std::vector<TabEntry>& tabEntries() {
  static const std::vector<TabEntry> entries = {
      {SettingsPage::Tab::rules, "rules", "Custom Rules", "route"},
      {SettingsPage::Tab::connection, "connection", "Connection", "link"},
      {SettingsPage::Tab::general, "general", "General", "tune"},
  };
  return entries;
}

}  // namespace

FoldedSettingsTab::FoldedSettingsTab(QString id, QString icon, double restingSlide, bool selected,
                                     const HalvynTheme& theme, QWidget* parent)
    : QAbstractButton(parent),
      _id(std::move(id)),
      _icon(std::move(icon)),
      _theme(theme),
      _unselectedSlide(restingSlide),
      _selected(selected) {
  setObjectName(QStringLiteral("settings-tab-") + _id);
  // The surface the tab draws: it follows the slide, so what finds it by its key finds it where
  // it is seen. The clickable area stays the whole tab.
  _surface = new QWidget(this);
  _surface->setObjectName(QStringLiteral("settings-tab-surface-") + _id);
  _surface->setAttribute(Qt::WA_TransparentForMouseEvents);
  setAccessibleDescription(selected ? QStringLiteral("selected") : QString());
  _surface->setAccessibleDescription(accessibleDescription());
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);  // a click leaves no focus look behind
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // The first position is taken directly, so a new tab stands in its place without an animation;
  // only a later change of selection slides it.
  _slide = _restingSlide();
  _slideAnimation = new QVariantAnimation(this);
  _slideAnimation->setDuration(180);
  _slideAnimation->setEasingCurve(QEasingCurve::OutCubic);
  // Each animation step moves the surface widget together with the painted shape; updating just
  // one of them would let the two drift apart.
  connect(_slideAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    _slide = value.toDouble();
    _placeSurface();
    update();
  });
  _placeSurface();
}

// Shares of the surface's height, negative upwards. In a tab 62 px high the surface is 50 px high,
// so the selected tab rises by 4.5 px and one resting at 0.07 sinks by 3.5 px.
double FoldedSettingsTab::_restingSlide() const { return _selected ? -0.09 : _unselectedSlide; }

QRectF FoldedSettingsTab::_surfaceBox() const {
  // 8 px above and 4 below, 2 px on each inner side; the surface slides by a share of its height.
  QRectF box = QRectF(rect()).adjusted(2, 8, -2, -4);
  box.translate(0, _slide * box.height());
  return box;
}

// The widget gets whole pixels, while paintEvent uses the same box unrounded, which keeps the
// slide smooth.
void FoldedSettingsTab::_placeSurface() { _surface->setGeometry(_surfaceBox().toRect()); }

void FoldedSettingsTab::resizeEvent(QResizeEvent* event) {
  QAbstractButton::resizeEvent(event);
  _placeSurface();
}

void FoldedSettingsTab::setSelected(bool selected) {
  // _render calls this for each tab on every pass; without the early return an unchanged tab would
  // start its animation again each time.
  if (selected == _selected) return;
  _selected = selected;
  setAccessibleDescription(selected ? QStringLiteral("selected") : QString());
  _surface->setAccessibleDescription(accessibleDescription());
  _slideAnimation->stop();
  // Starts from where the tab is now, not from its old resting place, so a selection changed again
  // in the middle of a slide turns round without a jump.
  _slideAnimation->setStartValue(_slide);
  _slideAnimation->setEndValue(_restingSlide());
  _slideAnimation->start();
  update();
}

void FoldedSettingsTab::setTheme(const HalvynTheme& theme) {
  _theme = theme;
  update();
}

void FoldedSettingsTab::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const auto& c = _theme.colors;
  const QRectF box = _surfaceBox();
  // A slanted four-sided shape whose top edge starts further right than its bottom edge. The slant
  // is 12% of the width up to 12 px: 9.6 px at a width of 80, and 12 px from a width of 100 on.
  const auto folded = [](const QRectF& r) {
    const double slant = std::min(0.12 * r.width(), 12.0);
    QPainterPath path;
    path.moveTo(r.left() + slant, r.top());
    path.lineTo(r.right(), r.top());
    path.lineTo(r.right() - slant, r.bottom());
    path.lineTo(r.left(), r.bottom());
    path.closeSubpath();
    return path;
  };
  const QPainterPath shape = folded(box);
  const QColor fill = _selected ? c.primary : c.surfaceContainerHighest;
  // The keyboard's focus shows on the outline (in the label's ink on the selected tab, whose
  // outline is already the accent).
  const QColor border = hasFocus()  ? (_selected ? c.onSurface : c.primary)
                        : _selected ? c.primary
                                    : outlineColor(_theme);
  const int elevation = _selected ? 12 : 4;
  // The shadow is a pile of faint copies, each half a pixel lower than the next: six down to 3 px
  // for the selected tab, two down to 1 px for the others. They overlap near the tab, so the
  // shadow is darkest there, and the fill then covers their upper part.
  for (int i = elevation / 2; i > 0; --i) {
    painter.fillPath(shape.translated(0, i * 0.5), withOpacity(QColor(Qt::black), 0.5 * 0.04));
  }
  painter.fillPath(shape, fill);
  // The outline runs inside the surface (its path deflated by half the pen), so neighbouring
  // tabs keep their whole 4 px apart; the surface's shape clips the corners' joins.
  const double pen = hasFocus() ? 2 : 1;
  painter.save();
  painter.setClipPath(shape);
  painter.setPen(QPen(border, pen));
  painter.drawPath(folded(box.adjusted(pen / 2, pen / 2, -pen / 2, -pen / 2)));
  painter.restore();

  const QColor ink = _selected ? c.onPrimary : mutedText(_theme);
  const QPixmap icon = iconPixmap(_icon, ink, 18, this);
  // Icon and label side by side while they fit between the slanted sides; otherwise the label
  // goes under the icon at a smaller size, a word a line (a long label in a narrow window).
  const double slant = std::min(0.12 * box.width(), 12.0);
  // Measured in the larger font whichever layout wins, since this width decides between the two. A
  // box 150 px wide has 12 px slants, so a label of up to 93 px stays beside the icon (18 + 7 + 93
  // + 24 + 8 = 150) and a wider one goes below it. Under 120 px the label is always below.
  const int wideText = QFontMetrics(componentFont(this, 14, kWeightBold)).horizontalAdvance(text());
  const bool stacked = box.width() < 120 || 18 + 7 + wideText + 2 * slant + 8 > box.width();
  const QFont font = componentFont(this, stacked ? 12 : 14, kWeightBold);
  painter.setFont(font);
  painter.setPen(ink);
  const QFontMetrics metrics(font);
  if (stacked) {
    QString label = text();
    const int space = label.indexOf(QLatin1Char(' '));
    // Only the first space becomes a line break, so "Custom Rules" takes two lines and a third
    // word would stay on the second. The change is made in a copy; the button's text keeps its
    // space.
    if (space >= 0) label[space] = QLatin1Char('\n');
    painter.drawPixmap(QPointF(box.center().x() - 9, box.top() + 4), icon);
    // The text starts 23 px down, 1 px below the icon, which begins at 4 and is 18 high.
    painter.drawText(box.adjusted(4, 23, -4, -2), Qt::AlignHCenter | Qt::AlignTop, label);
    return;
  }
  const int textWidth = metrics.horizontalAdvance(text());
  // Icon, gap and text are centred as one piece: a text of 75 px makes 100 in total, so the icon
  // starts 50 px left of the centre and the text 25 px after it.
  const double total = 18 + 7 + textWidth;
  const double left = box.center().x() - total / 2;
  painter.drawPixmap(QPointF(left, box.center().y() - 9), icon);
  painter.drawText(QRectF(left + 25, box.top(), textWidth + 2, box.height()),
                   Qt::AlignLeft | Qt::AlignVCenter, text());
}

// Builds the widgets without texts or values; those come with the first setProps. The ui pointer
// may be null, and the code that uses it here checks for that first.
SettingsPage::SettingsPage(ShellUi* ui, const HalvynTheme& theme, QWidget* parent)
    : QWidget(parent), _ui(ui), _theme(theme) {
  setObjectName(QStringLiteral("settings-page"));
  _build();
}

void SettingsPage::_build() {
  auto* body = new QWidget();
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(18);

  _strip = new QWidget(body);
  _strip->setObjectName(QStringLiteral("settings-tabs"));
  _strip->setAccessibleName(QStringLiteral("Settings"));
  auto* strip = new QHBoxLayout(_strip);
  strip->setContentsMargins(0, 0, 0, 0);
  strip->setSpacing(0);
  _strip->setFixedHeight(78);
  const int count = static_cast<int>(tabEntries().size());
  // The loop goes by index because the resting slide depends on the place in the strip, and
  // because _tabs must end up in the order of tabEntries. The equal stretch gives the tabs equal
  // widths.
  for (int i = 0; i < count; ++i) {
    const TabEntry& entry = tabEntries()[static_cast<std::size_t>(i)];
    // Unselected, the middle tab sinks a little and the outer ones further.
    const bool outer = i == 0 || i == count - 1;
    auto* tab =
        new FoldedSettingsTab(QString::fromLatin1(entry.id), QString::fromLatin1(entry.icon),
                              outer ? 0.07 : 0.02, entry.tab == _selectedTab, _theme, _strip);
    connect(tab, &QAbstractButton::clicked, this, [this, which = entry.tab] { selectTab(which); });
    strip->addWidget(tab, 1);
    _tabs.push_back(tab);
  }
  column->addWidget(_strip);

  // Only the selected tab's card is shown, at its own height.
  auto* cards = new QWidget(body);
  _cards = new QVBoxLayout(cards);
  _cards->setContentsMargins(0, 0, 0, 0);
  // Each card's content is filled first and then handed to its CardPanel. The titles are kept as
  // members because _render sets their text and setTheme their colours.
  auto* connection = new QWidget();
  _buildConnection(connection);
  _connectionTitle = new SettingsSectionTitle(QStringLiteral("settings-connection-icon"),
                                              QStringLiteral("link"), _theme);
  _connectionCard = new CardPanel({QString(), connection, _connectionTitle, nullptr}, _theme);
  _connectionCard->setObjectName(QStringLiteral("settings-connection-card"));
  auto* general = new QWidget();
  _buildGeneral(general);
  _generalTitle = new SettingsSectionTitle(QStringLiteral("settings-general-icon"),
                                           QStringLiteral("tune"), _theme);
  _generalCard = new CardPanel({QString(), general, _generalTitle, nullptr}, _theme);
  _generalCard->setObjectName(QStringLiteral("settings-general-card"));
  // Both cards stay in this layout for good and are only hidden or shown; the rules view is
  // inserted in front of them while its tab is selected.
  _cards->addWidget(_connectionCard);
  _cards->addWidget(_generalCard);
  column->addWidget(cards);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  _frame = new AppPage({body, nullptr}, this);
  styleScrollBars(_frame, _theme);
  outer->addWidget(_frame);
}

void SettingsPage::_buildConnection(QWidget* parent) {
  auto* column = new QVBoxLayout(parent);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  _startOnBoot = new SwitchSettingRow(_theme, parent);
  _startOnBoot->setObjectName(QStringLiteral("setting-start-on-boot"));
  column->addWidget(_startOnBoot);
  _autoConnect = new SwitchSettingRow(_theme, parent);
  _autoConnect->setObjectName(QStringLiteral("setting-auto-connect"));
  column->addWidget(_autoConnect);
  _lanSharing = new SwitchSettingRow(_theme, parent);
  _lanSharing->setObjectName(QStringLiteral("setting-lan-sharing"));
  column->addWidget(_lanSharing);

  _lanBlock = new QWidget(parent);
  _lanBlock->setObjectName(QStringLiteral("settings-lan-credentials"));
  auto* lan = new QVBoxLayout(_lanBlock);
  lan->setContentsMargins(0, 12, 0, 12);
  lan->setSpacing(8);
  _lanUser = makePlainLabel(_lanBlock);
  _lanUser->setTextFormat(Qt::PlainText);
  lan->addWidget(_lanUser);
  auto* passwordRow = new QHBoxLayout();
  passwordRow->setSpacing(8);
  _lanPassword = makePlainLabel(_lanBlock);
  _lanPassword->setObjectName(QStringLiteral("settings-lan-password"));
  _lanPassword->setTextFormat(Qt::PlainText);
  // One line whatever its characters: a password broken at a '-' would read as two parts. It
  // takes the row's free width whatever its text, so the buttons stay at the row's end, where
  // the other rows have their controls, between the mask, a shown password and a new one.
  _lanPassword->setWordWrap(false);
  _lanPassword->setTextInteractionFlags(Qt::NoTextInteraction);
  _lanPassword->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  passwordRow->addWidget(_lanPassword, 1);
  _passwordVisibility = new SettingsIconButton(QStringLiteral("eye"), _theme, _lanBlock);
  _passwordVisibility->setObjectName(QStringLiteral("settings-lan-password-visibility"));
  // Only flips the flag; _render then chooses between password and mask and changes the icon to
  // match.
  connect(_passwordVisibility, &QAbstractButton::clicked, this, [this] {
    _passwordVisible = !_passwordVisible;
    _render();
  });
  passwordRow->addWidget(_passwordVisibility);
  _passwordCopy = new SettingsIconButton(QStringLiteral("copy"), _theme, _lanBlock);
  _passwordCopy->setObjectName(QStringLiteral("settings-lan-password-copy"));
  // Asks the shell for the password at the moment of the click, so it copies the current one and
  // not the mask, whether or not the password is shown.
  connect(_passwordCopy, &QAbstractButton::clicked, this, [this] {
    if (_ui && _props.lanPassword) _ui->copyToClipboard(_props.lanPassword());
  });
  passwordRow->addWidget(_passwordCopy);
  _passwordReset = new SettingsIconButton(QStringLiteral("refresh"), _theme, _lanBlock);
  _passwordReset->setObjectName(QStringLiteral("settings-lan-password-reset"));
  connect(_passwordReset, &QAbstractButton::clicked, this,
          [this] { _tasks.start(rotatePassword(), "LAN password rotation"); });
  passwordRow->addWidget(_passwordReset);
  lan->addLayout(passwordRow);
  column->addWidget(_lanBlock);

  _port = new EditablePortRow(_theme, parent);
  _port->setObjectName(QStringLiteral("settings-mixed-port"));
  // This also fires when code sets the text, which is why setProps blocks the field's signals
  // while it writes a port.
  connect(_port->field(), &QLineEdit::textChanged, this, [this] { _onPortChanged(); });
  // Enter in the field saves as Save does; an unchanged valid port has nothing to save, and any
  // other text gets the range error.
  connect(_port->field(), &QLineEdit::returnPressed, this, [this] {
    if (isPortValid() && !isPortChanged()) return;
    _tasks.start(savePort(), "port save");
  });
  column->addWidget(_port);
}

void SettingsPage::_buildGeneral(QWidget* parent) {
  auto* column = new QVBoxLayout(parent);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  _languageLine = new SettingsLine(_theme, parent);
  _languageLine->setObjectName(QStringLiteral("setting-language"));
  _language = new LanguageSelector(QStringLiteral("settings-language"), _theme);
  _languageLine->setTrailing(_language);
  column->addWidget(_languageLine);
  _showLogs = new SwitchSettingRow(_theme, parent);
  _showLogs->setObjectName(QStringLiteral("setting-show-logs"));
  column->addWidget(_showLogs);
  _telemetry = new SwitchSettingRow(_theme, parent);
  _telemetry->setObjectName(QStringLiteral("setting-activation-telemetry"));
  column->addWidget(_telemetry);
  _autoCheckUpdate = new SwitchSettingRow(_theme, parent);
  _autoCheckUpdate->setObjectName(QStringLiteral("setting-auto-check-update"));
  column->addWidget(_autoCheckUpdate);
  _version = new SettingRow(_theme, QStringLiteral("settings-copy-version"), parent);
  _version->setObjectName(QStringLiteral("setting-version"));
  column->addWidget(_version);
  // Gets no props here: until the General tab is first rendered this line is only an empty frame.
  _release = new ReleaseUpdateRow(_theme, parent);
  _release->setObjectName(QStringLiteral("setting-release-update"));
  column->addWidget(_release);
}

// Takes the shell's new state. The comparisons with the old state come first, because _props is
// overwritten right after them. With 1080 saved and shown, a new port 2080 replaces the text; if
// the user has typed 3000 instead, the text stays, but the saved port still becomes 2080 and later
// comparisons go by that.
void SettingsPage::setProps(SettingsPageProps props) {
  const bool first = !_hasProps;
  const bool releaseChanged = first || props.releaseUpdate != _props.releaseUpdate;
  const bool portChanged = first || props.settings.mixedPort != _props.settings.mixedPort;
  // The field shows what the shell holds until the user types in it: a port that reaches the
  // page later (the stored settings loaded after the first build, a change from elsewhere)
  // replaces the text, unless the field holds the user's own unsaved text.
  const bool editing = !first && _port->field()->text() != QString::number(_savedMixedPort);
  _props = std::move(props);
  _hasProps = true;
  if (portChanged) {
    _savedMixedPort = _props.settings.mixedPort;
    const QString text = QString::number(_savedMixedPort);
    if (!editing && _port->field()->text() != text) {
      // Without the blocker the new text would run _onPortChanged, which could drop a stored range
      // error and would render in the middle of this update.
      const QSignalBlocker quiet(_port->field());
      _port->field()->setText(text);
    }
  }
  // The shell's answer is taken over unless the page's own check is about to report one.
  if (releaseChanged && !_checkingRelease) _applyAvailableUpdate(_props.releaseUpdate);
  _render();
}

void SettingsPage::setTheme(const HalvynTheme& theme) {
  // A theme counts as new only if its brightness or primary colour differs. Past this point the
  // parts that hold their own copy are told one by one, so a new themed widget has to be added
  // below.
  if (theme.brightness == _theme.brightness && theme.colors.primary == _theme.colors.primary) {
    return;
  }
  _theme = theme;
  for (auto* tab : _tabs) tab->setTheme(theme);
  for (auto* row :
       {_startOnBoot, _autoConnect, _lanSharing, _showLogs, _telemetry, _autoCheckUpdate}) {
    row->setTheme(theme);
  }
  _port->setTheme(theme);
  _version->setTheme(theme);
  _release->setTheme(theme);
  _languageLine->setTheme(theme);
  _language->setTheme(theme);
  _connectionTitle->setTheme(theme);
  _generalTitle->setTheme(theme);
  for (auto* button : {_passwordVisibility, _passwordCopy, _passwordReset}) {
    button->setTheme(theme);
  }
  _connectionCard->setTheme(theme);
  _generalCard->setTheme(theme);
  styleScrollBars(_frame, _theme);
  // The rules view exists only while its tab is selected; one made later gets the current theme
  // from its constructor.
  if (_rules) _rules->setTheme(theme);
  // The LAN labels take their colours from _theme inside _render, so they change only with this
  // call.
  _render();
}

// Before the first props this just stores the choice, which the first real render then shows.
void SettingsPage::selectTab(Tab tab) {
  _selectedTab = tab;
  _render();
}

bool SettingsPage::isPortValid() const {
  const auto port = parsePort(_port->field()->text());
  return port && *port >= 1 && *port <= 65535;
}

// Compares numbers, not texts: with 1080 saved, " 1080 " is unchanged. A text that is no number is
// not a change either, while 70000 is one, so validity needs its own check.
bool SettingsPage::isPortChanged() const {
  const auto port = parsePort(_port->field()->text());
  return port && *port != _savedMixedPort;
}

// A number out of range or a text that is no number shows the range error while it is being typed,
// ahead of any stored message. An empty field is left out, so clearing it to type a new port gives
// no error; only trying to save it does, through the message stored by savePort.
std::optional<std::string> SettingsPage::effectivePortMessageKey() const {
  if (!_port->field()->text().trimmed().isEmpty() && !isPortValid()) return kPortRange;
  return _portMessage;
}

// Must test the same condition as effectivePortMessageKey, or a message could appear in the wrong
// style.
bool SettingsPage::effectivePortMessageIsError() const {
  if (!_port->field()->text().trimmed().isEmpty() && !isPortValid()) return true;
  return _portMessageIsError;
}

// An edit clears only a stored range error. The result of the last save, good or bad, stays until
// another save replaces it, though the live range check can cover it meanwhile.
void SettingsPage::_onPortChanged() {
  if (_portMessage == kPortRange) {
    _portMessage.reset();
    _portMessageIsError = false;
  }
  _render();
}

// Checks the text again because Enter gets here with an invalid one as well. The port is read
// once, before the wait, so what the user types meanwhile does not change which port is saved.
QCoro::Task<void> SettingsPage::savePort() {
  QPointer<SettingsPage> self(this);
  const auto port = parsePort(_port->field()->text());
  if (!port || *port < 1 || *port > 65535) {
    _portMessage = kPortRange;
    _portMessageIsError = true;
    _render();
    co_return;
  }
  if (!_props.onSaveMixedPort) co_return;
  const std::optional<std::string> failure = co_await _props.onSaveMixedPort(*port);
  // The page may have been destroyed during the wait; no member may be touched before this check.
  if (!self) co_return;
  _portMessageArgs = {{"port", std::to_string(*port)}};
  if (!failure) {
    // Taken over without waiting for the shell's next props, so the saved text counts as unchanged
    // at once. If the user typed 2080 while 1080 was being saved, 1080 is stored here and the
    // field still counts as changed. After a failure the old value stays.
    _savedMixedPort = *port;
    _portMessage = kPortSaved;
    _portMessageIsError = false;
  } else {
    _portMessage = *failure;
    _portMessageIsError = true;
  }
  _render();
}

// Runs one rotation at a time: the flag turns the button off through _render and also stops a
// second call here.
QCoro::Task<void> SettingsPage::rotatePassword() {
  if (_rotatingPassword || !_props.onRotateLanSharingPassword) co_return;
  QPointer<SettingsPage> self(this);
  // The button is off while the rotation runs, which sends the keyboard on to the port field;
  // it comes back to the button afterwards unless the user moved it meanwhile.
  const bool hadFocus = _passwordReset->hasFocus();
  _rotatingPassword = true;
  _render();
  // Read after _render, so it names the widget the focus was passed on to. It is a guarded pointer
  // because that widget may be gone when the wait ends.
  QPointer<QWidget> movedTo = window()->focusWidget();
  try {
    co_await _props.onRotateLanSharingPassword();
  } catch (...) {
    // The shell reported what went wrong; the button comes back either way.
  }
  if (!self) co_return;
  _rotatingPassword = false;
  _render();
  // The button can be hidden by now, if LAN sharing was turned off or another tab chosen; the
  // focus then stays where it is.
  if (hadFocus && _passwordReset->isVisible() && window()->focusWidget() == movedTo) {
    _passwordReset->setFocus(Qt::OtherFocusReason);
  }
}

void SettingsPage::_copyVersion() {
  if (!_ui) return;
  // The prefix joins the version macro at compile time, giving the same text as the version row
  // shows.
  _ui->copyToClipboard("v" HALVYN_VERSION);
  const std::string& language = _props.languageCode;
  _ui->showToast(t(language, "Version copied"), "version-copied", "success");
}

// Brings the lasting widgets in line with _props and the page's own fields. It can be called after
// any change and as often as needed, so a handler need not know which widgets its change affects.
void SettingsPage::_render() {
  if (!_hasProps) return;
  const std::string& lang = _props.languageCode;
  const auto tr = [&lang](const char* key) { return settingsText(t(lang, key)); };
  const ClientSettings& settings = _props.settings;

  for (std::size_t i = 0; i < _tabs.size(); ++i) {
    const TabEntry& entry = tabEntries()[i];
    _tabs[i]->setText(tr(entry.label));
    _tabs[i]->setSelected(entry.tab == _selectedTab);
  }
  _renderRules();
  _connectionCard->setVisible(_selectedTab == Tab::connection);
  _generalCard->setVisible(_selectedTab == Tab::general);
  _connectionTitle->setTitle(tr("Connection"));
  _generalTitle->setTitle(tr("General"));

  _startOnBoot->setProps(tr("Start on boot"), settings.startOnBoot,
                         tr("Run automatically at system startup"),
                         [on = _props.onStartOnBootChanged, self = QPointer(this)](bool v) {
                           if (on && self) self->_tasks.start(on(v), "settings switch");
                         });
  _autoConnect->setProps(tr("Auto connect"), settings.autoConnect,
                         tr("Connect automatically after startup"), _props.onAutoConnectChanged);
  _lanSharing->setProps(tr("LAN sharing"), settings.lanSharing,
                        tr("Allow other devices to connect"), _props.onLanSharingChanged);
  _lanBlock->setVisible(settings.lanSharing);
  if (settings.lanSharing) {
    _lanUser->setText(tr("Username") + QStringLiteral(": ") +
                      QString::fromLatin1(LanSharingCredentials::kUserName.data(),
                                          LanSharingCredentials::kUserName.size()));
    styleTextLabel(_lanUser, _theme.colors.onSurface, 13, 600);
    // The password is asked for only when it is to be shown; otherwise the label never receives
    // it. Without a password callback the mask stays, even when the eye is switched on.
    const QString shown = _passwordVisible && _props.lanPassword
                              ? settingsText(_props.lanPassword())
                              : QString(kHiddenPasswordLength, QLatin1Char('*'));
    if (_lanPassword->text() != shown) _lanPassword->setText(shown);
    styleTextLabel(_lanPassword, _theme.colors.onSurface, 13, 600);
    _passwordVisibility->setIcon(_passwordVisible ? QStringLiteral("eye-off")
                                                  : QStringLiteral("eye"));
    _passwordVisibility->setToolTip(tr("Password"));
    _passwordCopy->setToolTip(tr("Copy"));
    _passwordReset->setToolTip(tr("Reset password"));
    _passwordReset->setEnabled(!_rotatingPassword);
  } else if (!_lanPassword->text().isEmpty()) {
    // Nothing of the password stays in a hidden widget.
    _lanPassword->clear();
  }
  // The row gets the message and its error flag from the two effective functions, so an error
  // found while typing and the result of a save share one place.
  _port->setProps(
      lang, effectivePortMessageKey(), effectivePortMessageIsError(), canSavePort(),
      [self = QPointer(this)] {
        if (self) self->_tasks.start(self->savePort(), "port save");
      },
      _portMessageArgs);

  _languageLine->setTitle(tr("Language"));
  _languageLine->setDescription(tr("Interface language"));
  _language->setProps(lang, _props.onLanguageChanged);
  _showLogs->setProps(tr("Show Logs"), settings.showLogs,
                      tr("Logs are stored locally for debugging only"), _props.onShowLogsChanged);
  _telemetry->setProps(tr("Share anonymous activation analytics"), settings.telemetryEnabled,
                       tr("Activation analytics helper"), _props.onTelemetryChanged);
  _autoCheckUpdate->setProps(tr("Auto check updates"), settings.autoCheckUpdate,
                             tr("Check for new client versions after launch"),
                             [on = _props.onAutoCheckUpdateChanged, self = QPointer(this)](bool v) {
                               if (on && self) self->_tasks.start(on(v), "settings switch");
                             });
  _version->setProps(tr("Version"), QStringLiteral("v" HALVYN_VERSION), tr("Copy version"),
                     [self = QPointer(this)] {
                       if (self) self->_copyVersion();
                     });
  // The client-update line is built when the General tab is first shown.
  if (_selectedTab == Tab::general) _renderRelease();
}

void SettingsPage::_renderRules() {
  if (_selectedTab != Tab::rules) {
    // Leaving the tab ends the view's own state: it starts on "Websites" when shown again. Only a
    // tab of the strip leaves it, never a control of the view itself.
    delete _rules.data();
    return;
  }
  RoutingRulesPageProps props = RoutingRulesPageProps::fromSettings(_props);
  if (!_rules) {
    _rules = new RoutingRulesPage(std::move(props),
                                  _routingRuleIcons ? _routingRuleIcons() : RoutingRuleIcons{},
                                  _theme, _cards->parentWidget());
    _cards->insertWidget(0, _rules);
    // The constructor already has these props, and they were moved from, so the update below must
    // not run in the same pass.
    return;
  }
  _rules->setProps(std::move(props));
}

}  // namespace halvyn
