#pragma once

#include <QCoro/QCoroTask>
#include <optional>
#include <string>

#include "base/store/preferences_store.h"
#include "models/app_enums.h"

namespace halvyn {

// The connection to bring back after the installer of a new release has run.
struct UpdateConnectionResume {
  static constexpr const char* kRecordKey = "halvyn.update_connection_resume";
  static constexpr const char* kLastInstalledIdentityKey = "halvyn.last_installed_identity";
  static constexpr const char* kInstalledIdentity = HALVYN_VERSION "+" HALVYN_BUILD_NUMBER;

  std::string accountId;  // empty for a guest
  std::string nodeId;
  ProxyMode mode = ProxyMode::rule;
  ProtocolScene scene = ProtocolScene::automatic;
  bool tunEnabled = false;
  bool legacySelection = false;  // built from an older build's settings; nodeId may be a name

  bool operator==(const UpdateConnectionResume&) const = default;

  std::string toJsonText() const;

  // Writes the record for the next start; the store's failure passes on.
  static QCoro::Task<void> save(UpdateConnectionResume record, PreferencesStore* preferences);

  // Records this build as the last installed one and gives the record to resume, once.
  static QCoro::Task<std::optional<UpdateConnectionResume>> take(PreferencesStore* preferences,
                                                                 bool startedByInstaller);
};

}  // namespace halvyn
