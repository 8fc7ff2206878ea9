#pragma once

#include <QObject>
#include <cstdint>
#include <memory>
#include <string>

#include "theme/theme_mode.h"

namespace halvyn {

class DesktopShell;
class WindowsUpdateReadiness;

// What the window reads of the app's root: the shell, the UI language and look, and the update
// readiness, with a signal when the language or look changes. The root in app/ implements it, so
// the window never includes the floor that assembles it.
class AppRootView : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  virtual const std::string& languageCode() const = 0;
  virtual ThemeMode themeMode() const = 0;
  virtual std::uint32_t accentColor() const = 0;
  virtual DesktopShell* shell() const = 0;
  virtual const std::shared_ptr<WindowsUpdateReadiness>& updateReadiness() const = 0;

 Q_SIGNALS:
  // The language, theme mode or accent changed: the frame rebuilds.
  void changed();
};

}  // namespace halvyn
