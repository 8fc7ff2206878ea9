#pragma once

#include <QPushButton>
#include <QWidget>
#include <functional>
#include <string>

#include "models/subscription_access.h"
#include "theme/halvyn_theme.h"

class QBoxLayout;
class QLabel;

namespace halvyn {

struct SubscriptionAccessBannerProps {
  std::string languageCode = "en";
  SubscriptionAccessState access;
  std::function<void()> onAction;  // shows the plans page
};

// The red banner at the top of a page while access is blocked ("subscription-access-banner");
// nothing for the other kinds.
class SubscriptionAccessBanner final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kRowWidth = 680;  // inner width from which the button stands beside

  SubscriptionAccessBanner(SubscriptionAccessBannerProps props, const HalvynTheme& theme,
                           QWidget* parent = nullptr);

  bool shown() const { return _shown; }
  bool inRow() const;
  QColor accentColor() const;
  QLabel* titleLabel() const { return _title; }
  QLabel* detailLabel() const { return _detail; }
  QPushButton* actionButton() const { return _button; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  SubscriptionAccessBannerProps _props;
  HalvynTheme _theme;
  bool _shown = false;
  QBoxLayout* _layout = nullptr;
  QLabel* _title = nullptr;
  QLabel* _detail = nullptr;
  QPushButton* _button = nullptr;
};

struct QueuedSubscriptionNoticeBannerProps {
  std::string languageCode = "en";
  SubscriptionAccessState access;
  bool trafficWarning = false;
  std::function<void()> onAction;  // none: no button to the plans
  std::function<void()> onClose;
};

// The quieter line that tells when a queued plan takes over ("queued-plan-notice").
class QueuedSubscriptionNoticeBanner final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kRowWidth = 760;

  QueuedSubscriptionNoticeBanner(QueuedSubscriptionNoticeBannerProps props,
                                 const HalvynTheme& theme, QWidget* parent = nullptr);

  bool inRow() const;
  QLabel* noticeLabel() const { return _notice; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QueuedSubscriptionNoticeBannerProps _props;
  QBoxLayout* _layout = nullptr;
  QLabel* _notice = nullptr;
};

}  // namespace halvyn
