/*
 * Draws the account page from one set of props and draws it anew when their data changes. setProps
 * and setTheme lead to _rebuild, which throws the old cards away and builds either the signed-in
 * set (identity, devices, invites, share links) or a card for a restored session with the links.
 * _placeCards then lays the cards side by side or stacked by the width at hand. The page numbers
 * of the two lists live in the page, not in the cards, so they outlast a rebuild. Clicks reach the
 * caller through callbacks in the props, and longer actions run as tasks of the page.
 */
#include "pages/account/account_page.h"

#include <QBoxLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "components/component_style.h"
#include "components/flow_layout.h"
#include "components/mono_buttons.h"
#include "components/mono_figures.h"
#include "components/mono_toast.h"
#include "components/overlay_host.h"
#include "components/page_frame.h"
#include "components/rebuild_focus.h"
#include "components/texts/account_texts.h"
#include "l10n/translations.h"
#include "models/json_readers.h"
#include "pages/account/account_dialogs.h"
#include "pages/account/shared_links_panel.h"

namespace halvyn {

namespace {

// A status tag's fill: its pale colour in the light theme, the text's own colour thinly laid over
// the card in the dark one.
QColor statusTagFill(const HalvynTheme& theme, QRgb lightFill, const QColor& text) {
  // In the dark theme lightFill is not used at all: a green tag, for example, is filled with its
  // own green at an opacity of 0.16.
  return theme.brightness == Brightness::dark ? withOpacity(text, 0.16)
                                              : QColor::fromRgba(lightFill);
}

QString pageText(std::string_view language, std::string_view key,
                 const TranslationArgs& args = {}) {
  return QString::fromStdString(t(language, key, args));
}

// The class can stay local and without Q_OBJECT because it only overrides paintEvent and adds no
// signals or slots. It paints its own background, so callers just give it a layout and a parent.
QWidget* tintedRow(const QColor& fill, double radius, QWidget* parent) {
  class Tinted final : public QWidget {
   public:
    Tinted(QColor fill, double radius, QWidget* parent)
        : QWidget(parent), _fill(fill), _radius(radius) {}

   protected:
    void paintEvent(QPaintEvent*) override {
      QPainter p(this);
      p.setRenderHint(QPainter::Antialiasing);
      paintBox(p, QRectF(rect()), _radius, _fill, Qt::transparent);
    }

   private:
    QColor _fill;
    double _radius;
  };
  return new Tinted(fill, radius, parent);
}

// Every value the page draws; the callbacks change with each build and are not compared.
bool sameData(const AccountPageProps& a, const AccountPageProps& b) {
  return a.languageCode == b.languageCode && a.auth == b.auth && a.shareLinks == b.shareLinks &&
         a.invite == b.invite && a.deviceSessions == b.deviceSessions;
}

// Holds one card centred at its own width (at most the room there is) and asks for the height the
// card needs at that width. A layout's alignment would size the card's height for the column's
// full width, where its wrapped note takes fewer lines, and squeeze the button under it.
class CentredCard final : public QWidget {
 public:
  CentredCard(QWidget* card, QWidget* parent) : QWidget(parent), _card(card) {
    card->setParent(this);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }

  bool hasHeightForWidth() const override { return true; }
  // Asks the card for its height at the width it will really get, not at the width offered. A card
  // that has no height for a width, or answers 0 or less, falls back to the height of its size
  // hint.
  int heightForWidth(int width) const override {
    const int own = _cardWidth(width);
    const int height = _card->hasHeightForWidth() ? _card->heightForWidth(own) : -1;
    return height > 0 ? height : _card->sizeHint().height();
  }
  QSize sizeHint() const override {
    const int width = _card->sizeHint().width();
    return {width, heightForWidth(width)};
  }
  QSize minimumSizeHint() const override {
    const int width = _card->minimumSizeHint().width();
    return {width, heightForWidth(width)};
  }

 protected:
  // Uses the same _cardWidth and heightForWidth as the hints, so the place the layout reserved and
  // the card's geometry agree. In a room of 900 a card of 560 starts at (900 - 560) / 2 = 170.
  void resizeEvent(QResizeEvent*) override {
    const int own = _cardWidth(width());
    _card->setGeometry((width() - own) / 2, 0, own, heightForWidth(width()));
  }

 private:
  // The wanted width is raised to the card's minimum, then cut to its maximum and to the room.
  // With limits of 360 and 560 and a room of 900, a hint of 300 gives 360 and a hint of 700 gives
  // 560.
  int _cardWidth(int room) const {
    const int wanted = std::max(_card->sizeHint().width(), _card->minimumWidth());
    return std::min({wanted, _card->maximumWidth(), room});
  }

