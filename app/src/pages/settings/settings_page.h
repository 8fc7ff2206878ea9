#pragma once

#include <QAbstractButton>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task_tracker.h"
#include "l10n/translations.h"
#include "pages/routing_rules/routing_rules_page.h"
#include "shell/screen_props.h"
#include "shell/shell_ports.h"
#include "theme/halvyn_theme.h"

class QHBoxLayout;
class QLabel;
class QVBoxLayout;

namespace halvyn {

class AppPage;
class CardPanel;
class EditablePortRow;
class LanguageSelector;
class SettingRow;
class SettingsLine;
class SettingsIconButton;
class SettingsSectionTitle;
class SwitchSettingRow;
class ReleaseUpdateRow;

// One tab of the folded strip: a parallelogram leaning right, raised while selected.
class FoldedSettingsTab final : public QAbstractButton {
  Q_OBJECT

 public:
  // `restingSlide`: how far the tab sinks while not selected, as a share of its height. The tab
  // starts at rest in its first selection state; later changes slide.
  FoldedSettingsTab(QString id, QString icon, double restingSlide, bool selected,
                    const HalvynTheme& theme, QWidget* parent = nullptr);
  void setSelected(bool selected);
  bool selected() const { return _selected; }
  void setTheme(const HalvynTheme& theme);
  // How far the tab is slid (negative: up), as a share of its height.
  double slide() const { return _slide; }
  QSize sizeHint() const override { return {160, 66}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  double _restingSlide() const;
  QRectF _surfaceBox() const;
  void _placeSurface();

  QString _id;
  QString _icon;
  HalvynTheme _theme;
  double _unselectedSlide;
  QWidget* _surface = nullptr;
  bool _selected = false;
  double _slide = 0;
  QVariantAnimation* _slideAnimation = nullptr;
};

// The settings page: the tab strip and the selected tab's card. It owns no setting: every switch
// shows the shell's value and asks the shell for a change. Its own view state is the selected
// tab, the port editor with its message, the password's visibility and a rotation in flight.
class SettingsPage final : public QWidget {
  Q_OBJECT

 public:
  // The tabs in the strip's order; the page opens on the custom rules.
  enum class Tab { rules, connection, general };

  // `ui` copies to the clipboard and shows the page's toasts; it outlives the page.
  SettingsPage(ShellUi* ui, const HalvynTheme& theme, QWidget* parent = nullptr);

  void setProps(SettingsPageProps props);
  void setTheme(const HalvynTheme& theme);
  // Where the rules tab takes the rule rows' icons from (the window's shared ones); asked when
  // the tab is first shown.
  void setRoutingRuleIcons(std::function<RoutingRuleIcons()> icons) {
    _routingRuleIcons = std::move(icons);
  }
  // The rules view while its tab is shown.
  RoutingRulesPage* routingRulesPage() const { return _rules; }

  Tab selectedTab() const { return _selectedTab; }
  void selectTab(Tab tab);
  // The port editor's rules over the trimmed text.
  bool isPortValid() const;
  bool isPortChanged() const;
  bool canSavePort() const { return isPortValid() && isPortChanged(); }
  std::optional<std::string> effectivePortMessageKey() const;
  bool effectivePortMessageIsError() const;
  // Saves the port in the field; completes when the shell answered.
  QCoro::Task<void> savePort();
  QCoro::Task<void> rotatePassword();
  bool passwordVisible() const { return _passwordVisible; }
  bool rotatingPassword() const { return _rotatingPassword; }
  // The client-update line: a check of the page's own (a second one while it runs is ignored)
  // and the install of the release it offers (failures are the shell's to report).
  QCoro::Task<void> checkReleaseUpdate();
  QCoro::Task<void> installRelease();
  bool checkingRelease() const { return _checkingRelease; }
  const std::optional<ReleaseUpdateInfo>& availableUpdate() const { return _availableUpdate; }
  const std::optional<std::string>& releaseStatus() const { return _releaseStatus; }
  bool releaseStatusIsError() const { return _releaseStatusIsError; }
  // The saves and switches the page started.
  TaskTracker tasks() const { return _tasks; }

 private:
  void _build();
  void _buildConnection(QWidget* parent);
  void _buildGeneral(QWidget* parent);
  void _render();
  void _renderRules();
  void _renderTexts();
  void _onPortChanged();
  void _copyVersion();
  void _applyAvailableUpdate(const std::optional<ReleaseUpdateInfo>& update);
  void _renderRelease();

  ShellUi* _ui;
  TaskTracker _tasks;
  HalvynTheme _theme;
  SettingsPageProps _props;
  bool _hasProps = false;
  Tab _selectedTab = Tab::rules;
  std::function<RoutingRuleIcons()> _routingRuleIcons;

  int _savedMixedPort = 0;
  std::optional<std::string> _portMessage;
  TranslationArgs _portMessageArgs;  // the port a failure names
  bool _portMessageIsError = false;
  bool _passwordVisible = false;
  bool _rotatingPassword = false;
  bool _checkingRelease = false;
  std::optional<ReleaseUpdateInfo> _availableUpdate;
  std::optional<std::string> _releaseStatus;
  bool _releaseStatusIsError = false;

  AppPage* _frame = nullptr;
  QWidget* _strip = nullptr;
  std::vector<FoldedSettingsTab*> _tabs;
  QVBoxLayout* _cards = nullptr;
  QPointer<RoutingRulesPage> _rules;  // made when its tab is shown, dropped when it is left
  CardPanel* _connectionCard = nullptr;
  CardPanel* _generalCard = nullptr;
  SettingsSectionTitle* _connectionTitle = nullptr;
  SettingsSectionTitle* _generalTitle = nullptr;

  SwitchSettingRow* _startOnBoot = nullptr;
  SwitchSettingRow* _autoConnect = nullptr;
  SwitchSettingRow* _lanSharing = nullptr;
  QWidget* _lanBlock = nullptr;
  QLabel* _lanUser = nullptr;
  QLabel* _lanPassword = nullptr;
  SettingsIconButton* _passwordVisibility = nullptr;
  SettingsIconButton* _passwordCopy = nullptr;
  SettingsIconButton* _passwordReset = nullptr;
  EditablePortRow* _port = nullptr;

  SettingsLine* _languageLine = nullptr;
  LanguageSelector* _language = nullptr;
  SwitchSettingRow* _showLogs = nullptr;
  SwitchSettingRow* _telemetry = nullptr;
  SwitchSettingRow* _autoCheckUpdate = nullptr;
  SettingRow* _version = nullptr;
  ReleaseUpdateRow* _release = nullptr;
};

}  // namespace halvyn
