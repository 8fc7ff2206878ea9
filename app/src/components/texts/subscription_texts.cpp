/*
 * Turns a subscription's access state into the titles, details, notices and button labels of the
 * UI. The access kind picks a catalogue text through t(), while sentences about a queued plan are
 * put together from the kQueued row of the language. subscriptionAccessMessage joins title and
 * detail, and the detail in turn joins the current reason with queuedSubscriptionNotice. The
 * helpers at the end format dates and traffic amounts for these sentences. Missing values mostly
 * give empty strings, which joinNonEmpty drops so that no stray blanks remain.
 */
#include "components/texts/subscription_texts.h"

#include <QDateTime>
#include <QString>
#include <cstdio>

#include "components/texts/date_texts.h"
#include "l10n/translations.h"
#include "models/iso_date_time.h"

namespace halvyn {

namespace {

constexpr std::int64_t kMiB = 1LL << 20;
constexpr std::int64_t kGiB = 1LL << 30;

// The values index kQueued directly, so their order must match its rows: en is 0 and zh is 4. A
// new language needs both an entry here and a row at the same position.
enum Lang { en, es, pt, id, zh };

// A code outside the four tested here falls back to English, so the result is a valid kQueued
// index.
Lang langOf(std::string_view language) {
  const std::string code = normalizeAppLanguage(language);
  if (code == "zh") return zh;
  if (code == "es") return es;
  if (code == "pt") return pt;
  if (code == "id") return id;
  return en;
}

// Pieces of one notice, joined without separators: opening, plan name, then either timedBefore,
// time and timedAfter, or untimed alone. The quotation mark opened in opening is closed by
// timedBefore or untimed, so both must carry it.
struct QueuedTexts {
  const char* actionLabel;
  const char* closeLabel;
  const char* opening;
  const char* timedBefore;  // closing mark and the words before the time
  const char* timedAfter;
  const char* untimed;  // closing mark and the untimed ending
  const char* trafficSentence;
  const char* renewalSentence;
};

const QueuedTexts kQueued[] = {
    {"View queued plans", "Close notice", "Queued plan \"", "\" will activate automatically at ",
     ".", "\" will activate automatically at its scheduled start time.",
     "If the current traffic runs out first, the queued plan will activate automatically right "
     "away.",
     "No additional renewal is needed for this expiry."},
    {"Ver planes en espera", "Cerrar aviso", "El plan en espera «",
     "» se activará automáticamente el ", ".",
     "» se activará automáticamente a la hora programada.",
     "Si el tráfico actual se agota antes, el plan en espera se activará automáticamente de "
     "inmediato.",
     "No es necesario renovar de nuevo por este vencimiento."},
    {"Ver planos na fila", "Fechar aviso", "O plano na fila «",
     "» será ativado automaticamente em ", ".",
     "» será ativado automaticamente no horário programado.",
     "Se o tráfego atual se esgotar antes, o plano na fila será ativado automaticamente de "
     "imediato.",
     "Não é necessário renovar novamente por este vencimento."},
    {"Lihat paket antrean", "Tutup pemberitahuan", "Paket antrean \"",
     "\" akan aktif otomatis pada ", ".", "\" akan aktif otomatis sesuai jadwal.",
     "Jika kuota saat ini habis lebih dulu, paket antrean akan langsung aktif otomatis.",
     "Tidak perlu memperpanjang lagi untuk masa berlaku ini."},
    {"查看待生效套餐", "关闭提示", "待生效套餐「", "」将于 ", " 自动生效。",
     "」将按预定时间自动生效。", "若当前流量提前用尽，待生效套餐将立即自动启用。",
     "本次到期无需重复续费。"},
};

std::string joinNonEmpty(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

// The reason without regard to a queued plan. It is empty when the numbers can't support a
// sentence: a total of zero or less, or an expiry without a usable date.
std::string currentDetail(std::string_view language, const SubscriptionAccessState& access) {
  switch (access.kind) {
    case SubscriptionAccessKind::quotaExceeded:
      if (access.totalBytes <= 0) return {};
      // Only the total carries a unit. With 1.5 GiB used of 2 GiB, "used" is "1.5" and "total" is
      // "2 GiB", which works because both helpers choose the unit from the total.
      return t(language, "Used traffic detail",
               {{"used", _subscriptionTrafficAmount(access.usedBytes, access.totalBytes)},
                {"total", _subscriptionTrafficSize(access.totalBytes)}});
    case SubscriptionAccessKind::expired: {
      const std::string date = _subscriptionDate(access.endAt);
      if (date.empty()) return {};
      return t(language, "Plan expired detail", {{"date", date}});
    }
    case SubscriptionAccessKind::inactive:
      return t(language, "Purchase a plan to use proxy service");
    default:
      return {};
  }
}

// The kinds whose detail mentions the queued plan. A server block isn't among them, so a waiting
// plan adds nothing to its detail.
bool queuedDetailKind(SubscriptionAccessKind kind) {
  return kind == SubscriptionAccessKind::quotaExceeded || kind == SubscriptionAccessKind::expired ||
         kind == SubscriptionAccessKind::inactive;
}

std::string twoDigits(int value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%02d", value);
  return buffer;
}

}  // namespace

std::string subscriptionAccessTitle(std::string_view language,
                                    const SubscriptionAccessState& access) {
  switch (access.kind) {
    case SubscriptionAccessKind::quotaExceeded:
      return t(language, "Traffic quota exhausted title");
    case SubscriptionAccessKind::expired:
      return t(language, "Plan expired title");
    case SubscriptionAccessKind::inactive:
      return t(language, "No active plan title");
    case SubscriptionAccessKind::serverBlocked:
      // The server's own message goes out untranslated and takes precedence over the catalogue
      // title.
      if (!access.accessMessage.empty()) return access.accessMessage;
      return t(language, "Subscription access blocked title");
    default:
      return {};
  }
}

std::string subscriptionAccessDetail(std::string_view language,
                                     const SubscriptionAccessState& access) {
  // With a queued plan, the inactive kind loses its advice to purchase one and shows the notice
  // alone. The other two kinds keep their reason in front of the notice. An exhausted quota
  // selects the sentence about traffic running out, the rest the one about renewal.
  if (access.hasQueuedPlan() && queuedDetailKind(access.kind)) {
    const bool inactive = access.kind == SubscriptionAccessKind::inactive;
    return joinNonEmpty(
        {inactive ? std::string() : currentDetail(language, access),
         queuedSubscriptionNotice(language, access,
                                  access.kind == SubscriptionAccessKind::quotaExceeded)});
  }
  return currentDetail(language, access);
}

std::string subscriptionAccessMessage(std::string_view language,
                                      const SubscriptionAccessState& access) {
  return joinNonEmpty(
      {subscriptionAccessTitle(language, access),
       access.hasQueuedPlan() ? subscriptionAccessDetail(language, access) : std::string()});
}

std::string subscriptionActionLabel(std::string_view language,
                                    const SubscriptionAccessState& access) {
  if (!access.hasQueuedPlan()) return t(language, "Purchase a plan now");
  return kQueued[langOf(language)].actionLabel;
}

// For a plan "Pro" with a readable start, English gives: Queued plan "Pro" will activate
// automatically at 2024-05-01 08:00. The traffic or renewal sentence follows after a blank.
std::string queuedSubscriptionNotice(std::string_view language,
                                     const SubscriptionAccessState& access, bool trafficWarning) {
  if (!access.hasQueuedPlan()) return {};
  const QueuedTexts& texts = kQueued[langOf(language)];
  const std::string start = trimmedText(access.queuedPlanStartAt);
  // Only a blank start leads to the untimed wording. A start that can't be parsed is still shown,
  // since _formatDateTime hands back such text as it came.
  const std::string time = start.empty() ? std::string() : _formatDateTime(start);
  std::string first = texts.opening + access.queuedPlanName;
  if (!time.empty()) {
    first += texts.timedBefore + time + texts.timedAfter;
  } else {
    first += texts.untimed;
  }
  return first + " " + (trafficWarning ? texts.trafficSentence : texts.renewalSentence);
}

std::string subscriptionNoNodesMessage(std::string_view language,
                                       const SubscriptionAccessState& access) {
  if (!access.hasQueuedPlan()) return t(language, "Purchase a plan to restore nodes");
  return queuedSubscriptionNotice(language, access,
                                  access.kind == SubscriptionAccessKind::quotaExceeded);
}

// Here the caller decides between the traffic and the renewal sentence, whatever the user's access
// kind is. Without a user only the translated text is returned.
std::string subscriptionPlanWarning(std::string_view language, const UserInfo* user,
                                    std::string_view text, bool trafficWarning) {
  std::string out = t(language, text);
  if (user) {
    const SubscriptionAccessState state = user->subscriptionAlertState();
    if (state.hasQueuedPlan())
      out += " " + queuedSubscriptionNotice(language, state, trafficWarning);
  }
  return out;
}

std::string closeQueuedSubscriptionNoticeLabel(std::string_view language) {
  return kQueued[langOf(language)].closeLabel;
}

std::string _formatDateTime(std::string_view text) {
  std::string candidate(text);
  // Only the first blank is replaced, so "2024-05-01 08:00" parses like its "T" form. The change
  // is made on a copy, because the fallback below returns the caller's text untouched.
  if (const auto space = candidate.find(' '); space != std::string::npos) candidate[space] = 'T';
  const auto moment = parseMomentMs(candidate);
  if (!moment) return std::string(text);
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(*moment, Qt::LocalTime);
  return local.toString(QStringLiteral("yyyy-MM-dd HH:mm")).toStdString();
}

// Without both a time and a zone the written date stands. With them the date may shift:
// 2024-05-01T02:00+08:00 is 18:00 UTC on the day before, so the result is 2024-04-30.
std::string _subscriptionDate(std::string_view text) {
  const std::string trimmed = trimmedText(text);
  if (trimmed.empty()) return {};
  if (const auto parsed = parseIsoDateTime(trimmed)) {
    CivilDate date{parsed->year, parsed->month, parsed->day};
    if (parsed->hasTime && parsed->hasZone) {
      // A zoned time is read in UTC.
      const std::int64_t seconds = daysFromCivil(date) * 86400 + parsed->hour * 3600 +
                                   parsed->minute * 60 + parsed->second -
                                   parsed->offsetMinutes * 60;
      // Rounds down for times before 1970, where plain division would round towards zero. For -1
      // second this gives day -1 rather than 0, and -86400 also gives -1.
      const std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds - 1) / 86400) - 1;
      date = civilFromDays(days);
    }
    return std::to_string(date.year) + "-" + twoDigits(date.month) + "-" + twoDigits(date.day);
  }
  // Counted in QString characters rather than UTF-8 bytes, so the cut can't fall inside the byte
  // sequence of a non-ASCII character.
  const QString chars = QString::fromStdString(trimmed);
  if (chars.size() < 10) return {};
  return chars.left(10).toStdString();
}

