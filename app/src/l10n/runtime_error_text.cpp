/*
 * Turns failures and runtime log lines into text for the user, in English or in a chosen language.
 * `formatRuntimeError` reduces an exception or raw text to a plain English message; the localised
 * variants take what they can from the exception's type first, and otherwise match that English
 * message against known forms before looking it up in the catalogue. `localizeRuntimeMessage` does
 * the same for whole log lines, splitting off a label where it knows one. The order of these
 * checks decides which message wins when several would fit.
 */
#include "l10n/runtime_error_text.h"

#include <QString>
#include <algorithm>
#include <optional>
#include <utility>

#include "base/async/with_timeout.h"
#include "l10n/diagnostic_texts.h"
#include "l10n/translations.h"
#include "models/runtime_errors.h"
#include "models/runtime_exceptions.h"

namespace halvyn {

namespace {

constexpr std::string_view kTimedOut = "Request timed out";
constexpr std::string_view kServiceUnavailable =
    "Service configuration is temporarily unavailable. Please refresh and try again.";

// The head of a start-up failure; its log tail, often many lines, stays in the runtime log.
constexpr std::string_view kStartupFailureKey =
    "HALVYNService exited with exit code {code} during startup";

// Head and tail are the key below cut at its placeholder. A change of wording has to be made in
// all three, or English texts of this form are no longer recognised; the same holds for the
// inspection texts.
constexpr std::string_view kConflictHead = "Another TUN is using the system route (";
constexpr std::string_view kConflictTail = "). Close it and reconnect HALVYN.";
constexpr std::string_view kConflictKey =
    "Another TUN is using the system route ({interface}). Close it and reconnect HALVYN.";
constexpr std::string_view kInspectionHead =
    "HALVYN could not inspect Windows TUN routes. Run as administrator and retry. (";
constexpr std::string_view kInspectionTail = ")";
constexpr std::string_view kInspectionKey =
    "HALVYN could not inspect Windows TUN routes. Run as administrator and retry. ({detail})";

// What error types put in front of their message, each removed at most once, in this order. A
// group lists alternatives of one step, longest first.
constexpr std::string_view kPrefixSteps[][2] = {
    {"Bad state:", {}},       {"StateError:", {}},
    {"Exception:", {}},       {"ClientException with SocketException:", "ClientException:"},
    {"SocketException:", {}},
};

std::string trimmed(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))
      .trimmed()
      .toStdString();
}

// Changes ASCII letters only and keeps the length, so the bytes of other UTF-8 characters stay
// intact and positions are the same in both strings.
std::string asciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Returns a view into the same text instead of a copy, so the text behind it must outlive the
// result.
std::string_view skipLeadingSpace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r' || text.front() == '\f' || text.front() == '\v')) {
    text.remove_prefix(1);
  }
  return text;
}

// The TUN conflict alias of a text in the conflict's English form.
std::optional<std::string_view> conflictAlias(std::string_view text) {
  // Asks for at least one character between head and tail, so empty brackets are not a conflict.
  // It also keeps the length computed below from wrapping below zero.
  if (text.size() <= kConflictHead.size() + kConflictTail.size()) return std::nullopt;
  if (!text.starts_with(kConflictHead) || !text.ends_with(kConflictTail)) return std::nullopt;
  return text.substr(kConflictHead.size(),
                     text.size() - kConflictHead.size() - kConflictTail.size());
}

// Unlike the conflict form, this one accepts an empty detail: "()" at the end gives an empty view,
// not none.
std::optional<std::string_view> inspectionDetail(std::string_view text) {
  if (text.size() < kInspectionHead.size() + kInspectionTail.size()) return std::nullopt;
  if (!text.starts_with(kInspectionHead) || !text.ends_with(kInspectionTail)) return std::nullopt;
  return text.substr(kInspectionHead.size(),
                     text.size() - kInspectionHead.size() - kInspectionTail.size());
}