  QWidget* _card;
};

// Rounds up: 7 entries at 3 a page give (7 + 2) / 3 = 3 pages. No entries give 0 pages, so callers
// that need a last page take at least 1 first. perPage must be greater than 0.
int pagesOf(std::size_t count, int perPage) {
  return static_cast<int>((count + static_cast<std::size_t>(perPage) - 1) /
                          static_cast<std::size_t>(perPage));
}

}  // namespace

AccountPage::AccountPage(TimerService* timers, const HalvynTheme& theme, QWidget* parent)
    : QWidget(parent), _timers(timers), _theme(theme) {
  setObjectName("account-page");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  _body = new QWidget();
  _column = new QVBoxLayout(_body);
  _column->setContentsMargins(0, 0, 0, 0);
  _column->setSpacing(18);
  _page = new AppPage({_body, nullptr}, this);
  layout->addWidget(_page);
  // The cards follow the width the page's column really has.
  _body->installEventFilter(this);
  // The page's buttons and fields are drawn by the theme's sheet.
  setThemedStyleSheet(this, _theme);
}

// Only listens: the event goes on to the base class in every case, so the body still handles its
// own resize.
bool AccountPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _body && event->type() == QEvent::Resize) _placeCards();
  return QWidget::eventFilter(watched, event);
}

void AccountPage::setTheme(const HalvynTheme& theme) {
  // Two themes count as the same here when brightness and primary colour match; the page then
  // keeps the theme it has and builds nothing.
  if (theme.brightness == _theme.brightness && theme.colors.primary == _theme.colors.primary) {
    return;
  }
  _theme = theme;
  setThemedStyleSheet(this, _theme);
  // Before the first props there is nothing to draw; the stored theme is used once they arrive.
  if (_hasProps) _rebuild();
}

void AccountPage::setProps(AccountPageProps props) {
  // The comparison has to come before the move, which replaces the old props and empties the new
  // ones.
  const bool same = _hasProps && sameData(props, _props);
  // The props are replaced even when the data is the same, because the callbacks may be new. The
  // identity, device and invite buttons look their callback up in _props at the click, so they get
  // the new one without a rebuild.
  _props = std::move(props);
  _hasProps = true;
  if (!same) _rebuild();
}

void AccountPage::_rebuild() {
  // Every control of the page is made again (a share link switched, a device page turned): the
  // page holds the keyboard meanwhile, and the control of the same key has it again, so that it
  // neither jumps to the next control of the window nor is lost.
  holdFocusForRebuild(this, _focusKey);
  // Takes each item out of the column and deletes it; a layout item does not own its widget, so
  // that is dealt with apart. The widget is hidden now but deleted later, since a rebuild can
  // start from a click on a button inside it (a pager's arrow), and deleting the sender during its
  // own signal would crash.
  while (QLayoutItem* item = _column->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      widget->hide();
      widget->deleteLater();
    }
    delete item;
  }
  // Cleared before anything new is made, so that a resize arriving during the build finds null in
  // _placeCards rather than a widget on its way out.
  _cards = _devices = _invite = _heroActions = nullptr;
  if (_props.auth.user) {
    _column->addWidget(_buildHero(*_props.auth.user));
    _cards = new QWidget(_body);
    auto* cards = new QBoxLayout(QBoxLayout::LeftToRight, _cards);
    cards->setContentsMargins(0, 0, 0, 0);
    cards->setSpacing(18);
    _devices = _buildDevices();
    _invite = _buildInvite();
    cards->addWidget(_devices, 1);
    cards->addWidget(_invite, 1);
    _column->addWidget(_cards);
    _column->addWidget(_buildSharedLinks(false));
  } else {
    // Without a user there are no devices or invites to show, so _cards stays null and _placeCards
    // has nothing to arrange.
    _column->addWidget(new CentredCard(_buildRestoredSession(), _body));
    _column->addWidget(_buildSharedLinks(true));
  }
  // The directions are set before the cards are shown, so they do not appear in one arrangement
  // and jump to the other.
  _placeCards();
  // Shown now rather than from the event loop, so that the control that had the keyboard can
  // take it back at once.
  for (int i = 0; i < _column->count(); ++i) {
    if (QWidget* widget = _column->itemAt(i)->widget()) widget->show();
  }
  restoreFocusAfterRebuild(this, _focusKey);
  // The page still having the keyboard means no control took it back; an empty key means there is
  // none to look for.
  if (!hasFocus() || _focusKey.isEmpty()) return;
  // Its control is there but turned off for good (a pager's arrow at the last page): the other
  // button of its row takes the keyboard, rather than nothing that shows.
  for (QWidget* control : findChildren<QWidget*>(_focusKey)) {
    // The old controls are still children of the page until the event loop deletes them, and they
    // carry the same object names. They sit in hidden cards, so this visibility check passes over
    // them.
    if (!control->isVisibleTo(this) || !control->parentWidget()) continue;
    // Only buttons with the same direct parent are tried, and only those that can be reached by
    // Tab. The first one that accepts the keyboard ends the search.
    for (auto* neighbour :
         control->parentWidget()->findChildren<QAbstractButton*>(Qt::FindDirectChildrenOnly)) {
      if (neighbour != control && (neighbour->focusPolicy() & Qt::TabFocus) &&
          handHeldFocus(this, neighbour)) {
        _focusKey.clear();
        return;
      }
    }
  }
}

void AccountPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _placeCards();
}

// Safe to repeat, as it only sets directions and a name from the present width; it runs after a
// rebuild and on each resize of the page or the body. The casts rely on _rebuild and _buildHero
// giving these two widgets a QBoxLayout. The object name tells which arrangement the cards are in.
void AccountPage::_placeCards() {
  const int width = _body->width();
  if (_cards) {
    const bool wide = width >= kWideCardsWidth;
    auto* layout = static_cast<QBoxLayout*>(_cards->layout());
    layout->setDirection(wide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    _cards->setObjectName(wide ? "account-cards-wide" : "account-cards-stacked");
  }
  if (_heroActions) {
    auto* layout = static_cast<QBoxLayout*>(_heroActions->layout());
    layout->setDirection(width >= kWideHeroWidth ? QBoxLayout::LeftToRight
                                                 : QBoxLayout::TopToBottom);
  }
}

// Builds the identity card: logo, e-mail and plan beside the main buttons, with the privacy and
// deletion buttons in a row below. It also sets _heroActions, the part that _placeCards turns from
// a row into a column when the width runs short.
QWidget* AccountPage::_buildHero(const UserInfo& user) {
  const std::string& language = _props.languageCode;
  const auto& c = _theme.colors;
  auto* content = new QWidget();
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);

  _heroActions = new QWidget(content);
  auto* top = new QBoxLayout(QBoxLayout::LeftToRight, _heroActions);
  top->setContentsMargins(0, 0, 0, 0);
  top->setSpacing(14);
  auto* identity = new QWidget(_heroActions);
  auto* identityRow = new QHBoxLayout(identity);
  identityRow->setContentsMargins(0, 0, 0, 0);
  identityRow->setSpacing(16);
  auto* logo = makePlainLabel(identity);
  logo->setObjectName("account-brand-avatar");
  // The mark keeps the accent in both themes: tinted white it would lose its letter.
  logo->setPixmap(iconPixmap(QStringLiteral("logo"), c.primary, 56, logo));
  identityRow->addWidget(logo);
  auto* lines = new QVBoxLayout();
  lines->setSpacing(6);
  auto* emailLine = new QHBoxLayout();
  emailLine->setSpacing(8);
  auto* email = new ElidedLabel(QString::fromStdString(user.email), c.onSurface, 20,
                                kWeightHeaviest, identity);
  email->setObjectName("account-email");
  emailLine->addWidget(email, 0);
  const QColor green = QColor::fromRgba(kStateGreen);
  emailLine->addWidget(new MonoTag(pageText(language, "Signed in"),
                                   statusTagFill(_theme, 0xFFDDFBEA, green), green, identity));
  emailLine->addStretch(1);
  lines->addLayout(emailLine);
  // A plan name of blanks counts as none and gives way to the text for no active package.
  const QString plan = QString::fromStdString(user.planName).trimmed();
  const QString meta =
      QStringLiteral("UID ") + QString::fromStdString(user.id) + QStringLiteral(" · ") +
      (plan.isEmpty() ? pageText(language, "No active package") : plan) + QStringLiteral(" · ") +
      QString::fromStdString(
          _registeredDaysText(language, user.registeredAt, _timers ? _timers->nowMs() : 0));
  auto* metaLabel = new ElidedLabel(meta, mutedText(_theme), 13, 500, identity);
  metaLabel->setObjectName("account-identity-meta");
  lines->addWidget(metaLabel);
  identityRow->addLayout(lines, 1);
  top->addWidget(identity, 1);

  const QColor muted = mutedText(_theme);
  // Right-aligned, wrapping where a narrow card or a longer translation leaves no room for the
  // three buttons side by side.
  auto* primaryRow = new QWidget(_heroActions);
  primaryRow->setObjectName("account-primary-actions");
  auto* primary = new FlowLayout(primaryRow, 8, 8, Qt::AlignRight);
  // Makes one button in the page's style; the key becomes its object name, by which the keyboard
  // finds it again after a rebuild. The captures are references, so this helper must not be kept
  // beyond the build; the handlers passed to it hold their own copy of self.
  const auto action = [&](const char* key, const char* label, const char* icon,
                          std::function<void()> onPressed, MonoActionTone tone,
                          std::optional<QColor> color) {
    auto* button = new MonoActionButton(
        {pageText(language, label), std::move(onPressed), QString::fromLatin1(icon), tone, color},
        _theme, content);
    button->setObjectName(key);
    return button;
  };
  // Handlers hold the page weakly, because the page may be gone by the time a click or a finished
  // dialog gets back to it.
  QPointer<AccountPage> self(this);
  primary->addWidget(action(
      "account-open-website-action", "Open HALVYN website", "home",
      [self] {
        if (self && self->_props.onOpenWebsite) self->_props.onOpenWebsite();
      },
      MonoActionTone::neutral, muted));
  primary->addWidget(action(
      "account-change-password-action", "Change password", "key",
      [self] {
        if (!self) return;
        // The coroutine lambda captures nothing and gets the page as a parameter. Parameters are
        // copied into the coroutine's frame, while captures would belong to the temporary lambda,
        // which is gone once this statement ends.
        self->_tasks.start(
            [](QPointer<AccountPage> page) -> QCoro::Task<void> {
              // A copy, not a reference: the props can be replaced, or the page deleted, while the
              // dialog is open.
              const std::string language = page->_props.languageCode;
              QPointer<QWidget> anchor(page.data());
              auto dialog =
                  showChangePasswordDialog(anchor, language, page->_props.onChangePassword);
              const bool changed = co_await std::move(dialog);
              // False covers both a cancelled dialog and one that could not be opened, and neither
              // shows a toast. The page is checked anew because it may have been deleted during
              // the wait.
              if (changed && page) {
                MonoToast::show(page, pageText(language, "Password changed"),
                                QStringLiteral("password-changed"), QStringLiteral("success"));
              }
            }(self),
            "change password");
      },
      MonoActionTone::neutral, muted));
  primary->addWidget(action(
      "account-sign-out-action", "Sign out", "sign-out",
      [self] {
        if (self && self->_props.onLogout) {
          self->_tasks.start(self->_props.onLogout(), "sign out");
        }
      },
      MonoActionTone::neutral, muted));
  top->addWidget(primaryRow);
  column->addWidget(_heroActions);

  auto* secondaryWidget = new QWidget(content);
  secondaryWidget->setObjectName("account-secondary-actions");
  auto* secondary = new QHBoxLayout(secondaryWidget);
  secondary->setContentsMargins(0, 0, 0, 0);
  secondary->setSpacing(8);
  secondary->addStretch(1);
  secondary->addWidget(action(
      "account-privacy-policy-action", "Privacy policy", "privacy",
      [self] {
        if (self && self->_props.onOpenPrivacyPolicy) {
          self->_props.onOpenPrivacyPolicy();
        }
      },
      MonoActionTone::neutral, muted));
  secondary->addWidget(action(
      "account-delete-account-action", "Delete account", "delete-forever",
      [self] {
        if (!self) return;
        // Same shape as the password action, with the page passed as a parameter so that it lives
        // in the coroutine's frame.
        self->_tasks.start(
            [](QPointer<AccountPage> page) -> QCoro::Task<void> {
              const std::string language = page->_props.languageCode;
              QPointer<QWidget> anchor(page.data());
              // The deletion signs out, and the sign-out's rebuild deletes this page before the
              // dialog's answer arrives: the toast goes to the window's overlay, which stays.
              const OverlayHost* overlay = OverlayHost::find(page.data());
              // Fetched before the wait, while the page can still lead to its overlay. Without an
              // overlay this stays null and the toast is left out.
              QPointer<QWidget> toasts(overlay ? overlay->root() : nullptr);
              auto dialog =
                  showDeleteAccountDialog(anchor, language, page->_props.onDeleteAccount,
                                          page->_props.onOpenAccountDeletionInfo, page->_theme);
              const bool deleted = co_await std::move(dialog);
              // Asks for the overlay's root and not for the page, which is not touched after the
              // wait.
              if (deleted && toasts) {
                MonoToast::show(toasts, pageText(language, "Your account has been deleted."),
                                QStringLiteral("account-deleted"), QStringLiteral("success"));
              }
            }(self),
            "delete account");
      },
      MonoActionTone::danger, std::nullopt));
  column->addWidget(secondaryWidget);
  return new CardPanel({QString(), content, nullptr, nullptr}, _theme, _body);
}

