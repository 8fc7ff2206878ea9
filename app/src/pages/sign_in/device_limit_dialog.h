#pragma once

#include <QCoro/QCoroTask>
#include <QFrame>
#include <QPointer>
#include <optional>
#include <string>

#include "pages/sign_in/sign_in_flow.h"

namespace halvyn {

// The choice a device-limit refusal offers: one button per signed-in device (enabled only with
// a device id), or Cancel, a click outside or Escape for no choice.
class DeviceLimitDialog final : public QFrame {
  Q_OBJECT

 public:
  DeviceLimitDialog(std::string language, const DeviceLimitChoice& choice,
                    QWidget* parent = nullptr);

 Q_SIGNALS:
  // The position of the chosen device in the choice's list.
  void chosen(int index);
  void cancelled();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
};

// Shows the dialog on the overlay of `anchor`'s window and waits for its answer: none when it
// was closed without a choice, or when the anchor, the overlay or the sheet went away first.
QCoro::Task<std::optional<DeviceSessionInfo>> showDeviceLimitDialog(QPointer<QWidget> anchor,
                                                                    std::string language,
                                                                    DeviceLimitChoice choice);

}  // namespace halvyn
