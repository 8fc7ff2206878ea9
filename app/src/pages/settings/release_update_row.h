#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "components/settings_rows.h"
#include "models/release_install_progress.h"
#include "models/release_update_info.h"

class QVBoxLayout;

namespace halvyn {

// What the client-update line of the settings page shows; the page owns the check's state.
struct ReleaseUpdateRowProps {
  std::string languageCode = "en";
  std::optional<ReleaseUpdateInfo> update;
  bool checking = false;
  std::optional<std::string> statusMessage;  // a key or an already translated text
  bool statusIsError = false;
  bool installing = false;
  std::shared_ptr<const ReleaseInstallProgress> progress;
  std::optional<std::string> installError;
  std::function<void()> onCheck;
  std::function<void()> onInstall;  // none: no installer in this build, no install button
  std::function<void()> onManualDownload;
  std::function<void()> onViewReleaseNotes;
};

// "Client update": the check's status, the install's error and the notes of a found release
// beside the download, install and check buttons, with the install's progress under them. It
// is rebuilt only when what it shows changed.
class ReleaseUpdateRow final : public SettingsLine {
  Q_OBJECT

 public:
  static constexpr int kMaxActionsWidth = 440;

  explicit ReleaseUpdateRow(const HalvynTheme& theme, QWidget* parent = nullptr);
  void setProps(ReleaseUpdateRowProps props);
  void setTheme(const HalvynTheme& theme) override;

 private:
  void _rebuild();

  ReleaseUpdateRowProps _props;
  HalvynTheme _theme;
  QString _signature;
  QString _focusKey;  // the button that gets the keyboard back once a rebuild shows it on
  QVBoxLayout* _detailsBox = nullptr;
  QVBoxLayout* _actionsBox = nullptr;
  QWidget* _details = nullptr;
  QWidget* _actions = nullptr;
};

}  // namespace halvyn