// The forms that carry a value come before the plain lookup, because a text with the value already
// filled in is not itself a catalogue key. The alias and detail are views into `englishText` and
// are used before this returns.
std::string localizedErrorText(std::string_view language, std::string_view englishText) {
  if (auto alias = conflictAlias(englishText)) return _localizedTunRouteConflict(language, *alias);
  if (auto detail = inspectionDetail(englishText)) {
    return _localizedTunRouteInspection(language, *detail);
  }
  if (auto diagnostic = localizedDiagnosticText(language, englishText)) return *diagnostic;
  return t(language, englishText);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<int> portInUseOf(std::string_view failureText) {
  static constexpr std::string_view kMarkers[] = {"address already in use",
                                                  "only one usage of each socket address",
                                                  "eaddrinuse", " is in use"};
  const std::string lower = asciiLower(failureText);
  std::size_t marker = std::string::npos;
  // `npos` is the largest value of its type, so a marker that is absent never wins, and the
  // earliest one present does.
  for (std::string_view candidate : kMarkers) marker = std::min(marker, lower.find(candidate));
  if (marker == std::string::npos) return std::nullopt;
  // Limits the search to the marker's line, so that numbers from earlier lines of a long log
  // cannot be taken for the port.
  const std::size_t lineStart = [&] {
    const std::size_t newline = lower.rfind('\n', marker);
    return newline == std::string::npos ? 0 : newline + 1;
  }();
  // The last number on the line before the marker that follows ":" (an address) or "port ".
  std::optional<int> port;
  for (std::size_t i = lineStart; i < marker; ++i) {
    if (!isDigit(lower[i]) || (i > lineStart && isDigit(lower[i - 1]))) continue;
    std::size_t end = i;
    while (end < marker && isDigit(lower[end])) ++end;
    const std::string_view before = std::string_view(lower).substr(lineStart, i - lineStart);
    const bool named = before.ends_with(":") || before.ends_with("port ");
    // At most five digits keeps `stoi` from overflowing. The range check then drops 0 and values
    // such as 70000, leaving an earlier find in place.
    if (named && end - i <= 5) {
      const int value = std::stoi(lower.substr(i, end - i));
      if (value >= 1 && value <= 65535) port = value;
    }
    i = end;
  }
  return port;
}

std::string formatRuntimeError(std::string_view failureText) {
  std::string text = trimmed(failureText);
  const std::string lower = asciiLower(text);
  // Time-outs are recognised anywhere in the text and before prefixes are cut, since the
  // exception's name may be one of the leading words.
  if (lower.find("timeoutexception") != std::string::npos ||
      lower.find("future not completed") != std::string::npos) {
    return std::string(kTimedOut);
  }

  // `rest` is a view into `text`, which must stay unchanged until the result is copied out.
  // "Exception: SocketException: Connection refused" loses both prefixes and leaves "Connection
  // refused". In the reverse order only "SocketException:" goes, because the step for "Exception:"
  // has already passed.
  std::string_view rest = text;
  for (const auto& step : kPrefixSteps) {
    for (std::string_view prefix : step) {
      // Steps with a single prefix have an empty second entry, which has to be skipped because
      // every text starts with an empty one.
      if (!prefix.empty() && rest.starts_with(prefix)) {
        rest = skipLeadingSpace(rest.substr(prefix.size()));
        // Leaves only the inner loop, so one step removes at most one of its alternatives.
        break;
      }
    }
  }
  std::string result = trimmed(rest);
  // The whole message is replaced here, so whatever stood around these words is not shown.
  if (asciiLower(result).find("invalid client manifest response") != std::string::npos) {
    return std::string(kServiceUnavailable);
  }
  return result;
}

std::string formatRuntimeError(const std::exception& failure) {
  // Decided by type, so the wording of `what()` does not matter for this error.
  if (dynamic_cast<const TimeoutError*>(&failure) != nullptr) return std::string(kTimedOut);
  return formatRuntimeError(std::string_view(failure.what()));
}

std::string formatRuntimeError(const std::exception_ptr& failure) {
  if (!failure) return "Unknown error";
  // What an exception pointer holds can be examined only by throwing it again. Strings thrown
  // directly are handled like messages, and any other type has no text to offer.
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return formatRuntimeError(e);
  } catch (const std::string& text) {
    return formatRuntimeError(std::string_view(text));
  } catch (const char* text) {
    // A string view must not be made from a null pointer, so null becomes an empty message.
    return formatRuntimeError(std::string_view(text != nullptr ? text : ""));
  } catch (...) {
    return "Unknown error";
  }
}