// Pages count from 0 here and from 1 on the indicator. Page 0 of 3 reads "1 / 3", its next arrow
// goes to 1, and its previous arrow is disabled. The row has no parent yet; it gets one when the
// caller adds it to a layout. The object names are built from keyPrefix, so two pagers on the page
// need different prefixes for the keyboard to return to the right one.
QWidget* AccountPage::_pager(const QString& keyPrefix, int page, int pages,
                             std::function<void(int)> go) {
  auto* row = new QWidget();
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 6, 0, 0);
  layout->setSpacing(6);
  layout->addStretch(1);
  const auto arrow = [&](const char* icon, const char* suffix, const char* tip, int target,
                         bool enabled) {
    auto* button = new QToolButton(row);
    button->setObjectName(keyPrefix + QLatin1String(suffix));
    button->setIcon(QIcon(iconPixmap(QString::fromLatin1(icon), mutedText(_theme), 16, button)));
    button->setToolTip(pageText(_props.languageCode, tip));
    button->setEnabled(enabled);
    button->setFixedSize(30, 30);
    // The target is fixed when the arrow is made, which works because turning the page rebuilds
    // the pager. On the first page the previous target is -1, but a disabled button sends no
    // click, so go never gets it.
    QObject::connect(button, &QToolButton::clicked, row, [go, target] { go(target); });
    return button;
  };
  layout->addWidget(arrow("chevron-left", "previous", "Previous page", page - 1, page > 0));
  auto* indicator = makeTextLabel(QStringLiteral("%1 / %2").arg(page + 1).arg(std::max(pages, 1)),
                                  mutedText(_theme), 12, kWeightBold, row);
  indicator->setObjectName(keyPrefix + QStringLiteral("indicator"));
  indicator->setAlignment(Qt::AlignCenter);
  indicator->setFixedWidth(88);
  layout->addWidget(indicator);
  layout->addWidget(arrow("chevron-right", "next", "Next page", page + 1, page < pages - 1));
  layout->addStretch(1);
  return row;
}

