// Pictures of the password-reset dialog through its steps and of the device-limit dialog, in both
// themes, three languages, at a narrow, a wide and a low window, for a look by eye. Written only
// when HALVYN_SHOTS_DIR names a folder.
#include <gtest/gtest.h>

#include <QDir>
#include <QVBoxLayout>
#include <functional>

#include "components/overlay_host.h"
#include "pages/password_reset/password_reset_dialog.h"
#include "pages/sign_in/device_limit_dialog.h"
#include "scripted_auth_api.h"
#include "services/api/api_error.h"
#include "support/frame_window.h"
#include "support/keyed_widgets.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn::test {
namespace {

// Builds a choice whose limit equals the number of devices listed, so the account is exactly full.
// Names repeat after four while ids stay distinct: with a count of 6, the devices at index 4 and 5
// are again "Office laptop" and "Demo phone", but as dev-4 and dev-5. From index 2 on the platform
// is "ios", whatever the name says.
DeviceLimitChoice shotDevices(int count) {
  DeviceLimitChoice choice;
  choice.deviceLimit = count;
  const char* names[] = {"Office laptop", "Demo phone", "Demo tablet", "Living room TV"};
  for (int i = 0; i < count; ++i) {
    DeviceSessionInfo device;
    device.id = i + 1;
    device.deviceId = "dev-" + std::to_string(i);
    device.deviceName = names[i % 4];
    device.platform = i == 0 ? "windows" : i == 1 ? "android" : "ios";
    device.lastSeenAt = "2026-05-01T08:04:00Z";
    choice.activeDevices.push_back(device);
  }
  return choice;
}

TEST(SignInDialogShotsTest, PasswordResetStepsAndDeviceLimit) {
  const QByteArray folder = qgetenv("HALVYN_SHOTS_DIR");
  if (folder.isEmpty()) GTEST_SKIP() << "HALVYN_SHOTS_DIR not set";
  // Creates missing parent folders too; saving a picture does not create them.
  QDir().mkpath(QString::fromUtf8(folder));
  // 2 themes, 3 languages and 3 sizes make 18 rounds of 8 pictures each, 144 files in all.
  for (Brightness brightness : {Brightness::light, Brightness::dark}) {
    const HalvynTheme theme = buildHalvynTheme(brightness, kDefaultAccent);
    const char* themeName = brightness == Brightness::light ? "light" : "dark";
    for (const std::string language : {"en", "zh", "pt"}) {
      for (const QSize size : {QSize(660, 760), QSize(1100, 760), QSize(660, 420)}) {
        // A finished name looks like light_en_660x760_reset_email.png inside the folder.
        const QString base =
            QStringLiteral("%1/%2_%3_%4x%5_")
                .arg(QString::fromUtf8(folder), QString::fromLatin1(themeName),
                     QString::fromStdString(language))
                .arg(size.width())
                .arg(size.height());
        // Declared ahead of both windows, so it outlives the overlay hosts and dialogs that hold
        // its address. Nothing in this test advances it, so whatever it times stays at its start
        // in the pictures.
        VirtualClock clock;
        // Each step drives the open dialog a little further and names its picture.
        const auto reset = [&](const std::vector<std::pair<
                                   QString, std::function<void(QWidget*, ScriptedAuthApi&)>>>&
                                   steps) {
          QWidget root;
          styleAsAppFrame(root, theme);
          root.resize(size);
          // The frame is the parent and deletes the host.
          new OverlayHost(&root, &clock, theme);
          root.show();
          auto api = std::make_shared<ScriptedAuthApi>();
          auto opening = showPasswordResetDialog(&root, language, api, &clock);
          drainEvents();
          drainEvents();
          // Looked up once and handed to each step, so the dialog has to remain the same widget
          // from the first step to the last.
          QWidget* dialog = keyed(&root, "password-reset-dialog");
          // Steps build on the state the one before left behind, so their order matters.
          for (const auto& [name, step] : steps) {
            step(dialog, *api);
            drainEvents();
            drainEvents();
            // A failed save is reported, and the remaining pictures are still taken.
            EXPECT_TRUE(root.grab().save(base + "reset_" + name + ".png"));
          }
          api->sendCode.abandon();
          api->reset.abandon();
          // findChildren returns a list of its own, so closing a sheet does not disturb the loop.
          for (auto* sheet : root.findChildren<ModalSheet*>()) sheet->close();
          drainEvents();
        };
        reset({
            {"email", [](QWidget*, ScriptedAuthApi&) {}},
            {"code",
             [](QWidget* dialog, ScriptedAuthApi& api) {
               typeInto(dialog, "password-reset-email", "someone@example.com");
               clickKey(dialog, "password-reset-send-code");
               // The answer comes after the click that makes the request; the events then run so
               // that the dialog can take it in before the code is typed.
               api.sendCode.succeed();
               drainEvents();
               typeInto(dialog, "password-reset-code", "123456");
             }},
            {"password",
             [](QWidget* dialog, ScriptedAuthApi&) {
               typeInto(dialog, "password-reset-password", "Correct-Horse-42");
             }},
            {"busy",
             [](QWidget* dialog, ScriptedAuthApi&) { clickKey(dialog, "password-reset-submit"); }},
            {"refused",
             [](QWidget*, ScriptedAuthApi& api) {
               // Answers the request that the "busy" step left waiting.
               api.reset.fail(std::make_exception_ptr(HALVYNApiError(
                   "AUTH_CODE_INVALID",
                   "The verification code is wrong or has expired. Request a new code and try "
                   "again.",
                   "", 400)));
             }},
            {"short_password",
             [](QWidget* dialog, ScriptedAuthApi&) {
               // The script gives no answer in this step, so the picture shows the dialog's own
               // response to the password.
               typeInto(dialog, "password-reset-password", "short");
               clickKey(dialog, "password-reset-submit");
             }},
            {"done",
             [](QWidget* dialog, ScriptedAuthApi& api) {
               // Replaces the short password before submitting again.
               typeInto(dialog, "password-reset-password", "Correct-Horse-42");
               clickKey(dialog, "password-reset-submit");
               api.reset.succeed();
             }},
        });

        // A fresh frame: the one used for the reset steps was destroyed when the lambda returned.
        QWidget root;
        styleAsAppFrame(root, theme);
        root.resize(size);
        new OverlayHost(&root, &clock, theme);
        root.show();
        // More devices than a low window has the room for.
        auto choosing =
            showDeviceLimitDialog(&root, language, shotDevices(size.height() < 500 ? 6 : 4));
        drainEvents();
        drainEvents();
        EXPECT_TRUE(root.grab().save(base + "device_limit.png"));
        // No device is picked; the dialog is closed while its frame still exists.
        for (auto* sheet : root.findChildren<ModalSheet*>()) sheet->close();
        drainEvents();
      }
    }
  }
}

}  // namespace
}  // namespace halvyn::test
