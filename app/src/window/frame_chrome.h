#pragma once

#include <QPointer>
#include <QWidget>

#include "components/ticker_bar.h"
#include "pages/navigation/top_navigation.h"
#include "pages/overview/overview_page.h"
#include "pages/update/release_update_views.h"
#include "shell/desktop_shell.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace halvyn {

// The parts of the window that the composed screen drives: the navigation bar, the title bar,
// the guest strip and the overview page (built while it is the page on screen).
class FrameChrome final : public QObject {
  Q_OBJECT

 public:
  // `top` receives the bars and strips; `pages` the page on screen, before its last item.
  FrameChrome(QWidget* frame, QVBoxLayout* top, QVBoxLayout* pages, TimerService* timers);

  // Shows `screen`; returns true when the page on screen is one of ours and was shown.
  bool show(const ShellScreen& screen, const HalvynTheme& theme);

  // What the title bar's ticker reaches; without it no ticker is shown.
  void setTickerServices(TickerServices services) { _tickerServices = std::move(services); }

  MonoTopNav* topNav() const { return _nav; }
  MonoTopBar* topBar() const { return _bar; }
  OverviewPage* overview() const { return _overview; }
  TickerBar* ticker() const { return _ticker; }
  RequiredReleaseUpdatePage* requiredUpdate() const { return _requiredUpdate; }
  RecommendedReleaseUpdateBanner* updateBanner() const { return _updateBanner; }
  // The guest access strip (hidden without guest access).
  QWidget* guestStrip() const { return _guest; }

 private:
  QWidget* _frame;
  QVBoxLayout* _pages;
  TimerService* _timers;
  MonoTopNav* _nav = nullptr;
  MonoTopBar* _bar = nullptr;
  QWidget* _guest = nullptr;
  QLabel* _guestText = nullptr;
  QLabel* _guestIcon = nullptr;
  QPushButton* _guestAction = nullptr;
  Action _onGuestSignIn;
  QPointer<OverviewPage> _overview;
  void _showTicker(const ShellScreen& screen, const HalvynTheme& theme, bool navigation);
  bool _showRequiredUpdate(const ShellScreen& screen, const HalvynTheme& theme);
  std::optional<TickerServices> _tickerServices;
  QPointer<TickerBar> _ticker;
  QPointer<RequiredReleaseUpdatePage> _requiredUpdate;
  // The recommended-update strip, between the title bar and the guest strip.
  void _showUpdateBanner(const ShellScreen& screen, const HalvynTheme& theme, bool navigation);
  QVBoxLayout* _top = nullptr;
  QPointer<RecommendedReleaseUpdateBanner> _updateBanner;
};

}  // namespace halvyn
