/*
 * Checks how a failure or a log line becomes the text a user reads. Formatting trims the text,
 * takes known prefixes off its front and puts fixed English texts in place of timeouts and
 * manifest failures. Localizing then looks the result up in the catalogue, so the formatted
 * wording has to match a key exactly. TUN route texts carry a value inside the sentence, which
 * must be read out before the translated sentence can be filled. Log lines are taken apart into
 * label and value, and the value may pass through the failure formatting too.
 */
#include "l10n/runtime_error_text.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "base/async/with_timeout.h"
#include "l10n/translations.h"
#include "models/runtime_exceptions.h"

namespace halvyn {
namespace {

// Serves as a catalogue key as well: the Spanish case below finds its translation by this exact
// wording.
constexpr const char* kServiceUnavailable =
    "Service configuration is temporarily unavailable. Please refresh and try again.";
// Kept with its placeholder, as the catalogue has it. The exception's what() has the alias in that
// place, so a plain lookup of what() would not match this key.
constexpr const char* kConflictKey =
    "Another TUN is using the system route ({interface}). Close it and reconnect HALVYN.";
constexpr const char* kInspectionKey =
    "HALVYN could not inspect Windows TUN routes. Run as administrator and retry. ({detail})";

// Prefixes get one turn each in a fixed order, so a chain disappears only if it is written in that
// order: "Bad state: StateError: Exception: ..." shrinks to "refused", but "Exception: Bad state:
// x" keeps "Bad state: x", whose turn has passed. The timeout and manifest phrases are found
// inside a text and regardless of case. A text that is nothing but a prefix ends empty, with no
// fallback.
TEST(FormatRuntimeError, StripsPrefixesAndNamesTimeouts) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"Bad state: Node failed, unable to connect", "Node failed, unable to connect"},
      {"  Exception: Exception: boom  ", "Exception: boom"},
      {"StateError: controller gone", "controller gone"},
      {"ClientException: Connection refused", "Connection refused"},
      {"ClientException with SocketException: Connection reset", "Connection reset"},
      {"SocketException:\tNo route to host", "No route to host"},
      {"Bad state: StateError: Exception: ClientException with SocketException: "
       "SocketException: refused",
       "refused"},
      // Each prefix only at the very start, in its turn.
      {"Exception: Bad state: x", "Bad state: x"},
      {"Node failed: Exception: x", "Node failed: Exception: x"},
      {"TimeoutException after 0:00:10.000000: Future not completed", "Request timed out"},
      {"Exception: future NOT completed", "Request timed out"},
      {"Exception: Invalid CLIENT manifest response (502)", kServiceUnavailable},
      {"Bad state:", ""},
      {"Something else entirely", "Something else entirely"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatRuntimeError(c.text), c.expected) << c.text;
}

TEST(FormatRuntimeError, ReadsExceptionsOfAnyKind) {
  // The message given to the timeout is dropped: with or without one, the user reads the same
  // text.
  EXPECT_EQ(formatRuntimeError(TimeoutError("HALVYNService request timed out")),
            "Request timed out");
  EXPECT_EQ(formatRuntimeError(std::make_exception_ptr(TimeoutError())), "Request timed out");
  // Text from a standard exception gets the same prefix stripping as plain text, and so does a
  // thrown std::string.
  EXPECT_EQ(formatRuntimeError(std::make_exception_ptr(std::runtime_error("Bad state: x"))), "x");
  EXPECT_EQ(formatRuntimeError(std::make_exception_ptr(std::string("Exception: y"))), "y");
  // A thrown int has no text to read, so the fixed fallback is shown.
  EXPECT_EQ(formatRuntimeError(std::make_exception_ptr(42)), "Unknown error");
  // An empty pointer has to be recognised before a rethrow, because std::rethrow_exception on null
  // is undefined behaviour.
  EXPECT_EQ(formatRuntimeError(std::exception_ptr()), "Unknown error");
}

// Formatting has to come before the lookup: with "Bad state: " still in front, the node text would
// not equal its key.
TEST(FormatLocalizedRuntimeError, TranslatesTheFormattedText) {
  EXPECT_EQ(formatLocalizedRuntimeError("zh", std::make_exception_ptr(TimeoutError())),
            "请求超时，请重试");
  EXPECT_EQ(formatLocalizedRuntimeError("zh", "Bad state: Node failed, unable to connect"),
            t("zh", "Node failed, unable to connect"));
  EXPECT_EQ(formatLocalizedRuntimeError("es", "Exception: invalid client manifest response"),
            t("es", kServiceUnavailable));
  // Without a catalogue entry the formatted English text is returned, even for Chinese.
  EXPECT_EQ(formatLocalizedRuntimeError("zh", "Core exited with code 3"),
            "Core exited with code 3");
}

