#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "models/routing_action.h"

namespace halvyn {

// What the dialog's confirming button does with the field's text before the dialog closes. No
// answer lets it close with the text; a message (already in the dialog's language) keeps it open
// with the text as it is and shows the message under the field until the text is edited. While
// the check runs the confirming button is off; Cancel still closes the dialog.
using RoutingDomainCheck = std::function<QCoro::Task<std::optional<std::string>>(std::string)>;

// The first step of adding a website: "Always Proxy Websites" or "Always Direct Websites" with
// one field (key "routing-domain-input", its message "routing-domain-input-error"). Continue
// gives the text as typed once `check` let it through (at once without a check); Cancel, Escape
// or a click beside the dialog give none.
QCoro::Task<std::optional<std::string>> askRoutingDomainDialog(QPointer<QWidget> anchor,
                                                               std::string languageCode,
                                                               RoutingAction action,
                                                               RoutingDomainCheck check = {});

// The second step: "Confirm domain" with the normalised domain in an editable field (key
// "routing-confirmed-domain", its message "routing-confirmed-domain-error"). Save gives the
// field's text trimmed once `check` let it through.
QCoro::Task<std::optional<std::string>> confirmRoutingDomainDialog(QPointer<QWidget> anchor,
                                                                   std::string languageCode,
                                                                   std::string domain,
                                                                   RoutingDomainCheck check = {});

}  // namespace halvyn
