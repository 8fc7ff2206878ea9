/*
 * Runs the two drop-down selectors of the page, one for usage scenes and one for proxy modes, on a
 * shared base that owns the trigger, the panel and the switch in progress. setProps brings in the
 * state from outside, and a click on the trigger builds a panel through the derived class's
 * `_open`. Choosing another option runs the caller's change as a coroutine, with `_switching`
 * locking the trigger and the options meanwhile; success closes the panel, failure leaves it open.
 * After a change of this state `_refresh` has to run, since it brings the trigger, the options and
 * the focus into line.
 */
#include "pages/overview/mode_menus.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "components/accessible_roles.h"
#include "components/component_style.h"
#include "components/hover_tip.h"
#include "components/rebuild_focus.h"
#include "l10n/translations.h"
#include "pages/overview/mode_menu_texts.h"
#include "pages/overview/overview_style.h"

namespace halvyn {

namespace {

constexpr ProxyMode kModes[] = {ProxyMode::rule, ProxyMode::global, ProxyMode::tunnel};
constexpr ProtocolScene kScenes[] = {ProtocolScene::automatic, ProtocolScene::dedicated,
                                     ProtocolScene::game};

QLabel* badgeLabel(const QString& text, const HalvynTheme& theme, QWidget* parent) {
  auto* badge = makePlainLabel(text, parent);
  badge->setFont(overviewFont(badge, 10, 800));
  // The tint is written as HexArgb because QColor::name() without a format drops the alpha, which
  // would paint the badge in solid primary under text of the same colour.
  badge->setStyleSheet(
      QStringLiteral("color: %1; background: %2; border-radius: 9px; "
                     "padding: 3px 7px;")
          .arg(theme.colors.primary.name(),
               overviewWithOpacity(theme.colors.primary, 0.12).name(QColor::HexArgb)));
  badge->setAlignment(Qt::AlignCenter);
  return badge;
}

QLabel* textLabel(const QString& text, QWidget* parent) {
  auto* label = makePlainLabel(text, parent);
  // The labels lie on top of the option button; letting the mouse through makes the option itself
  // the target of presses and hovering over its text.
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  return label;
}

}  // namespace

// ---- shared selector ----

OverviewChoiceMenu::OverviewChoiceMenu(TaskTracker tasks, QWidget* parent)
    : QWidget(parent), _tasks(std::move(tasks)) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  _trigger = new MenuTrigger(this);
  layout->addWidget(_trigger);
  connect(_trigger, &QAbstractButton::clicked, this, [this] { _toggle(); });
}

OverviewChoiceMenu::~OverviewChoiceMenu() {
  // The panel lies on the window or its overlay, not on this widget, so Qt's deletion of children
  // would not take it along.
  if (_panel) delete _panel;
}

void OverviewChoiceMenu::_setCommon(std::string languageCode, bool choiceChanged, bool enabled,
                                    const HalvynTheme& theme) {
  // Compared before `_language` is overwritten below. Names, descriptions and the current mark are
  // fixed when a panel is built, so a change of language or choice needs a new one; a change of
  // `enabled` alone is handled by the options' own tests in `_refresh`.
  const bool rebuild = _panel && (languageCode != _language || choiceChanged);
  _language = std::move(languageCode);
  _enabled = enabled;
  _theme = theme;
  if (rebuild) {
    // The new panel takes the focus from the old one before that hides, so that the keys go
    // on there (the trigger is locked while a switch runs and could not take it).
    QPointer<MenuPanel> old = _panel;
    const bool hadFocus = old->holdsFocus();
    const bool keys = old->keysInUse();
    _panel = nullptr;
    _options.clear();
    _open();
    if (hadFocus) _panel->focusCurrent(keys);
    old->hide();
    old->deleteLater();
  }
  _refresh();
}

void OverviewChoiceMenu::_refresh() {
  // Set first, because the focus step at the end asks whether the trigger is enabled, and a
  // disabled widget cannot take the focus.
  _trigger->setEnabled(_enabled && !_switching);
  _applyTriggerLook();
  for (auto* option : _options) option->refreshLook();
  if (_trigger->isEnabled() && hasFocus()) {
    // The focus held in the trigger's place goes back to it, looking as it did there.
    if (_trigger->heldFocusShown()) {
      _trigger->takeKeyFocus();
    } else {
      _trigger->setFocus(Qt::OtherFocusReason);
    }
  }
}

void OverviewChoiceMenu::focusInEvent(QFocusEvent* event) {
  _trigger->showHeldFocus(isKeyboardFocusReason(event->reason()));
  QWidget::focusInEvent(event);
}

void OverviewChoiceMenu::focusOutEvent(QFocusEvent* event) {
  _trigger->showHeldFocus(false);
  QWidget::focusOutEvent(event);
}