std::string _localizedTunRouteConflict(std::string_view language, std::string_view alias) {
  return t(language, kConflictKey, {{"interface", alias}});
}

std::string _localizedTunRouteInspection(std::string_view language, std::string_view detail) {
  return t(language, kInspectionKey, {{"detail", detail}});
}

std::string formatLocalizedRuntimeError(std::string_view language, const std::exception& failure) {
  // The port comes first, judged by the text alone, so a start-up failure whose text names an
  // occupied port reports that port and not its exit code.
  if (const std::optional<int> port = portInUseOf(failure.what())) {
    return t(language, kPortInUse, {{"port", std::to_string(*port)}});
  }
  // The alias and detail are taken from the exception itself, so these two cases do not depend on
  // how its message is worded.
  if (const auto* conflict = dynamic_cast<const TunRouteConflictException*>(&failure)) {
    return _localizedTunRouteConflict(language, conflict->interfaceAlias());
  }
  if (const auto* inspection = dynamic_cast<const TunRouteInspectionException*>(&failure)) {
    return _localizedTunRouteInspection(language, inspection->detail());
  }
  if (const auto* startup = dynamic_cast<const RuntimeStartupFailure*>(&failure)) {
    return t(language, kStartupFailureKey, {{"code", std::to_string(startup->exitCode())}});
  }
  // The remaining types go by their message, which may still have one of the known English forms.
  return localizedErrorText(language, formatRuntimeError(failure));
}

std::string formatLocalizedRuntimeError(std::string_view language,
                                        const std::exception_ptr& failure) {
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      // Goes to the overload above so that the port and type checks run. A null pointer, or
      // something thrown that is not a `std::exception`, falls through to the last line, where
      // `formatRuntimeError` takes the pointer apart once more.
      return formatLocalizedRuntimeError(language, e);
    } catch (...) {
    }
  }
  return localizedErrorText(language, formatRuntimeError(failure));
}

// Works on the text alone: the port search and the type checks of the exception overload are not
// made here.
std::string formatLocalizedRuntimeError(std::string_view language, std::string_view failureText) {
  return localizedErrorText(language, formatRuntimeError(failureText));
}

// Tries the most specific reading first: the selected node, then the fixed labels, then any label
// the catalogue knows, and last the whole line as an error. The line is trimmed once, and the
// views below point into that copy.
std::string localizeRuntimeMessage(std::string_view language, std::string_view line) {
  // Lines the runtime log writes as "<setting>: <value>": both halves are keys.
  static constexpr std::pair<std::string_view, std::string_view> kLabelledLines[] = {
      {"Mode: ", "Mode"},
      {"TUN mode: ", "TUN mode"},
      {"Node latency service test failed: ", "Node latency service test failed"},
      {"Start on boot: ", "Start on boot"},
      {"Auto connect: ", "Auto connect"},
      {"System proxy protection: ", "System proxy protection"},
      {"LAN sharing: ", "LAN sharing"},
  };
  const std::string text = trimmed(line);
  const std::string_view view = text;

  constexpr std::string_view kSelectedNode = "Selected node: ";
  if (view.starts_with(kSelectedNode)) {
    // The node name is shown as it is.
    return t(language, "Selected node: {node}", {{"node", view.substr(kSelectedNode.size())}});
  }
  for (const auto& [prefix, label] : kLabelledLines) {
    if (view.starts_with(prefix)) {
      // With "Auto connect: " the rest of the line is looked up as a key by itself, not treated as
      // an error message.
      return t(language, label) + ": " + t(language, view.substr(prefix.size()));
    }
  }

  const std::size_t colon = view.find(": ");
  if (colon != std::string_view::npos && colon > 0) {
    const std::string_view label = view.substr(0, colon);
    const std::string translatedLabel = t(language, label);
    // A changed text is the sign that the label is a known key. When it comes back the same, as
    // for an unknown label or a language that keeps the English words, the line is not split and
    // is handled whole below; so "Exception: ..." can still lose its prefix there.
    if (translatedLabel != label) {
      return translatedLabel + ": " + formatLocalizedRuntimeError(language, view.substr(colon + 2));
    }
  }
  return formatLocalizedRuntimeError(language, view);
}

}  // namespace halvyn
