// The shell's runtime log and toasts: how every area reports what it did and what failed.
#include <QLoggingCategory>

#include "l10n/runtime_error_text.h"
#include "l10n/translations.h"
#include "shell/desktop_shell.h"

namespace halvyn {

Q_DECLARE_LOGGING_CATEGORY(lcShell)

void DesktopShell::_addLog(const std::string& level, const std::string& message,
                           bool detailedOnly) {
  if (!mounted()) return;
  _addLogEntry(RuntimeLogEntry::at(_config.timers->nowMs(), level, message, detailedOnly));
}

void DesktopShell::_addLogText(const std::string& level, const std::string& key,
                               TranslationArgs values, TranslationArgs localizedValues,
                               bool detailedOnly) {
  if (!mounted()) return;
  // The English form is what an English reader sees.
  TranslationArgs all = values;
  for (const auto& arg : localizedValues) {
    all.emplace_back(arg.name, formatLocalizedRuntimeError("en", arg.value));
  }
  auto entry = RuntimeLogEntry::at(_config.timers->nowMs(), level, t("en", key, all), detailedOnly);
  entry.textKey = key;
  for (auto& arg : values) entry.values.emplace_back(std::move(arg.name), std::move(arg.value));
  for (auto& arg : localizedValues) {
    entry.localizedValues.emplace_back(std::move(arg.name), std::move(arg.value));
  }
  _addLogEntry(std::move(entry));
}

void DesktopShell::_addLogEntry(RuntimeLogEntry entry) {
  // The runtime log also goes to the process log, so a console or a support log shows the road
  // that led to a failure. Its entries are what the logs page shows: nothing secret.
  qCInfo(lcShell).noquote() << QString::fromStdString(entry.level) + ":"
                            << QString::fromStdString(entry.message);
  _update([&entry](DesktopShellState& s) {
    s._runtimeLogs.insert(s._runtimeLogs.begin(), std::move(entry));
    if (s._runtimeLogs.size() > kMaxRuntimeLogs) s._runtimeLogs.resize(kMaxRuntimeLogs);
  });
}

void DesktopShell::_showToast(CallerContext context, const std::string& message,
                              const std::string& tone, const TranslationArgs& variables) {
  if (!context || !_config.ui) return;
  // The untranslated message is the key, so the same outcome in any language is one toast.
  _config.ui->showToast(t(_config.languageCode, message, variables), message, tone);
}

void DesktopShell::_showStateToast(const std::string& message, const std::string& type) {
  if (!mounted()) return;
  _showToast(_ownContext(), message, type);
}

void DesktopShell::_showRuntimeToast(CallerContext context, const std::string& title,
                                     const std::exception_ptr& failure) {
  if (!context || !_config.ui) return;
  const std::string& language = _config.languageCode;
  // The reason is part of the key: another failure under the same title is another toast.
  _config.ui->showToast(t(language, title) + ": " + formatLocalizedRuntimeError(language, failure),
                        title + ":" + formatRuntimeError(failure), "error");
}

void DesktopShell::_showStateRuntimeToast(const std::string& title,
                                          const std::exception_ptr& failure) {
  if (!mounted()) return;
  _showRuntimeToast(_ownContext(), title, failure);
}

void DesktopShell::_copyLogs(CallerContext context, const std::string& text) {
  if (_config.ui) _config.ui->copyToClipboard(text);
  _showToast(context, "Logs copied", "success");
}

void DesktopShell::_clearLogs(CallerContext context) {
  // The logs live in memory only; nothing is written anywhere.
  _update([](DesktopShellState& s) {
    s._runtimeLogs.clear();
    s._networkLogs.clear();
    s._recordedConnectionKeys.clear();
    s._recordedConnectionKeyOrder.clear();
  });
  _showToast(context, "Logs cleared", "success");
}

}  // namespace halvyn