// Builds the device card, one page of sessions at a time. Absent sessions read as still loading
// and an empty list as no devices, so the two show different texts.
QWidget* AccountPage::_buildDevices() {
  const std::string& language = _props.languageCode;
  const auto& sessions = _props.deviceSessions;
  const std::size_t count = sessions ? sessions->items.size() : 0;
  const int pages = pagesOf(count, kDevicesPerPage);
  const int lastPage = std::max(pages, 1) - 1;
  // The list can shrink under the page shown. If a page held 5 entries, going from 11 to 10 would
  // leave 2 pages, and index 2 would drop to 1. Absent sessions count as 0 entries and bring the
  // index back to 0.
  _devicesPage = std::min(_devicesPage, lastPage);

  auto* body = new QWidget();
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  if (!sessions) {
    column->addWidget(
        makeTextLabel(pageText(language, "Loading..."), mutedText(_theme), 13, 400, body));
  } else if (sessions->items.empty()) {
    column->addWidget(
        makeTextLabel(pageText(language, "No login devices"), mutedText(_theme), 13, 400, body));
  }
  QPointer<AccountPage> self(this);
  if (sessions) {
    const std::size_t first = static_cast<std::size_t>(_devicesPage) * kDevicesPerPage;
    // The end is capped by the count, so a last page that is only partly filled stops at the last
    // session.
    for (std::size_t i = first; i < std::min(count, first + kDevicesPerPage); ++i) {
      const DeviceSessionInfo& device = sessions->items[i];
      const QString id = QString::number(device.id);
      QWidget* row = tintedRow(_theme.colors.surfaceContainerHighest, 8, body);
      auto* line = new QHBoxLayout(row);
      line->setContentsMargins(12, 10, 10, 10);
      line->setSpacing(8);
      auto* name =
          new ElidedLabel(QString::fromStdString(t(language, device.privacySafeDisplayName())),
                          _theme.colors.onSurface, 13, kWeightExtraBold, row);
      name->setObjectName(QStringLiteral("account-device-name-") + id);
      line->addWidget(name, 1);
      // The device in use is marked with a tag, and the branch below gives a logout button only to
      // the others; this one is signed out by the button in the identity card.
      if (device.isCurrent) {
        auto* current = new MonoTag(pageText(language, "This device"),
                                    withOpacity(QColor::fromRgba(kStateGreen), 0.12),
                                    QColor::fromRgba(kStateGreen), row);
        current->setObjectName(QStringLiteral("current-device-") + id);
        line->addWidget(current);
      }
      // A blank address is left out together with its separator, so the line then holds the time
      // alone.
      const std::string ip = QString::fromStdString(device.ipAddress).trimmed().toStdString();
      const std::string when = _deviceSessionTime(device.lastSeenAt);
      auto* meta = new ElidedLabel(QString::fromStdString(ip.empty() ? when : ip + " · " + when),
                                   mutedText(_theme), 12, 400, row);
      meta->setObjectName(QStringLiteral("account-device-meta-") + id);
      meta->setMaximumWidth(220);
      line->addWidget(meta);
      // The handler takes the session by copy. The loop's reference points into _props, which a
      // later setProps replaces while the button may still be there.
      if (!device.isCurrent) {
        auto* revoke = new MonoActionButton({pageText(language, "Logout device"),
                                             [self, device] {
                                               if (self && self->_props.onRevokeDevice)
                                                 self->_props.onRevokeDevice(device);
                                             },
                                             {},
                                             MonoActionTone::neutral,
                                             {}},
                                            _theme, row);
        revoke->setObjectName(QStringLiteral("account-revoke-session-") + id);
        line->addWidget(revoke);
      }
      column->addWidget(row);
    }
  }
  if (pages > 1) {
    column->addWidget(
        _pager(QStringLiteral("account-devices-page-"), _devicesPage, pages, [self](int page) {
          if (!self) return;
          self->_devicesPage = page;
          self->_rebuild();
        }));
  }
  column->addStretch(1);

  // Both numbers are the ones the sessions answer carries, not the length of the list shown; "--"
  // stands until there is an answer.
  const QString countText =
      sessions ? QStringLiteral("%1 / %2").arg(sessions->deviceCount).arg(sessions->deviceLimit)
               : QStringLiteral("--");
  HoverRefreshCardPanelProps card;
  card.panelId = QStringLiteral("devices");
  card.languageCode = language;
  card.child = body;
  card.onRefresh = _props.onRefreshDevices;
  // The builder is handed over to the card, so it takes the theme, the language and the count text
  // by value and does not depend on the page or on this call's locals.
  const HalvynTheme theme = _theme;
  card.headerBuilder = [theme, language, countText](QWidget* refresh) {
    auto* header = new QWidget();
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    auto* icon = makePlainLabel(header);
    icon->setPixmap(iconPixmap(QStringLiteral("devices"), theme.colors.primary, 18, header));
    row->addWidget(icon);
    row->addWidget(makeTextLabel(pageText(language, "Login devices"), theme.colors.onSurface, 16,
                                 kWeightExtraBold, header));
    row->addStretch(1);
    auto* count = makeTextLabel(countText, mutedText(theme), 13, kWeightExtraBold, header);
    count->setObjectName("account-devices-count");
    row->addWidget(count);
    // Adding the refresh button to the row also makes it a child of this header.
    row->addWidget(refresh);
    return header;
  };
  return new HoverRefreshCardPanel(std::move(card), _theme, _body);
}

