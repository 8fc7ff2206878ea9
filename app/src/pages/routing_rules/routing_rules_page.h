#pragma once

#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "components/texts/routing_rules_texts.h"
#include "models/application_routing_rule.h"
#include "models/routing_rules.h"
#include "shell/screen_props.h"
#include "theme/halvyn_theme.h"

class QVBoxLayout;

namespace halvyn {

class WebsiteIconLoader;

// What the routing rules view shows and calls; the settings page passes its own fields of the
// same names (fromSettings).
struct RoutingRulesPageProps {
  std::string languageCode = "en";
  AccountRoutingSnapshot routingSnapshot;
  std::string routingStatus;
  bool routingEditable = false;
  Callback<RoutingAction> onSetRoutingDefault;
  Callback<RoutingAction> onAddWebsiteRule;
  Callback<AccountDomainRule> onMoveWebsiteRule;
  Callback<AccountDomainRule> onDeleteWebsiteRule;
  std::vector<ApplicationRoutingRule> applicationRules;
  bool applicationRulesBusy = false;
  Callback<RoutingAction> onAddApplicationRule;
  Callback<ApplicationRoutingRule> onMoveApplicationRule;
  Callback<ApplicationRoutingRule> onDeleteApplicationRule;

  static RoutingRulesPageProps fromSettings(const SettingsPageProps& settings);
};

enum class RoutingRulesView { websites, applications };

// The icons the rule rows show, shared by every view of the app (owned by the window).
struct RoutingRuleIcons {
  std::shared_ptr<WebsiteIconLoader> websites;
  std::shared_ptr<ApplicationIconCache> applications;
};

// The "Custom Rules" card: the website rules with the default action for unlisted websites, and
// the per-application rules, chosen by a segmented control that starts on "Websites". The view
// changes nothing itself: every control calls the shell's callback, and the shell's next build
// brings the new rules (setProps).
class RoutingRulesPage final : public QWidget {
  Q_OBJECT

 public:
  RoutingRulesPage(RoutingRulesPageProps props, RoutingRuleIcons icons, const HalvynTheme& theme,
                   QWidget* parent = nullptr);

  void setProps(RoutingRulesPageProps props);
  void setTheme(const HalvynTheme& theme);
  const RoutingRulesPageProps& props() const { return _props; }
  RoutingRulesView view() const { return _view; }
  void setView(RoutingRulesView view);

 private:
  void _rebuild();
  QWidget* _buildWebsites(QWidget* parent);
  QWidget* _buildApplications(QWidget* parent);
  // Where the keyboard was among a list's rows before the card was made again.
  struct RowFocus {
    QString list;    // the list's key
    QString button;  // the button's key in the row
    QString rule;    // the row's rule
    int index = 0;   // the row's place in its list
  };
  // Hands the held focus to that place in the new card; false while the control for it is
  // turned off (a later build tries again).
  bool _placeRowFocus(const RowFocus& at);

  RoutingRulesPageProps _props;
  RoutingRuleIcons _icons;
  HalvynTheme _theme;
  RoutingRulesView _view = RoutingRulesView::websites;
  QVBoxLayout* _layout = nullptr;
  QWidget* _card = nullptr;
  QString _focusKey;  // the control that had the keyboard before the card was made again
  std::optional<RowFocus> _rowFocus;
};

// Two lists side by side (equal widths, 12 apart, tops aligned) from 720 px of width, stacked
// with 12 between them below that.
class RoutingColumns final : public QWidget {
  Q_OBJECT

 public:
  RoutingColumns(QWidget* first, QWidget* second, QWidget* parent = nullptr);
  bool sideBySide() const { return _sideBySide; }
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _place(bool sideBySide);

  QWidget* _first;
  QWidget* _second;
  bool _sideBySide = true;
};

}  // namespace halvyn