bool OverviewChoiceMenu::focusNextPrevChild(bool next) {
  if (!hasFocus()) return QWidget::focusNextPrevChild(next);
  // The window orders its Tab stops (the trigger among them), not this holder: the walk starts
  // at the trigger.
  for (QWidget* w = next ? _trigger->nextInFocusChain() : _trigger->previousInFocusChain();
       w && w != _trigger; w = next ? w->nextInFocusChain() : w->previousInFocusChain()) {
    // Skips what Tab could not stop on, including widgets that hand their focus to a proxy. The
    // policy is masked because StrongFocus contains the TabFocus bit along with others, while
    // ClickFocus lacks it.
    if (w->window() != window() || !w->isVisible() || !w->isEnabled() || w->focusProxy() ||
        (w->focusPolicy() & Qt::TabFocus) != Qt::TabFocus) {
      continue;
    }
    w->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
  }
  return QWidget::focusNextPrevChild(next);
}

void OverviewChoiceMenu::_toggle() {
  if (!_enabled || _switching) return;
  if (panelOpen()) {
    _close();
  } else {
    _open();
    // pressedByKey() holds only while the click runs, so it has to be read here and not later. A
    // mouse click opens the panel without moving the focus into it.
    if (_trigger->pressedByKey()) _panel->focusCurrent(true);
  }
  _refresh();
}

// Makes the empty panel with its column and records it as the open one; the caller adds the
// options and shows it. The old option pointers are dropped, as they belong to an earlier panel.
MenuPanel* OverviewChoiceMenu::_newPanel(int width, const char* key, int spacing) {
  auto* panel = new MenuPanel(window(), width, _theme, _trigger);
  panel->setObjectName(key);
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(8, 8, 8, 8);
  column->setSpacing(spacing);
  _options.clear();
  connect(panel, &MenuPanel::dismissed, this, [this](bool byKey) {
    _close();
    _refresh();
    if (!byKey) return;
    // Escape is a key: the focus shows, on the trigger or, while it is locked, in its place.
    if (_trigger->isEnabled()) {
      _trigger->takeKeyFocus();
    } else if (hasFocus()) {
      _trigger->showHeldFocus(true);
    }
  });
  _panel = panel;
  return panel;
}

void OverviewChoiceMenu::_addOption(MenuOption* option) { _options.push_back(option); }

// Can be called with no panel open. The option pointers go first, since the options die with the
// panel. Hiding is immediate and lets the panel hand its focus back; the deletion is deferred
// because callers run inside a signal of the panel or of a button in it, which must outlive its
// own handler.
void OverviewChoiceMenu::_close() {
  _options.clear();
  if (_panel) {
    _panel->hide();
    _panel->deleteLater();
    _panel = nullptr;
  }
}

// For a press on the option already in force: the panel closes and the caller's change is not run.
void OverviewChoiceMenu::_closeUnchanged() {
  if (!_enabled) return;
  _close();
  _refresh();
  _trigger->setFocus();
}

void OverviewChoiceMenu::_startSwitch(std::function<QCoro::Task<bool>()> change,
                                      std::string label) {
  _tasks.start(_switch(std::move(change)), std::move(label));
}

// `change` is taken by value so that it lives in the coroutine's frame across the wait. A QCoro
// task runs at once up to its first suspension, so `_switching` is already set when `_startSwitch`
// returns, and a second press is turned away in `_select`.
QCoro::Task<void> OverviewChoiceMenu::_switch(std::function<QCoro::Task<bool>()> change) {
  QPointer<OverviewChoiceMenu> self(this);
  _switching = true;
  _refresh();
  bool ok = false;
  try {
    auto task = change();
    ok = co_await task;
  } catch (...) {
    // The shell reports its own failures; the menu only leaves the panel open.
    ok = false;
  }
  // The widget can be destroyed while the change runs; no member may be touched after the wait
  // before this test.
  if (!self) co_return;
  _switching = false;
  // The trigger is enabled again before the panel closes, so that it takes the focus back.
  _refresh();
  // After a failure the panel stays as it was, and the refresh above has already made its options
  // available for another try.
  if (ok) {
    _close();
    _refresh();
    // The focus in the panel went back to the trigger as it closed; one the user took elsewhere
    // meanwhile (after Escape) stays there.
    if (!window()->focusWidget()) _trigger->setFocus();
  }
}

// ---- scene menu ----

ProtocolSceneMenu::ProtocolSceneMenu(TaskTracker tasks, QWidget* parent)
    : OverviewChoiceMenu(std::move(tasks), parent) {
  _trigger->setObjectName("overview-scene-trigger");
  _trigger->setMinimumWidth(158);
  _trigger->setMaximumWidth(190);
  _trigger->setMinimumHeight(38);
}

