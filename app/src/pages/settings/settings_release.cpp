// The settings page's client-update line: its own release check with the status line and the
// toasts, and the install of the release it offers.
#include <stdexcept>

#include "l10n/translations.h"
#include "pages/settings/release_update_row.h"
#include "pages/settings/settings_page.h"

namespace halvyn {

namespace {

std::string newVersionText(const std::string& language, const ReleaseUpdateInfo& update) {
  return t(language, "New version {version} available", {{"version", update.latestVersion}});
}

}  // namespace

void SettingsPage::_applyAvailableUpdate(const std::optional<ReleaseUpdateInfo>& update) {
  _availableUpdate = update;
  if (!update) return;
  _releaseStatus = update->hasUpdate ? newVersionText(_props.languageCode, *update)
                                     : std::string("Current version is up to date");
  _releaseStatusIsError = false;
}

QCoro::Task<void> SettingsPage::checkReleaseUpdate() {
  if (_checkingRelease) co_return;
  QPointer<SettingsPage> self(this);
  _checkingRelease = true;
  const std::optional<std::string> statusBefore = _releaseStatus;
  const bool statusBeforeIsError = _releaseStatusIsError;
  // A required release stays offered while the check runs; a recommended one waits for it.
  if (!(_availableUpdate && _availableUpdate->isRequired())) _availableUpdate.reset();
  _releaseStatus = "Checking update...";
  _releaseStatusIsError = false;
  _render();

  std::optional<ReleaseUpdateInfo> answer;
  bool failed = false;
  try {
    if (!_props.onCheckReleaseUpdate) throw std::runtime_error("Update check failed");
    auto checking = _props.onCheckReleaseUpdate();
    answer = co_await std::move(checking);
  } catch (...) {
    failed = true;
  }
  if (!self) co_return;
  const std::string language = _props.languageCode;
  if (failed) {
    if (!(_availableUpdate && _availableUpdate->isRequired())) _availableUpdate.reset();
    _releaseStatus = "Update check failed";
    _releaseStatusIsError = true;
    if (_ui) _ui->showToast(t(language, "Update check failed"), "release-update-failed", "error");
  } else if (answer) {
    const std::string message = answer->hasUpdate ? newVersionText(language, *answer)
                                                  : t(language, "Current version is up to date");
    _availableUpdate = answer;
    _releaseStatus = message;
    _releaseStatusIsError = false;
    if (_ui && answer->hasUpdate) {
      _ui->showToast(message, "release-update-available:" + answer->latestVersion, "warning");
    } else if (_ui) {
      _ui->showToast(message, "release-update-current", "success");
    }
  } else {
    // The check ended without an answer (the shell went away meanwhile): the line goes back to
    // what it said before, with the shell's last answer if it holds one.
    _releaseStatus = statusBefore;
    _releaseStatusIsError = statusBeforeIsError;
    if (_props.releaseUpdate) _applyAvailableUpdate(_props.releaseUpdate);
  }
  _checkingRelease = false;
  _render();
}

QCoro::Task<void> SettingsPage::installRelease() {
  if (!_availableUpdate || !_availableUpdate->hasUpdate || _props.releaseInstalling ||
      !_props.onInstallRelease) {
    co_return;
  }
  try {
    auto installing = _props.onInstallRelease(*_availableUpdate);
    co_await std::move(installing);
  } catch (...) {
    // The shell reports install failures and hands the text back in releaseInstallError.
  }
}

void SettingsPage::_renderRelease() {
  ReleaseUpdateRowProps row;
  row.languageCode = _props.languageCode;
  row.update = _availableUpdate;
  row.checking = _checkingRelease;
  row.statusMessage = _releaseStatus;
  row.statusIsError = _releaseStatusIsError;
  row.installing = _props.releaseInstalling;
  row.progress = _props.releaseInstallProgress;
  row.installError = _props.releaseInstallError;
  row.onCheck = [self = QPointer(this)] {
    if (self) self->_tasks.start(self->checkReleaseUpdate(), "release check");
  };
  if (_props.onInstallRelease) {
    row.onInstall = [self = QPointer(this)] {
      if (self) self->_tasks.start(self->installRelease(), "release install");
    };
  }
  row.onManualDownload = _props.onOpenDownloadCenter;
  row.onViewReleaseNotes = _props.onViewReleaseNotes;
  _release->setProps(std::move(row));
}

}  // namespace halvyn
