#pragma once

#include <QCoro/QCoroTask>
#include <QFrame>
#include <QPointer>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/async/clock.h"
#include "components/account_dialog_models.h"
#include "components/texts/share_link_editor.h"
#include "theme/halvyn_theme.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;

namespace halvyn {

class DialogBodyScroll;

// The share-link editor: an alias, a time limit and a traffic limit within what the plan has
// left, each with a slider, a number field and unit chips. Closes with the edit, or with nothing
// when cancelled.
class ShareLinkEditorDialog final : public QFrame {
  Q_OBJECT

 public:
  ShareLinkEditorDialog(ShareLinkEditorRequest request, TimerService* timers,
                        const HalvynTheme& theme, QWidget* parent = nullptr);

  ShareLinkEditor& editor() { return _editor; }
  void save();

 Q_SIGNALS:
  void finished(std::optional<SubscriptionLinkUpdateInput> input);

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  struct Section {
    QLabel* value = nullptr;
    QLabel* hint = nullptr;
    QLabel* warning = nullptr;
    QWidget* warningRow = nullptr;
    std::map<std::string, QPushButton*> chips;
    QSlider* slider = nullptr;
    QLineEdit* field = nullptr;
    QLabel* unit = nullptr;  // beside the field
    QLabel* error = nullptr;
    double min = 1;
    double max = 1;
  };
  QWidget* _buildSection(Section& section, bool time);
  void _render();
  void _revealError();
  static double _sliderValue(const Section& section, int position);

  ShareLinkEditorRequest _request;
  TimerService* _timers;
  HalvynTheme _theme;
  ShareLinkEditor _editor;
  QLineEdit* _alias = nullptr;
  Section _time;
  Section _traffic;
  QLabel* _planWarning = nullptr;
  QWidget* _planWarningRow = nullptr;
  QPushButton* _confirm = nullptr;
  DialogBodyScroll* _scroll = nullptr;
  // The section whose error a refused save keeps in view while the body settles its height.
  Section* _refused = nullptr;
  bool _syncing = false;
};

// The dialogs of the share-link actions over `context`'s window.
QCoro::Task<std::optional<SubscriptionLinkUpdateInput>> showShareLinkEditorDialog(
    QPointer<QWidget> context, ShareLinkEditorRequest request, TimerService* timers,
    HalvynTheme theme);
QCoro::Task<bool> showShareLinkResetDialog(QPointer<QWidget> context, std::string language,
                                           std::string linkTitle, HalvynTheme theme);
QCoro::Task<void> showShareLinkQrDialog(QPointer<QWidget> context, ShareLinkQrRequest request,
                                        HalvynTheme theme);

}  // namespace halvyn
