/*
 * Keeps the bars and strips at the top of the window, and two of the pages below them, in step
 * with the composed screen. The constructor builds the fixed parts once; show() then brings
 * everything in line with the screen it is given and can be called again at every change. A
 * required update turns the navigation off, and the ticker, the recommended-update strip, the
 * guest strip and the overview go with it. The parts that come and go sit in QPointers, so a null
 * pointer means that the next screen that needs the part builds it afresh.
 */
#include "window/frame_chrome.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "components/component_style.h"
#include "components/mono_buttons.h"
#include "l10n/translations.h"
#include "pages/overview/overview_style.h"

namespace halvyn {

FrameChrome::FrameChrome(QWidget* frame, QVBoxLayout* top, QVBoxLayout* pages, TimerService* timers)
    : QObject(frame), _frame(frame), _pages(pages), _timers(timers), _top(top) {
  _nav = new MonoTopNav(frame);
  _bar = new MonoTopBar(frame);
  top->addWidget(_nav);
  top->addWidget(_bar);
  _guest = new QWidget(frame);
  _guest->setObjectName("guest-access-strip");
  _guest->setAutoFillBackground(true);
  auto* row = new QHBoxLayout(_guest);
  row->setContentsMargins(24, 8, 24, 8);
  row->setSpacing(10);
  _guestIcon = makePlainLabel(_guest);
  _guestText = makePlainLabel(_guest);
  _guestAction = new QPushButton(_guest);
  _guestAction->setObjectName("guest-access-sign-in");
  _guestAction->setCursor(Qt::PointingHandCursor);
  // Connected once for the life of the strip: show() swaps the stored action instead of connecting
  // again, which would run it several times per press. An empty action makes the press do nothing.
  connect(_guestAction, &QPushButton::clicked, this, [this] {
    if (_onGuestSignIn) _onGuestSignIn();
  });
  row->addWidget(_guestIcon);
  row->addWidget(_guestText);
  row->addStretch(1);
  row->addWidget(_guestAction);
  top->addWidget(_guest);
  _guest->hide();
}

bool FrameChrome::show(const ShellScreen& screen, const HalvynTheme& theme) {
  const bool navigation = !screen.requiredUpdate;
  _nav->setVisible(navigation);
  _bar->setVisible(navigation);
  if (navigation) {
    _nav->setProps(screen.topNav, theme);
    _bar->setProps(screen.topBar, theme);
  }
  _showTicker(screen, theme, navigation);
  _showUpdateBanner(screen, theme, navigation);

  const bool guest = navigation && screen.guestStrip.has_value();
  _guest->setVisible(guest);
  if (guest) {
    const auto& c = theme.colors;
    const auto& lang = screen.guestStrip->languageCode;
    _onGuestSignIn = screen.guestStrip->onSignIn;
    // Set again only when it changed: the shell changes at every latency result.
    const QColor fill = overviewOver(overviewWithOpacity(c.primary, 0.08), c.background);
    if (_guest->palette().color(QPalette::Window) != fill) {
      QPalette tint;
      tint.setColor(QPalette::Window, fill);
      _guest->setPalette(tint);
    }
    styleTextButton(_guestAction, theme);
    _guestIcon->setPixmap(overviewIcon("bolt", c.primary, 16, _guest));
    overviewStyleLabel(_guestText, c.onSurface, 13, 700);
    _guestText->setText(qtext(t(lang, "Guest access in progress")));
    _guestAction->setText(qtext(t(lang, "Sign in to unlock more nodes and full features")));
  }

  // The required update and the overview exclude each other: a required update makes `navigation`
  // false, and with it `overview`. The result is therefore true for either one and false when the
  // page belongs to someone else.
  const bool required = _showRequiredUpdate(screen, theme);
  const bool overview = navigation && screen.pageOnScreen == MonoPageId::overview;
  if (!overview && _overview) {
    // A page's own view state lives only while it is on screen.
    _pages->removeWidget(_overview);
    delete _overview;
  }
  if (!overview) return required;
  if (!_overview) {
    _overview = new OverviewPage(_timers, theme, _frame);
    // Goes in before the column's last item, with stretch 1 so that the page takes the free
    // height.
    _pages->insertWidget(_pages->count() - 1, _overview, 1);
  }
  _overview->setTheme(theme);
  _overview->setProps(screen.overview);
  return true;
}

void FrameChrome::_showTicker(const ShellScreen& screen, const HalvynTheme& theme,
                              bool navigation) {
  const bool shown = navigation && screen.topBar.ticker && _tickerServices;
  if (!shown) {
    // Every visit to the overview starts a new bar (and a new load).
    delete _ticker;
    return;
  }
  // A new bar gets its values through the constructor, so setProps is left to the later calls.
  if (!_ticker) {
    _ticker = new TickerBar(*_tickerServices, *screen.topBar.ticker, theme, _bar->tickerSlot());
    _bar->tickerSlot()->layout()->addWidget(_ticker);
    return;
  }
  _ticker->setProps(*screen.topBar.ticker, theme);
}

void FrameChrome::_showUpdateBanner(const ShellScreen& screen, const HalvynTheme& theme,
                                    bool navigation) {
  if (!navigation || !screen.updateBanner) {
    if (_updateBanner) {
      // Its own "Remind me later" may be the press that led here.
      _top->removeWidget(_updateBanner);
      _updateBanner->hide();
      // Deleting at once would destroy the button while its click is still being handled. The
      // pointer is cleared right away, so a banner needed before the deferred deletion runs is
      // built anew.
      _updateBanner->deleteLater();
      _updateBanner = nullptr;
    }
    return;
  }
  if (!_updateBanner) {
    _updateBanner = new RecommendedReleaseUpdateBanner(theme, _frame);
    // Placed by the bar's position, not by a fixed index, so it lands directly under the title bar
    // and above the guest strip.
    _top->insertWidget(_top->indexOf(_bar) + 1, _updateBanner);
  }
  _updateBanner->setProps(*screen.updateBanner, theme);
}

bool FrameChrome::_showRequiredUpdate(const ShellScreen& screen, const HalvynTheme& theme) {
  if (!screen.requiredUpdate) {
    if (_requiredUpdate) {
      _pages->removeWidget(_requiredUpdate);
      _requiredUpdate->hide();
      // Hidden now and deleted from the event loop, so a press on this page that led here can
      // still finish.
      _requiredUpdate->deleteLater();
      _requiredUpdate = nullptr;
    }
    return false;
  }
  if (!_requiredUpdate) {
    _requiredUpdate = new RequiredReleaseUpdatePage(theme, _frame);
    _pages->insertWidget(_pages->count() - 1, _requiredUpdate, 1);
  }
  _requiredUpdate->setProps(*screen.requiredUpdate, theme);
  return true;
}

}  // namespace halvyn
