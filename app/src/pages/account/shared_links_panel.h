#pragma once

#include <QCoro/QCoroTask>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "models/subscription_link_info.h"
#include "theme/halvyn_theme.h"

namespace halvyn {

struct SharedLinksPanelProps {
  std::string languageCode = "en";
  std::vector<SubscriptionLinkInfo> links;
  std::int64_t linkCount = 0;
  std::optional<std::int64_t> linkLimit;  // "--" when none
  bool canCreate = false;
  std::int64_t nowMs = 0;  // tells valid links from expired ones
  std::function<void()> onCreate;
  std::function<void(std::string)> onCopy;
  std::function<void(SubscriptionLinkInfo)> onDelete;
  std::function<void(SubscriptionLinkInfo)> onToggle;
  std::function<void(SubscriptionLinkInfo)> onEdit;
  std::function<void(SubscriptionLinkInfo)> onReset;
  std::function<void(SubscriptionLinkInfo)> onShowQr;
  std::function<QCoro::Task<void>()> onRefresh;  // none: no refresh button
};

// The account's share links: a card titled "Traffic sharing" with the count against the plan's
// limit, the create button and one row per link (status tags, details, Copy and a More menu).
class SharedLinksPanel final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kHeaderButtonWidth = 760;
  static constexpr int kRowSideBySideWidth = 780;

  SharedLinksPanel(SharedLinksPanelProps props, const HalvynTheme& theme,
                   QWidget* parent = nullptr);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _place();

  SharedLinksPanelProps _props;
  HalvynTheme _theme;
  QWidget* _createInHeader = nullptr;
  QWidget* _createInBody = nullptr;
  std::vector<QWidget*> _rows;
};

}  // namespace halvyn
