/*
 * Saves the connection as one JSON record and hands it back once after an update. take() first
 * compares the stored build identity with this build's and records the new one, then prefers the
 * saved record, which it removes. Without one it builds a record from the ordinary settings,
 * provided there is a sign of an update and a selected node. decodeRecord() turns a stored value
 * back into the struct.
 */
#include "services/local_stores/update_connection_resume.h"

#include <stdexcept>

#include "common/json_parse.h"
#include "models/json_readers.h"

namespace halvyn {

namespace {

std::optional<UpdateConnectionResume> decodeRecord(const Json& stored) {
  Json value = stored;
  if (value.is_string()) {
    // Text that does not parse becomes null, which the object check below turns away.
    value = parseJson(value.get_ref<const std::string&>()).value_or(Json());
  }
  if (!value.is_object()) return std::nullopt;
  const auto account = value.find("accountId");
  const auto node = value.find("nodeId");
  // Both ids must be texts, but only nodeId must be non-empty; an empty accountId is valid.
  if (account == value.end() || !account->is_string() || node == value.end() ||
      !node->is_string() || node->get<std::string>().empty()) {
    return std::nullopt;
  }
  auto optionalText = [&value](const char* key) -> std::optional<std::string> {
    auto found = value.find(key);
    if (found == value.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  auto isTrue = [&value](const char* key) {
    auto found = value.find(key);
    // Only a JSON true counts: a missing member, the number 1 or the text "true" reads as false.
    return found != value.end() && found->is_boolean() && found->get<bool>();
  };
  UpdateConnectionResume record;
  record.accountId = account->get<std::string>();
  record.nodeId = node->get<std::string>();
  record.mode = ProxyModeCodec::parse(optionalText("mode"));
  record.scene = ProtocolSceneCodec::parse(optionalText("scene"));
  record.tunEnabled = isTrue("tunEnabled");
  record.legacySelection = isTrue("legacySelection");
  return record;
}

}  // namespace

std::string UpdateConnectionResume::toJsonText() const {
  Json json = Json::object();
  json["accountId"] = accountId;
  json["nodeId"] = nodeId;
  json["mode"] = std::string(nameOf(mode));
  json["scene"] = std::string(nameOf(scene));
  json["tunEnabled"] = tunEnabled;
  json["legacySelection"] = legacySelection;
  return json.dump();
}

QCoro::Task<void> UpdateConnectionResume::save(UpdateConnectionResume record,
                                               PreferencesStore* preferences) {
  bool saved = true;
  try {
    co_await preferences->set(kRecordKey, record.toJsonText());
  } catch (...) {
    saved = false;
  }
  // The store's own reason is of no use to the one who restarts for an update.
  if (!saved) throw std::runtime_error("Could not save update connection state");
}

QCoro::Task<std::optional<UpdateConnectionResume>> UpdateConnectionResume::take(
    PreferencesStore* preferences, bool startedByInstaller) {
  // Read before the set below, after which the stored identity would equal this build's and no
  // change could be seen.
  const auto storedIdentity = preferences->getString(kLastInstalledIdentityKey);
  const bool identityChanged = storedIdentity && *storedIdentity != kInstalledIdentity;
  const bool invalidated = preferences->getBool("halvyn.auth.invalidated").value_or(false);
  const auto userId = preferences->getString("halvyn.auth.user_id");
  // With no identity on record there is nothing to compare, so a non-blank user id that was not
  // invalidated counts as the sign of an update.
  const bool firstRecordingWithSession =
      !storedIdentity && !invalidated && userId && !trimText(*userId).empty();
  co_await preferences->set(kLastInstalledIdentityKey, std::string(kInstalledIdentity));

  if (auto stored = preferences->get(kRecordKey)) {
    // Removed before it is decoded, so an unreadable record is gone too; the result is then
    // nothing, without falling back to the settings.
    co_await preferences->remove(kRecordKey);
    co_return decodeRecord(*stored);
  }
  if (!startedByInstaller && !identityChanged && !firstRecordingWithSession) co_return std::nullopt;
  const auto selected = preferences->getString("halvyn.selected_node");
  if (!selected || selected->empty()) co_return std::nullopt;
  UpdateConnectionResume record;
  record.accountId = userId.value_or("");
  record.nodeId = *selected;
  record.mode = ProxyModeCodec::parse(preferences->getString("halvyn.connection_mode"));
  record.scene = ProtocolSceneCodec::parse(preferences->getString("halvyn.protocol_scene"));
  record.tunEnabled = preferences->getBool("halvyn.tun_enabled").value_or(false);
  record.legacySelection = true;
  co_return record;
}

}  // namespace halvyn