std::string _trimSubscriptionNumber(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  std::string text = buffer;
  // The dot ends the stripping of zeros: "100.00" shrinks to "100." and then to "100", keeping the
  // zeros of the whole part.
  if (const auto dot = text.find('.'); dot != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  return text;
}

// Each unit starts exactly at its threshold: 1048575 gives "1048575 B" and 1048576 gives "1 MiB".
// Zero and negative counts give "0 B".
std::string _subscriptionTrafficSize(std::int64_t bytes) {
  if (bytes < 1) return "0 B";
  if (bytes >= kGiB) return _trimSubscriptionNumber(static_cast<double>(bytes) / kGiB) + " GiB";
  if (bytes < kMiB) return std::to_string(bytes) + " B";
  return _trimSubscriptionNumber(static_cast<double>(bytes) / kMiB) + " MiB";
}

// The thresholds are applied to the total, not to the used amount, and must stay equal to those in
// _subscriptionTrafficSize. With 512 MiB used of 2 GiB this gives "0.5", to stand beside "2 GiB".
std::string _subscriptionTrafficAmount(std::int64_t used, std::int64_t total) {
  if (total >= kGiB) return _trimSubscriptionNumber(static_cast<double>(used) / kGiB);
  if (total < kMiB) return std::to_string(used);
  return _trimSubscriptionNumber(static_cast<double>(used) / kMiB);
}

}  // namespace halvyn
