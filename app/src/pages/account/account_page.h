#pragma once

#include <QPointer>
#include <QWidget>

#include "base/async/clock.h"
#include "base/async/task_tracker.h"
#include "shell/screen_props.h"
#include "theme/halvyn_theme.h"

class QVBoxLayout;

namespace halvyn {

class AppPage;

// The account page of a signed-in user: the account overview (identity and its actions, the
// signed-in devices, the referral rewards and the share links), or, while the user record is
// not known yet, the restored-session notice above the share links.
class AccountPage final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kDevicesPerPage = 6;
  static constexpr int kWideCardsWidth = 880;
  static constexpr int kWideHeroWidth = 1000;

  AccountPage(TimerService* timers, const HalvynTheme& theme, QWidget* parent = nullptr);

  void setProps(AccountPageProps props);
  void setTheme(const HalvynTheme& theme);
  // The pages of the devices and the referral records (zero-based), as shown.
  int devicesPage() const { return _devicesPage; }
  int invitesPage() const { return _invitesPage; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _rebuild();
  QWidget* _buildHero(const UserInfo& user);
  QWidget* _buildDevices();
  QWidget* _buildInvite();
  QWidget* _buildSharedLinks(bool restored);
  QWidget* _buildRestoredSession();
  QWidget* _pager(const QString& keyPrefix, int page, int pages, std::function<void(int)> go);
  void _placeCards();

  TimerService* _timers;
  HalvynTheme _theme;
  AccountPageProps _props;
  bool _hasProps = false;
  AppPage* _page = nullptr;
  QWidget* _body = nullptr;
  QVBoxLayout* _column = nullptr;
  QWidget* _cards = nullptr;
  QWidget* _devices = nullptr;
  QWidget* _invite = nullptr;
  QWidget* _heroActions = nullptr;
  int _devicesPage = 0;
  int _invitesPage = 0;
  QString _focusKey;  // the control that had the keyboard before a rebuild
  TaskTracker _tasks;
};

}  // namespace halvyn