// Builds the invite card: friend count, code, totals and one page of records. The pointer to the
// invite data leads into _props and is used only during the build; the handlers capture the page
// or a copied text instead.
QWidget* AccountPage::_buildInvite() {
  const std::string& language = _props.languageCode;
  const InviteInfo* invite = _props.invite ? &*_props.invite : nullptr;
  const bool hasData = _hasInviteData(invite);
  // A code of "--" means there is none: the label is then muted and the copy button is not made.
  const std::string code = _inviteCode(invite);
  QPointer<AccountPage> self(this);

  auto* body = new QWidget();
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  auto* friends = new QHBoxLayout();
  auto* count = makeTextLabel(
      pageText(language, "{count} friends",
               {{"count", hasData ? std::to_string(invite->totalReferrals) : std::string("--")}}),
      _theme.colors.onSurface, 23, kWeightHeaviest, body);
  count->setObjectName("invite-friends-count");
  friends->addWidget(count, 1);
  auto* copyLink = new QPushButton(pageText(language, "Copy link") + QStringLiteral("  ›"), body);
  copyLink->setObjectName("invite-copy-link");
  markTextButton(copyLink);
  // The link is copied by the caller through its callback; the button needs only to know that
  // there is one.
  copyLink->setEnabled(invite && !invite->inviteUrl.empty());
  QObject::connect(copyLink, &QPushButton::clicked, body, [self] {
    if (self && self->_props.onCopyInviteLink) self->_props.onCopyInviteLink();
  });
  friends->addWidget(copyLink);
  column->addLayout(friends);

  auto* codeBox = new QWidget(body);
  codeBox->setObjectName("invite-code-row");
  auto* codeRow = new FlowLayout(codeBox, 6, 4);
  codeRow->addWidget(
      makeTextLabel(pageText(language, "Invite code"), mutedText(_theme), 13, 400, body));
  auto* codeLabel = makeTextLabel(QString::fromStdString(code),
                                  code == "--" ? mutedText(_theme) : _theme.colors.onSurface, 13,
                                  kWeightBold, body);
  // A QLabel would otherwise guess the format and could render a code that looks like markup
  // instead of showing it letter by letter.
  codeLabel->setTextFormat(Qt::PlainText);
  codeLabel->setObjectName("invite-code-value");
  codeRow->addWidget(codeLabel);
  if (code != "--") {
    auto* copyCode = new QToolButton(body);
    copyCode->setObjectName("invite-code-copy");
    copyCode->setFixedSize(26, 26);
    copyCode->setAutoRaise(true);
    copyCode->setToolTip(pageText(language, "Copy invite code"));
    copyCode->setIcon(
        QIcon(iconPixmap(QStringLiteral("copy"), QColor::fromRgba(kStateBlue), 15, copyCode)));
    // The code is captured by value, so the click copies exactly the text shown beside the button.
    QObject::connect(copyCode, &QToolButton::clicked, body, [self, code] {
      if (self && self->_props.onCopyInviteCode) self->_props.onCopyInviteCode(code);
    });
    codeRow->addWidget(copyCode);
  }
  // Each figure that is not known becomes "--" by itself. With 3 settled and no pending count the
  // line ends, in English, in "Settled 3 / Pending --".
  const auto pending = invite ? _pendingReferrals(*invite) : std::nullopt;
  const std::string summary =
      "· " + t(language, "Rebate") + " " +
      _percentText(invite ? invite->rewardRatePercent : std::nullopt) + " · " +
      t(language, "Settled") + " " +
      (invite && invite->settledReferrals ? std::to_string(*invite->settledReferrals) : "--") +
      " / " + t(language, "Pending") + " " + (pending ? std::to_string(*pending) : "--");
  auto* summaryLabel =
      makeTextLabel(QString::fromStdString(summary), mutedText(_theme), 12, 400, body);
  summaryLabel->setObjectName("invite-summary-meta");
  summaryLabel->setWordWrap(true);
  codeRow->addWidget(summaryLabel);
  column->addWidget(codeBox);
  auto* totals =
      makeTextLabel(QString::fromStdString(t(language, "Total rewards") + " " +
                                           (hasData ? _rewardSummary(language, *invite) : "--")),
                    mutedText(_theme), 12, 400, body);
  totals->setObjectName("invite-total-rewards-meta");
  totals->setWordWrap(true);
  column->addWidget(totals);

  const auto emptyState = [&](const char* key) {
    QWidget* box = tintedRow(withOpacity(mutedText(_theme), 0.06), 9, body);
    auto* line = new QHBoxLayout(box);
    line->setContentsMargins(12, 10, 12, 10);
    line->addWidget(makeTextLabel(pageText(language, key), mutedText(_theme), 12, 400, box));
    return box;
  };
  // A missing list means the records have not arrived, an empty one that there are none, so each
  // has its own text.
  if (!invite || !invite->recent) {
    column->addWidget(emptyState("Waiting for sync"));
  } else if (invite->recent->empty()) {
    column->addWidget(emptyState("No invite records"));
  } else {
    const auto& records = *invite->recent;
    // The invite records use the same page size as the devices.
    const int pages = pagesOf(records.size(), kDevicesPerPage);
    // The index is brought into range only when there are records, so a spell without them leaves
    // the page as it was, unlike the devices' index.
    _invitesPage = std::min(_invitesPage, std::max(pages, 1) - 1);
    // The fallback for records that name no currency of their own.
    const std::string defaultCurrency =
        QString::fromStdString(invite->currency).trimmed().toStdString();
    const std::size_t first = static_cast<std::size_t>(_invitesPage) * kDevicesPerPage;
    for (std::size_t i = first; i < std::min(records.size(), first + kDevicesPerPage); ++i) {
      const InviteRecordInfo& record = records[i];
      QWidget* row = tintedRow(withOpacity(_theme.colors.surfaceContainerHighest, 0.42), 9, body);
      auto* line = new QHBoxLayout(row);
      line->setContentsMargins(12, 8, 12, 8);
      line->setSpacing(8);
      QString who = QString::fromStdString(record.invitee).trimmed();
      if (who.isEmpty()) who = pageText(language, "Invited user");
      auto* invitee = new ElidedLabel(who, _theme.colors.onSurface, 13, kWeightBold, row);
      invitee->setObjectName("invite-record-invitee");
      line->addWidget(invitee);
      // The date in small type after the invitee; a long invitee is cut, not the date.
      const std::string date = _dateOnly(record.createdAt);
      if (!date.empty()) {
        auto* when = makeTextLabel(QStringLiteral("· ") + QString::fromStdString(date),
                                   mutedText(_theme), 11, 500, row);
        when->setObjectName("invite-record-date");
        line->addWidget(when);
      }
      line->addStretch(1);
      // Two looks only: settled records are green, and every other state is amber, with the
      // record's own label telling them apart.
      line->addWidget(
          record.settled()
              ? new MonoTag(pageText(language, record.statusLabel()),
                            statusTagFill(_theme, 0xFFDDFBEA, QColor::fromRgba(kStateGreen)),
                            QColor::fromRgba(kStateGreen), row)
              : new MonoTag(pageText(language, record.statusLabel()),
                            statusTagFill(_theme, 0xFFFFF1CC, QColor::fromRgba(0xFFB46A00)),
                            QColor::fromRgba(0xFFB46A00), row));
      std::string amount = "--";
      // The amount stays "--" while the first order is pending or no reward is given. A currency
      // under review shows that text, except for the status review_required, which keeps "--".
      // Otherwise the reward is shown without its sign, so -5 reads as 5, in the record's currency
      // or, when that is blank, in the default one.
      if (!record.pendingFirstOrder() && record.reward) {
        if (record.currencyReviewRequired()) {
          amount = record.rewardStatus == "review_required" ? "--"
                                                            : t(language, "Currency under review");
        } else {
          const std::string currency = QString::fromStdString(record.currency).trimmed().isEmpty()
                                           ? defaultCurrency
                                           : record.currency;
          amount = formatAccountMoney(currency, std::abs(*record.reward));
        }
      }
      line->addWidget(
          makeTextLabel(QString::fromStdString(amount), _theme.colors.onSurface, 12, 600, row));
      column->addWidget(row);
    }
    if (pages > 1) {
      column->addWidget(
          _pager(QStringLiteral("account-invites-page-"), _invitesPage, pages, [self](int page) {
            if (!self) return;
            self->_invitesPage = page;
            self->_rebuild();
          }));
    }
  }
  // Takes up the spare height below, so the contents stay at the top when the neighbouring card is
  // taller.
  column->addStretch(1);

  HoverRefreshCardPanelProps card;
  card.panelId = QStringLiteral("invite");
  card.languageCode = language;
  card.child = body;
  card.onRefresh = _props.onRefreshInvite;
  // Copied for the same reason as in the device card: the builder is kept by the card and must not
  // lean on this call's locals.
  const HalvynTheme theme = _theme;
  card.headerBuilder = [theme, language](QWidget* refresh) {
    auto* header = new QWidget();
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    auto* icon = makePlainLabel(header);
    icon->setPixmap(iconPixmap(QStringLiteral("gift"), theme.colors.primary, 18, header));
    row->addWidget(icon);
    row->addWidget(makeTextLabel(pageText(language, "Referral rewards"), theme.colors.onSurface, 16,
                                 kWeightExtraBold, header));
    row->addStretch(1);
    row->addWidget(refresh);
    return header;
  };
  return new HoverRefreshCardPanel(std::move(card), _theme, _body);
}