void ProtocolSceneMenu::setProps(std::string languageCode, ProtocolScene scene,
                                 AsyncCallback<bool, ProtocolScene> onSelected, bool enabled,
                                 const HalvynTheme& theme) {
  // Compared before `_scene` is overwritten. `_setCommon` comes last because it may rebuild the
  // open panel, which reads the new scene and callback owner's state from the members.
  const bool changed = scene != _scene;
  _scene = scene;
  _onSelected = std::move(onSelected);
  _setCommon(std::move(languageCode), changed, enabled, theme);
}

void ProtocolSceneMenu::_applyTriggerLook() {
  _trigger->setLook(qtext(sceneTriggerLabel(_language, _scene, _switching)),
                    qtext(protocolSceneIcon(_scene)), false, panelOpen(), false, _theme);
  // The announced name stays that of the scene even while the visible label says that a switch is
  // running.
  announceMenuButton(_trigger, qtext(t(_language, protocolSceneName(_scene))), panelOpen());
}

void ProtocolSceneMenu::_open() {
  QWidget* host = window();
  MenuPanel* panel = _newPanel(320, "overview-scene-panel", 8);
  // The cast holds because `_newPanel` gives each panel a QVBoxLayout.
  auto* column = static_cast<QVBoxLayout*>(panel->layout());
  for (ProtocolScene scene : kScenes) {
    const std::string name(nameOf(scene));
    // Assistive technology hears the option as a radio button named by its scene, through the
    // node around it.
    auto* radio = new QWidget(panel);
    radio->setObjectName(qtext("overview-scene-radio-" + name));
    radio->setMinimumHeight(58);
    auto* holder = new QVBoxLayout(radio);
    holder->setContentsMargins(0, 0, 0, 0);
    auto* option = new MenuOption(radio);
    holder->addWidget(option);
    option->setObjectName(qtext("overview-scene-option-" + name));
    announceAsChoice(radio, qtext(t(_language, protocolSceneName(scene))), scene == _scene, option);
    option->setTheme(_theme);
    option->setCurrent(scene == _scene);
    option->setMinimumHeight(58);
    const std::string description = t(_language, protocolSceneDescriptionKey(scene));
    option->setToolTip(plainToolTip(qtext(description)));
    setHoverTip(option, {.delay = Millis(350), .maxWidth = 320, .padding = 12, .windowMargin = 16});
    // The values are read at each call, not when the option is built. The test is false for the
    // current scene too; MenuOption still lets that one be pressed, and `_select` then just closes
    // the panel.
    option->setEnabledTest(
        [this, scene] { return menuOptionEnabled(_enabled, _switching, scene == _scene); });
    auto* row = new QHBoxLayout(option);
    // The wide margin, 14 + 20 + 10 = 44, keeps the texts clear of the radio on the right. The
    // mode options set `radioLeft` and have theirs, 42, on the left.
    row->setContentsMargins(14, 10, 14 + 20 + 10, 10);
    row->setSpacing(9);
    auto* icon = textLabel({}, option);
    icon->setPixmap(overviewIcon(
        qtext(protocolSceneIcon(scene)),
        scene == _scene ? _theme.colors.primary : _theme.colors.secondaryText, 18, option));
    row->addWidget(icon, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    auto* title = textLabel(qtext(t(_language, protocolSceneName(scene))), option);
    overviewStyleLabel(title, _theme.colors.onSurface, 13, 800);
    auto* body = textLabel(qtext(description), option);
    overviewStyleLabel(body, _theme.colors.secondaryText, 11, 400);
    body->setWordWrap(true);
    texts->addWidget(title);
    texts->addWidget(body);
    row->addLayout(texts, 1);
    connect(option, &QAbstractButton::clicked, this, [this, scene] { _select(scene); });
    column->addWidget(radio);
    _addOption(option);
  }
  // The panel expects window coordinates, while the trigger's own position is relative to its
  // parent. It is shown once the column is full, because its height decides whether it fits below
  // the trigger.
  panel->showBeside(QRect(_trigger->mapTo(host, QPoint(0, 0)), _trigger->size()));
}

void ProtocolSceneMenu::_select(ProtocolScene scene) {
  if (_switching) return;
  if (scene == _scene) return _closeUnchanged();
  if (!_onSelected) return;
  // The callback is copied into the closure, so a setProps during the switch can replace the
  // member without touching the running one. `_scene` is not changed here; the new scene arrives
  // through setProps.
  _startSwitch([onSelected = _onSelected, scene] { return onSelected(scene); }, "scene menu");
}

// ---- mode menu ----

ProxyModeMenu::ProxyModeMenu(TaskTracker tasks, QWidget* parent)
    : OverviewChoiceMenu(std::move(tasks), parent) {
  _trigger->setObjectName("overview-mode-trigger");
  _trigger->setMinimumWidth(190);
  _trigger->setMaximumWidth(320);
  _trigger->setFixedHeight(38);
}

void ProxyModeMenu::setProps(std::string languageCode, ProxyMode mode,
                             AsyncCallback<bool, ProxyMode> onSelected, bool enabled,
                             Action onOpenCustomRules, const HalvynTheme& theme) {
  const bool changed = mode != _mode;
  _mode = mode;
  _onSelected = std::move(onSelected);
  _onOpenCustomRules = std::move(onOpenCustomRules);
  _setCommon(std::move(languageCode), changed, enabled, theme);
}

void ProxyModeMenu::_applyTriggerLook() {
  // Unlike the scene trigger, this one shows the progress ring in place of an icon while a switch
  // runs.
  _trigger->setLook(qtext(modeTriggerLabel(_language, _mode, _switching)), {}, _switching,
                    panelOpen(), true, _theme);
  announceMenuButton(_trigger, qtext(t(_language, proxyModeName(_mode))), panelOpen());
}

void ProxyModeMenu::_open() {
  QWidget* host = window();
  // Taken from the window's width at opening; it need not follow later, as a resize of the window
  // closes the panel.
  const int width = modeMenuWidth(host->width());
  MenuPanel* panel = _newPanel(width, "overview-mode-panel", 7);
  panel->setShadow(overviewWithOpacity(Qt::black, 0.28), 18);
  auto* column = static_cast<QVBoxLayout*>(panel->layout());
  for (ProxyMode mode : kModes) {
    const std::string name(nameOf(mode));
    auto* option = new MenuOption(panel);
    option->setObjectName(qtext("overview-mode-option-" + name));
    announceAsChoice(option, qtext(t(_language, proxyModeName(mode))), mode == _mode);
    option->setProperty("radioLeft", true);
    option->setTheme(_theme);
    option->setCurrent(mode == _mode);
    option->setEnabledTest(
        [this, mode] { return menuOptionEnabled(_enabled, _switching, mode == _mode); });
    auto* row = new QHBoxLayout(option);
    row->setContentsMargins(12 + 20 + 10, 12, 12, 12);
    row->setSpacing(10);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(4);
    auto* title = textLabel(qtext(t(_language, proxyModeName(mode))), option);
    overviewStyleLabel(title, _theme.colors.onSurface, 13, 800);
    title->setWordWrap(true);
    texts->addWidget(title);
    if (mode == ProxyMode::rule) {
      // The description links to the custom rules.
      const auto parts = smartRulesDescription(_language);
      auto* paragraph = new QWidget(option);
      paragraph->setObjectName("smart-rules-description");
      auto* holder = new QVBoxLayout(paragraph);
      holder->setContentsMargins(0, 0, 0, 0);
      auto* link = new OptionTextLink(paragraph);
      link->setObjectName("smart-rules-settings-link");
      link->setTexts(qtext(parts.before), qtext(parts.link), qtext(parts.after));
      link->setColors(_theme.colors.secondaryText, _theme.colors.primary);
      // The link is a button of its own inside the option, so following it opens the rules without
      // choosing the mode.
      connect(link, &QAbstractButton::clicked, this, [this] { _openCustomRules(); });
      holder->addWidget(link);
      texts->addWidget(paragraph);
    } else {
      auto* body = textLabel(qtext(modeMenuDescription(_language, mode)), option);
      body->setWordWrap(true);
      overviewStyleLabel(body, _theme.colors.secondaryText, 12, 400);
      texts->addWidget(body);
    }
    row->addLayout(texts, 1);
    // The rule mode has no badge; nothing is added then and its texts take the full row.
    if (const auto badge = proxyModeBadge(mode)) {
      row->addWidget(badgeLabel(qtext(t(_language, *badge)), _theme, option), 0, Qt::AlignTop);
    }
    connect(option, &QAbstractButton::clicked, this, [this, mode] { _select(mode); });
    column->addWidget(option);
    _addOption(option);
  }
  panel->showBeside(QRect(_trigger->mapTo(host, QPoint(0, 0)), _trigger->size()));
}

// The menu is closed and the focus settled before the callback runs, so whatever the callback
// opens can take the focus afterwards without losing it to the trigger.
void ProxyModeMenu::_openCustomRules() {
  _close();
  _refresh();
  _trigger->setFocus();
  if (_onOpenCustomRules) _onOpenCustomRules();
}

// A press during a switch is ignored, one on the current mode only closes the panel, and without a
// callback nothing happens. As with the scenes, `_mode` waits for setProps.
void ProxyModeMenu::_select(ProxyMode mode) {
  if (_switching) return;
  if (mode == _mode) return _closeUnchanged();
  if (!_onSelected) return;
  _startSwitch([onSelected = _onSelected, mode] { return onSelected(mode); }, "mode menu");
}

}  // namespace halvyn
