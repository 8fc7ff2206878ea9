// Password reset: the shell only opens the dialog; the dialog asks the backend itself and never
// signs anyone in.
#include "shell/desktop_shell.h"

namespace halvyn {

QCoro::Task<void> DesktopShell::_openPasswordReset(CallerContext context) {
  if (!context || !_config.ui) co_return;
  co_await _config.ui->showPasswordReset(_config.languageCode, _config.api);
}

}  // namespace halvyn
