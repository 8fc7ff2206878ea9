#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace halvyn {

// A short English text of a failure (itself a translation key): time-outs read "Request timed
// out", the prefixes that error types put before their message are removed, and a broken client
// manifest reads as the service being unavailable.
std::string formatRuntimeError(const std::exception_ptr& failure);
std::string formatRuntimeError(const std::exception& failure);
std::string formatRuntimeError(std::string_view failureText);

// The failure's text in `language`; the two TUN route failures keep their alias or detail, also
// when they arrive as plain English text. A failure whose text says a port is taken reads as
// kPortInUse with that port. A service that ended during its start reads as the one line of its
// exit code otherwise; the log tail stays in the failure's own text.
std::string formatLocalizedRuntimeError(std::string_view language,
                                        const std::exception_ptr& failure);
std::string formatLocalizedRuntimeError(std::string_view language, const std::exception& failure);
std::string formatLocalizedRuntimeError(std::string_view language, std::string_view failureText);

// The user's text for a port that another program holds.
inline constexpr std::string_view kPortInUse = "Port {port} is already in use by another program";

// The port that a failure text says is in use: the system's words for an address in use (as
// Linux and Windows put them) or a core's "port ... is in use", with the port named before them
// on the same line. None when the text says nothing of the kind or names no port.
std::optional<int> portInUseOf(std::string_view failureText);

std::string _localizedTunRouteConflict(std::string_view language, std::string_view alias);
std::string _localizedTunRouteInspection(std::string_view language, std::string_view detail);

// One runtime-log line in `language`: known "Label: value" lines translate both halves.
std::string localizeRuntimeMessage(std::string_view language, std::string_view line);

}  // namespace halvyn
