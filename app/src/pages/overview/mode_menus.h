#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <vector>

#include "base/async/task_tracker.h"
#include "models/app_enums.h"
#include "pages/overview/menu_panel.h"
#include "shell/screen_props.h"
#include "theme/halvyn_theme.h"

namespace halvyn {

// What the scene and mode selectors share: a trigger that opens a panel of options, one switch
// at a time through the shell (the panel stays open until the shell answers, and closes on
// success), and closing on an outside press or Escape.
class OverviewChoiceMenu : public QWidget {
  Q_OBJECT

 public:
  ~OverviewChoiceMenu() override;

  bool switching() const { return _switching; }
  bool panelOpen() const { return static_cast<bool>(_panel); }
  MenuTrigger* trigger() const { return _trigger; }
  MenuPanel* panel() const { return _panel; }

 protected:
  OverviewChoiceMenu(TaskTracker tasks, QWidget* parent);

  // Takes the values both selectors have; an open panel is built again when the language or
  // the current choice changed.
  void _setCommon(std::string languageCode, bool choiceChanged, bool enabled,
                  const HalvynTheme& theme);
  // Builds and shows the panel, its options made by _addOptions.
  virtual void _open() = 0;
  // The trigger's label and marks for the present state.
  virtual void _applyTriggerLook() = 0;

  // Escape may close the panel while the trigger is locked (a switch runs): the menu then holds
  // the focus in the trigger's place, showing it there, and hands it to the trigger once the
  // trigger is enabled again (see _refresh).
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  // Tab and Shift+Tab from the focus held in the trigger's place go on as from the trigger.
  bool focusNextPrevChild(bool next) override;

  // A panel of `width` under `key`, whose options go into the returned column.
  MenuPanel* _newPanel(int width, const char* key, int spacing);
  // Wires an option's Escape and keeps it for repaints.
  void _addOption(MenuOption* option);
  void _close();
  // The current choice pressed again: the panel closes and nothing changes.
  void _closeUnchanged();
  // The trigger's state and look for the present state; a trigger enabled again takes back the
  // focus that the menu held in its place.
  void _refresh();
  // Runs one switch through the shell; the panel closes when it succeeded.
  void _startSwitch(std::function<QCoro::Task<bool>()> change, std::string label);

  TaskTracker _tasks;
  std::string _language = "en";
  bool _enabled = true;
  bool _switching = false;
  HalvynTheme _theme;
  MenuTrigger* _trigger = nullptr;
  QPointer<MenuPanel> _panel;
  std::vector<MenuOption*> _options;

 private:
  void _toggle();
  QCoro::Task<void> _switch(std::function<QCoro::Task<bool>()> change);
};

// The usage-scene selector: automatic, dedicated, game.
class ProtocolSceneMenu final : public OverviewChoiceMenu {
  Q_OBJECT

 public:
  ProtocolSceneMenu(TaskTracker tasks, QWidget* parent = nullptr);

  void setProps(std::string languageCode, ProtocolScene scene,
                AsyncCallback<bool, ProtocolScene> onSelected, bool enabled,
                const HalvynTheme& theme);

 protected:
  void _open() override;
  void _applyTriggerLook() override;

 private:
  void _select(ProtocolScene scene);

  ProtocolScene _scene = ProtocolScene::automatic;
  AsyncCallback<bool, ProtocolScene> _onSelected;
};

// The proxy-mode selector: rule, global, tunnel; its panel links to the custom rules.
class ProxyModeMenu final : public OverviewChoiceMenu {
  Q_OBJECT

 public:
  ProxyModeMenu(TaskTracker tasks, QWidget* parent = nullptr);

  void setProps(std::string languageCode, ProxyMode mode, AsyncCallback<bool, ProxyMode> onSelected,
                bool enabled, Action onOpenCustomRules, const HalvynTheme& theme);

 protected:
  void _open() override;
  void _applyTriggerLook() override;

 private:
  void _select(ProxyMode mode);
  void _openCustomRules();

  ProxyMode _mode = ProxyMode::rule;
  AsyncCallback<bool, ProxyMode> _onSelected;
  Action _onOpenCustomRules;
};

}  // namespace halvyn