TEST(FormatLocalizedRuntimeError, TunRouteTextsKeepTheirValuesInEveryLanguage) {
  // The alias runs to the last ")" before the sentence's end.
  const std::string alias = "vEthernet (WSL)";
  const std::string detail = "PowerShell exited with code 1";
  for (const char* language : {"en", "es", "pt", "id", "zh"}) {
    SCOPED_TRACE(language);
    const std::string conflict = t(language, kConflictKey, {{"interface", alias}});
    const std::string inspection = t(language, kInspectionKey, {{"detail", detail}});
    // Guards the comparisons below: if a translation lost its placeholder, expected and actual
    // text would both lack the value and still be equal.
    EXPECT_NE(conflict.find(alias), std::string::npos);
    EXPECT_NE(inspection.find(detail), std::string::npos);

    const TunRouteConflictException conflictFailure(alias);
    const TunRouteInspectionException inspectionFailure(detail);
    EXPECT_EQ(formatLocalizedRuntimeError(language, conflictFailure), conflict);
    EXPECT_EQ(formatLocalizedRuntimeError(language, std::make_exception_ptr(conflictFailure)),
              conflict);
    EXPECT_EQ(formatLocalizedRuntimeError(language, inspectionFailure), inspection);
    // The same texts arriving as plain English text (from a log line or a peer).
    EXPECT_EQ(formatLocalizedRuntimeError(language, std::string(conflictFailure.what())), conflict);
    // Here the type is only std::runtime_error, so the detail has to be recovered from the English
    // sentence itself.
    EXPECT_EQ(formatLocalizedRuntimeError(
                  language, std::make_exception_ptr(std::runtime_error(inspectionFailure.what()))),
              inspection);
    EXPECT_EQ(_localizedTunRouteConflict(language, alias), conflict);
    EXPECT_EQ(_localizedTunRouteInspection(language, detail), inspection);
  }
  // Pins the English wording that the text route reads back. Stopping at the first ")" would give
  // the alias "vEthernet (WSL" and lose its closing bracket.
  EXPECT_STREQ(TunRouteConflictException(alias).what(),
               "Another TUN is using the system route (vEthernet (WSL)). Close it and reconnect "
               "HALVYN.");
  EXPECT_EQ(formatLocalizedRuntimeError("zh", TunRouteConflictException("Clash")),
            "另一个 TUN 正在使用系统路由（Clash）。请关闭它后重新连接 HALVYN。");
  // The inspection detail may be empty; the conflict alias may not.
  EXPECT_EQ(formatLocalizedRuntimeError("zh", TunRouteInspectionException("").what()),
            "HALVYN 无法检查 Windows TUN 路由。请以管理员身份运行后重试。（）");
  // With nothing between the brackets the sentence is not taken as a route conflict, so it stays
  // English.
  EXPECT_EQ(formatLocalizedRuntimeError("zh", TunRouteConflictException("").what()),
            "Another TUN is using the system route (). Close it and reconnect HALVYN.");
}

// The label ends at the first colon: "Connection failed: Bad state: Node failed, unable to
// connect" gives the label "Connection failed", and the rest loses its prefix before it is
// translated. Values without a translation stay as they came. English goes through the catalogue
// too, since an English text may differ from its key, as "Connection lost" shows.
TEST(LocalizeRuntimeMessage, TranslatesKnownLinesPieceByPiece) {
  struct Case {
    const char* language;
    const char* line;
    std::string expected;
  };
  const Case cases[] = {
      {"es", "Mode: Rule", "Modo: Reglas"},
      {"zh", "  Selected node: Tokyo 01 ", "已选择节点：Tokyo 01"},
      {"zh", "TUN mode: On", "TUN 模式: 开启"},
      {"en", "Node latency service test failed: Request timed out",
       "Node latency test failed: Request timed out"},
      {"es", "Start on boot: Off", "Iniciar con el sistema: Desactivado"},
      {"zh", "Auto connect: On", "自动连接: 开启"},
      {"zh", "System proxy protection: Off", "系统代理保护: 关闭"},
      {"zh", "LAN sharing: Something new", "局域网共享: Something new"},
      // A translated label: the value is read as a failure.
      {"en", "Connection lost: Bad state: x", "Connection lost. Reconnecting automatically: x"},
      {"zh", "Connection failed: Bad state: Node failed, unable to connect",
       "连接失败: 节点故障，无法连接"},
      // A label that is not a key: the whole line is looked up.
      {"es", "Core said: Rule", "Core said: Rule"},
      {"zh", "Request timed out", "请求超时，请重试"},
      {"zh", ": Rule", ": Rule"},
      {"zh", "Another TUN is using the system route (wg0). Close it and reconnect HALVYN.",
       "另一个 TUN 正在使用系统路由（wg0）。请关闭它后重新连接 HALVYN。"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(localizeRuntimeMessage(c.language, c.line), c.expected) << c.line;
  }
}

}  // namespace
}  // namespace halvyn
