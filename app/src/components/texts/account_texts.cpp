/*
 * Turns account and referral values into short display texts. The functions keep no state, and
 * missing or unreadable input gives a dash, the raw text or a translated notice instead of an
 * error. Trimming goes through QString, so white space beyond ASCII counts as blank too, and the
 * time texts share the parser of the share link editor.
 */
#include "components/texts/account_texts.h"

#include <QString>
#include <QUrl>
#include <QUrlQuery>
#include <cmath>
#include <cstdio>

#include "components/texts/share_link_editor.h"
#include "l10n/translations.h"

namespace halvyn {

namespace {

QString accountQText(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

std::string formatAccountMoney(std::string_view currency, double amount) {
  // Trimmed and upper-cased before the comparison, so " rmb" also gets the ¥ sign.
  const std::string code = accountQText(currency).trimmed().toUpper().toStdString();
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", amount);
  if (code == "CNY" || code == "RMB") return std::string("¥ ") + buffer;
  if (code.empty()) return buffer;
  return code + " " + buffer;
}

std::string _deviceSessionTime(std::string_view text) {
  if (accountQText(text).trimmed().isEmpty()) return "--";
  const auto moment = _shareEditorParseDateTime(text);
  if (!moment) return std::string(text);
  return std::to_string(moment->date().year()) + "-" +
         moment->toString(QStringLiteral("MM-dd HH:mm")).toStdString();
}

std::string _compactMessageTime(std::string_view text) {
  const auto moment = _shareEditorParseDateTime(text);
  if (!moment) return std::string(text);
  return moment->toString(QStringLiteral("MM-dd HH:mm")).toStdString();
}

std::string _registeredDaysText(std::string_view language, std::string_view registeredAt,
                                std::int64_t nowMs) {
  const auto moment = _shareEditorParseDateTime(registeredAt);
  if (!moment) return t(language, "Registration date unavailable");
  const std::int64_t days =
      std::max<std::int64_t>((nowMs - moment->toMSecsSinceEpoch()) / 86'400'000, 0);
  return t(language, "Registered {days} days", {{"days", days}});
}

bool _hasInviteData(const InviteInfo* invite) {
  if (!invite) return false;
  // The plain totals count only when they are not zero, while settledReferrals counts as soon as
  // it is present, even as 0.
  return !accountQText(invite->inviteCode).trimmed().isEmpty() ||
         !accountQText(invite->inviteUrl).trimmed().isEmpty() || invite->totalReferrals != 0 ||
         invite->totalRewards != 0 || invite->settledReferrals || invite->unsettledReferrals ||
         invite->rewardRatePercent || invite->recent;
}

std::string _inviteCode(const InviteInfo* invite) {
  if (!invite) return "--";
  // The code field wins, then the link's query, then the query inside its fragment.
  const QString code = accountQText(invite->inviteCode).trimmed();
  if (!code.isEmpty()) return code.toStdString();
  const QString text = accountQText(invite->inviteUrl).trimmed();
  const QUrl url(text);
  if (url.isValid()) {
    const QString fromQuery = QUrlQuery(url).queryItemValue(QStringLiteral("invite")).trimmed();
    if (!fromQuery.isEmpty()) return fromQuery.toStdString();
    // A route in the fragment with its own query ("#/register?invite=XYZ").
    const QString fragment = url.fragment();
    const qsizetype mark = fragment.indexOf(QLatin1Char('?'));
    // QUrl leaves such a query in the fragment. In "/register?invite=XYZ" the mark is at 9 and the
    // text from 10 on is parsed; a mark at the very end has nothing behind it.
    if (mark >= 0 && mark < fragment.size() - 1) {
      const QString value =
          QUrlQuery(fragment.mid(mark + 1)).queryItemValue(QStringLiteral("invite")).trimmed();
      if (!value.isEmpty()) return value.toStdString();
    }
  }
  return "--";
}

std::optional<std::int64_t> _pendingReferrals(const InviteInfo& invite) {
  // A reported figure wins over a derived one. 10 referrals with 7 settled give 3, more settled
  // than total gives 0, and an empty result means unknown, not zero.
  if (invite.unsettledReferrals) return invite.unsettledReferrals;
  if (invite.settledReferrals) {
    return std::max<std::int64_t>(invite.totalReferrals - *invite.settledReferrals, 0);
  }
  return std::nullopt;
}

std::string _percentText(std::optional<double> rate) {
  if (!rate) return "--";
  char buffer[64];
  // The tolerance absorbs rounding noise of doubles: 15.0000000001 reads "15%", while 12.34 reads
  // "12.3%".
  if (std::abs(*rate - std::round(*rate)) < 1e-9) {
    std::snprintf(buffer, sizeof buffer, "%.0f%%", *rate);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.1f%%", *rate);
  }
  return buffer;
}

std::string _rewardSummary(std::string_view language, const InviteInfo& invite) {
  if (invite.rewardTotals.empty()) {
    return formatAccountMoney(accountQText(invite.currency).trimmed().toStdString(),
                              invite.totalRewards);
  }
  std::string out;
  // Amounts stay apart by entry, since different currencies cannot be added up. An entry without a
  // currency shows only the notice and none of its amounts.
  for (const auto& total : invite.rewardTotals) {
    if (!out.empty()) out += " · ";
    const std::string currency = accountQText(total.currency).trimmed().toStdString();
    if (currency.empty()) {
      out += t(language, "Currency under review");
    } else {
      out += t(language, "Settled") + " " + formatAccountMoney(currency, total.settled) + " / " +
             t(language, "Awaiting settlement") + " " + formatAccountMoney(currency, total.pending);
    }
  }
  return out;
}

bool accountDeletionCanSubmit(std::string_view confirmation, std::string_view password) {
  return !password.empty() && accountQText(confirmation).trimmed() == QLatin1String("DELETE");
}

}  // namespace halvyn