// Builds the panel of share links for both states of the page. A restored session has no user to
// read a limit from, so the limit, the permission to create and the refresh keep the panel's
// defaults; the callbacks for single links are passed on either way.
QWidget* AccountPage::_buildSharedLinks(bool restored) {
  SharedLinksPanelProps links;
  links.languageCode = _props.languageCode;
  links.links = _props.shareLinks;
  links.linkCount = static_cast<std::int64_t>(_props.shareLinks.size());
  links.nowMs = _timers ? _timers->nowMs() : 0;
  if (!restored && _props.auth.user) {
    links.linkLimit = _props.auth.user->subscriptionLinkLimit;
    // Creating needs a limit above 0 that is not yet reached: with a limit of 3, 2 links allow
    // another and 3 do not, and a limit of 0 allows none. The limit can be read here because the
    // line before has just set it.
    links.canCreate = *links.linkLimit > 0 && links.linkCount < *links.linkLimit;
    links.onRefresh = _props.onRefreshShareLinks;
  }
  links.onCreate = _props.onCreateShareLink;
  links.onCopy = _props.onCopyShareLink;
  links.onDelete = _props.onDeleteShareLink;
  links.onToggle = _props.onToggleShareLink;
  links.onEdit = _props.onEditShareLink;
  links.onReset = _props.onResetShareLink;
  links.onShowQr = _props.onShowShareLinkQr;
  return new SharedLinksPanel(std::move(links), _theme, _body);
}

