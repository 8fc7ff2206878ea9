/*
 * Chooses the wording shown for a message in the app's language, reads the portal announcement
 * from JSON and derives the digest that identifies a queued-plan notice. The title and content
 * methods share one path: localized() normalises the language, then weighs the backend's texts
 * against builtInAlertText(), which selects a fixed text by the message kind. Bodies that quote a
 * figure take it out of the backend's own wording through alertNumber() and place it in a
 * translated sentence. When no figure is found, the backend's text is shown instead.
 */
#include "models/messages_info.h"

#include <QRegularExpression>
#include <QString>

#include "base/crypto/crypto.h"
#include "models/app_language.h"
#include "models/json_readers.h"

namespace halvyn {

namespace {

// Built-in texts of one system alert, per app language.
struct AlertTexts {
  // The tables below fill these fields by position, so the order here must match theirs. Since
  // each field has the same type, a swap would compile and show the wrong language.
  const char* zh;
  const char* es;
  const char* pt;
  const char* id;
  const char* en;

  // Codes are compared exactly, so callers pass a language that normalizeAppLanguage has already
  // treated. Whatever matches none of the four gets English.
  const char* in(const std::string& language) const {
    if (language == "zh") return zh;
    if (language == "es") return es;
    if (language == "pt") return pt;
    if (language == "id") return id;
    return en;
  }
};

constexpr AlertTexts kResolvedTitle{"套餐状态已更新", "Estado del plan actualizado",
                                    "Status do plano atualizado", "Status paket diperbarui",
                                    "Plan status updated"};
constexpr AlertTexts kTrafficTitle{"流量即将用尽", "El tráfico está a punto de agotarse",
                                   "O tráfego está quase esgotado", "Kuota hampir habis",
                                   "Traffic is almost used up"};
constexpr AlertTexts kExpiryTitle{"套餐即将到期", "El plan está a punto de caducar",
                                  "O plano está prestes a expirar", "Paket akan segera berakhir",
                                  "Plan is about to expire"};

constexpr AlertTexts kResolvedBody{
    "这条套餐提醒已不再适用，请查看当前套餐和待生效套餐了解最新状态。",
    "Este aviso del plan ya no es válido. Consulta tus planes actuales y en espera para ver el "
    "estado más reciente.",
    "Este lembrete do plano não se aplica mais. Veja seus planos atuais e na fila para conferir o "
    "status mais recente.",
    "Pengingat paket ini tidak lagi berlaku. Lihat paket saat ini dan paket antrean untuk status "
    "terbaru.",
    "This plan reminder no longer applies. View your current and queued plans for the latest "
    "status."};

// A body with a number: the first text, the number, then the second text.
struct NumberedBody {
  // numbered() adds nothing between the parts, so each half carries its own space, bracket and
  // percent sign. Spanish, for instance, begins its second half with " %" where English has "%".
  AlertTexts before;
  AlertTexts after;
};

constexpr NumberedBody kTrafficBody{
    {"您的套餐剩余流量已不足 5%（约 ", "A tu plan le queda menos del 5 % de tráfico (aprox. ",
     "Seu plano tem menos de 5% de tráfego restante (cerca de ",
     "Sisa kuota paket Anda kurang dari 5% (sekitar ",
     "Your plan has less than 5% traffic remaining (about "},
    {"%），请及时续费或升级套餐，以免服务中断。",
     " %). Renueva o mejora el plan para evitar interrupciones.",
     "%). Renove ou faça upgrade para evitar interrupções.",
     "%). Perpanjang atau tingkatkan paket agar layanan tidak terputus.",
     "%). Renew or upgrade to avoid interruption."}};

constexpr NumberedBody kTrafficQueuedBody{
    {"当前套餐剩余流量不足 5%（约 ", "Al plan actual le queda menos del 5 % de tráfico (aprox. ",
     "O plano atual tem menos de 5% de tráfego restante (cerca de ",
     "Sisa kuota paket saat ini kurang dari 5% (sekitar ",
     "Your current plan has less than 5% traffic remaining (about "},
    {"%）。若当前流量提前用尽，待生效套餐将立即自动启用；否则按预定时间启用。",
     " %). Si el tráfico actual se agota antes, el plan en espera se activará automáticamente de "
     "inmediato; de lo contrario, comenzará a la hora programada.",
     "%). Se o tráfego atual se esgotar antes, o plano na fila será ativado automaticamente de "
     "imediato; caso contrário, começará no horário programado.",
     "%). Jika kuota saat ini habis lebih dulu, paket antrean akan langsung aktif otomatis; jika "
     "tidak, paket akan aktif sesuai jadwal.",
     "%). If the current traffic runs out first, the queued plan will activate automatically "
     "right away; otherwise it will start at its scheduled time."}};

constexpr NumberedBody kExpiryQueuedBody{
    {"当前套餐将在约 ", "Tu plan actual caduca en aproximadamente ",
     "Seu plano atual expira em cerca de ", "Paket saat ini akan berakhir dalam sekitar ",
     "Your current plan expires in about "},
    {" 天后到期。您已有待生效套餐，将按预定时间自动生效，本次到期无需重复续费。",
     " días. Ya tienes un plan en espera que se activará automáticamente a la hora programada. "
     "No es necesario renovar de nuevo por este vencimiento.",
     " dias. Você já tem um plano na fila que será ativado automaticamente no horário "
     "programado. Não é necessário renovar novamente por este vencimento.",
     " hari. Anda sudah memiliki paket antrean yang akan aktif otomatis sesuai jadwal. Tidak "
     "perlu memperpanjang lagi untuk masa berlaku ini.",
     " days. You already have a queued plan, which will activate automatically at its scheduled "
     "start time. No additional renewal is needed for this expiry."}};

// Separate from the NumberedBody tables because the word after the number can change with it. The
// test is on text: "1" gives "1 day" or "1 día", while "0", "2" and "-1" take the plural. Chinese
// and Indonesian have one form.
std::string expiryBody(const std::string& language, const std::string& days) {
  const bool one = days == "1";
  if (language == "zh") return "您的套餐将在约 " + days + " 天后到期，请及时续费以免服务中断。";
  if (language == "es") {
    return "Tu plan caduca en aproximadamente " + days + " " + (one ? "día" : "días") +
           ". Renueva a tiempo para evitar interrupciones.";
  }
  if (language == "pt") {
    return "Seu plano expira em cerca de " + days + " " + (one ? "dia" : "dias") +
           ". Renove a tempo para evitar interrupções.";
  }
  if (language == "id") {
    return "Paket Anda akan berakhir dalam sekitar " + days +
           " hari. Perpanjang tepat waktu agar layanan tidak terputus.";
  }
  return "Your plan expires in about " + days + " " + (one ? "day" : "days") +
         ". Renew in time to avoid interruption.";
}

// With language "en" and number "3.5", kTrafficBody becomes "Your plan has less than 5% traffic
// remaining (about 3.5%). Renew or upgrade to avoid interruption."
std::string numbered(const NumberedBody& body, const std::string& language,
                     const std::string& number) {
  return std::string(body.before.in(language)) + number + body.after.in(language);
}

enum class AlertNumber { percent, days };

// The alert's number from the backend's own bodies (English first), with a decimal comma made a
// point; nothing when neither body carries it.
std::optional<std::string> alertNumber(const MessageInfo& message, AlertNumber which) {
  // The number must follow "about" or "约", which keeps the fixed threshold in "less than 5%
  // traffic remaining (about 3.5%)" from being taken: the capture is 3.5, not 5. Unicode
  // properties let \s match wider spaces such as the no-break space. Both patterns are static, so
  // they are built once and reused.
  static const QRegularExpression kPercent(
      QStringLiteral("(?:about|约)\\s*([0-9]+(?:[.,][0-9]+)?)\\s*%"),
      QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
  // Whole days only, with an optional minus sign: "about 3 days" gives "3", and "about 3.5 days"
  // does not match.
  static const QRegularExpression kDays(
      QStringLiteral("(?:about|约)\\s*(-?[0-9]+)\\s*(?:days?|天)"),
      QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
  const QRegularExpression& pattern = which == AlertNumber::percent ? kPercent : kDays;
  // The first body that matches wins, so the primary text is searched only when the English one
  // has no figure.
  for (const std::string* body : {&message.contentEn, &message.content}) {
    const auto match = pattern.match(QString::fromStdString(*body));
    if (match.hasMatch()) {
      // The same decimal point is used for every language, so "about 4,2%" yields "4.2" in the
      // Spanish text too.
      return match.captured(1).replace(QLatin1Char(','), QLatin1Char('.')).toStdString();
    }
  }
  return std::nullopt;
}

// Only the bytes A to Z change, so multi-byte UTF-8 characters pass through intact and the locale
// plays no part.
std::string lowerAscii(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The built-in text of a queued-plan alert (kinds compared exactly) or, failing that, of a plain
// system alert (kinds trimmed and in lower case).
std::optional<std::string> builtInAlertText(const MessageInfo& message, const std::string& language,
                                            bool title) {
  const std::string& kind = message.kind;
  // A resolved alert quotes no figure, so both its title and its body are available whatever the
  // backend's text says.
  if (kind == "alert:subscription:resolved") {
    return title ? kResolvedTitle.in(language) : kResolvedBody.in(language);
  }
  if (kind == "alert:traffic:queued") {
    if (title) return kTrafficTitle.in(language);
    // Without a figure, control falls through to the plain kinds below. The queued kind equals
    // neither of them, so the result is nothing and the caller uses the backend's text.
    if (auto n = alertNumber(message, AlertNumber::percent)) {
      return numbered(kTrafficQueuedBody, language, *n);
    }
  } else if (kind == "alert:expiry:queued") {
    if (title) return kExpiryTitle.in(language);
    if (auto n = alertNumber(message, AlertNumber::days)) {
      return numbered(kExpiryQueuedBody, language, *n);
    }
  }
  // A kind such as " Alert:Traffic " is accepted from here on. A queued kind in other letter case
  // matches neither this stage nor the exact one above.
  const std::string plain = lowerAscii(trimText(kind));
  if (plain == "alert:traffic") {
    if (title) return kTrafficTitle.in(language);
    if (auto n = alertNumber(message, AlertNumber::percent)) {
      return numbered(kTrafficBody, language, *n);
    }
  } else if (plain == "alert:expiry") {
    if (title) return kExpiryTitle.in(language);
    if (auto n = alertNumber(message, AlertNumber::days)) return expiryBody(language, *n);
  }
  return std::nullopt;
}

// The order of the checks sets the priority. For a traffic alert with both backend texts, an
// English reader gets the backend's English, while a Spanish reader gets the built-in text, or the
// backend's English if no percentage was found.
std::string localized(const MessageInfo& message, std::string_view languageCode, bool title) {
  const std::string language = normalizeAppLanguage(languageCode);
  const std::string& english = title ? message.titleEn : message.contentEn;
  const std::string& primary = title ? message.title : message.content;
  const bool englishBlank = trimText(english).empty();
  // This must precede the built-in lookup, or the fixed English wording would replace what the
  // backend wrote. A blank English text goes on to the lookup.
  if (language == "en" && !englishBlank) return english;
  if (auto builtIn = builtInAlertText(message, language, title)) return *builtIn;
  // Trimming serves only the blank test; the text itself is returned untrimmed. If both texts are
  // blank, the result is blank as well.
  if (language == "zh") return trimText(primary).empty() ? english : primary;
  return englishBlank ? primary : english;
}

}  // namespace

MessageInfo MessageInfo::copyWith(bool newRead) const {
  MessageInfo copy = *this;
  copy.read = newRead;
  return copy;
}

std::string MessageInfo::localizedTitle(std::string_view languageCode) const {
  return localized(*this, languageCode, true);
}

std::string MessageInfo::localizedContent(std::string_view languageCode) const {
  return localized(*this, languageCode, false);
}

// One shared instance, built on first use, so the reference stays valid for callers that keep it.
const PortalContent& PortalContent::empty() {
  static const PortalContent kEmpty;
  return kEmpty;
}

PortalContent PortalContent::fromJson(const Json& value) {
  if (!value.is_object()) return empty();
  const auto found = value.find("announcement");
  if (found == value.end() || found->is_null()) return empty();
  return PortalContent{trimText(jsonTextForm(*found))};
}

std::string QueuedSubscriptionNoticePreferences::identity(const std::optional<UserInfo>& user) {
  if (!user) return "";
  const SubscriptionAccessState alert = user->subscriptionAlertState();
  // A plan name of only spaces counts as no queued plan, and the empty result tells the caller
  // there is no notice to identify.
  if (trimText(alert.queuedPlanName).empty()) return "";
  // A JSON array keeps the borders between fields: "ab" and "c" give other input than "a" and
  // "bc", which plain joining would not. Changing the order or set of fields changes the digest,
  // so notices dismissed earlier would no longer be recognised.
  const Json parts =
      Json::array({user->id, user->email, alert.queuedPlanName, alert.queuedPlanStartAt,
                   user->queuedPlanNames, user->queuedPlanOrderNumbers});
  // The replace handler writes invalid UTF-8 as the replacement character, where the default
  // handler would throw. The compact output format is part of the hashed input too.
  return crypto::sha256Hex(parts.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace halvyn
