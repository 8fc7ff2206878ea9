#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/json.h"

namespace halvyn {

// One connection the core reported in its log.
struct RuntimeConnectionInfo {
  std::string id;
  std::string host;  // lower-cased target host name; "" when the target is an address
  std::string ip;    // lower-cased target address; "" when the target is a host name
  std::int64_t port = 0;
  std::vector<std::string> chains;  // innermost first: the chosen member, then its group
  std::string rule;
  std::string rulePayload;
  std::int64_t upload = 0;
  std::int64_t download = 0;
  std::optional<std::int64_t> timeMs;  // never set for log events
  Json metadata = Json::object();      // {"runtimeLog": the trimmed line}
  std::string error;                   // failure text of a failed connection

  // The event of one core log line, or nothing when the line is not a "[TCP]"/"[UDP]" connection
  // line in one of the core's shapes.
  static std::optional<RuntimeConnectionInfo> fromMihomoLog(std::string_view line, std::string id);
};

// Pieces of a connection line, exposed for their tables of cases.
std::pair<std::string, std::int64_t> _parseMihomoEndpoint(std::string_view text);
std::pair<std::string, std::string> _parseMihomoRule(std::string_view text);
std::vector<std::string> _parseMihomoChains(std::string_view text);
std::pair<std::string, std::string> _parseFailedMihomoPrefix(std::string_view prefix);
bool _runtimeConnectionIPAddress(std::string_view host);

// One line of the app's runtime log. The line keeps the app's own English text and is put into
// the reader's language where it is shown, so a change of language changes every line.
struct RuntimeLogEntry {
  std::string time;   // local "HH:mm:ss"
  std::string level;  // "Info", "Warning", "Error", "Connection"
  std::string message;  // English: the process log and the search read it
  bool detailedOnly = false;
  // A line made from a catalogue text with values: `message` is its English form, `textKey` the
  // catalogue key and the values fill its "{name}" placeholders where it is shown. `values` are
  // shown as they are (names, counts); `localizedValues` are English texts of their own (a scene's
  // name, a failure's reason) put into the reader's language too.
  std::string textKey;
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<std::pair<std::string, std::string>> localizedValues;

  bool operator==(const RuntimeLogEntry&) const = default;

  // Stamped with the local wall-clock time of `nowMs` (milliseconds since the epoch).
  static RuntimeLogEntry at(std::int64_t nowMs, std::string level, std::string message,
                            bool detailedOnly = false);
  static RuntimeLogEntry now(std::string level, std::string message, bool detailedOnly = false);
};

}  // namespace halvyn