// Stands in for the identity card when there is no user. It offers signing out as its one action,
// through the same callback as the signed-in page, and explains that the details follow once the
// network is back.
QWidget* AccountPage::_buildRestoredSession() {
  const std::string& language = _props.languageCode;
  auto* content = new QWidget();
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  auto* icon = makePlainLabel(content);
  icon->setPixmap(iconPixmap(QStringLiteral("cloud-off"), _theme.colors.primary, 42, icon));
  column->addWidget(icon, 0, Qt::AlignHCenter);
  auto* note = makeTextLabel(
      pageText(language, "Account details will refresh when the network is available."),
      mutedText(_theme), 13, kWeightBold, content);
  note->setObjectName("account-restored-note");
  note->setWordWrap(true);
  note->setAlignment(Qt::AlignCenter);
  column->addWidget(note);
  auto* signOut = new QPushButton(
      QIcon(iconPixmap(QStringLiteral("sign-out"), _theme.colors.primary, 16, content)),
      pageText(language, "Sign out"), content);
  signOut->setObjectName("account-restored-sign-out");
  markOutlinedButton(signOut);
  QPointer<AccountPage> self(this);
  // The content is the receiver, so the connection ends with the card, while the task itself
  // belongs to the page.
  QObject::connect(signOut, &QPushButton::clicked, content, [self] {
    if (self && self->_props.onLogout) self->_tasks.start(self->_props.onLogout(), "sign out");
  });
  column->addWidget(signOut, 0, Qt::AlignHCenter);
  auto* card = new CardPanel({pageText(language, "Session restored"), content, nullptr, nullptr},
                             _theme, _body);
  card->setObjectName("account-restored-session");
  // CentredCard reads these two limits: the card is as wide as its contents ask, but between 360
  // and 560 when there is room.
  card->setMaximumWidth(560);
  card->setMinimumWidth(std::min(560, 360));
  return card;
}

}  // namespace halvyn
