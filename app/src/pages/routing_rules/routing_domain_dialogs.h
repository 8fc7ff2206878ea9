#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>
#include <optional>
#include <string>

#include "models/routing_action.h"

namespace halvyn {

// The first step of adding a website: "Always Proxy Websites" or "Always Direct Websites" with
// one field (key "routing-domain-input"). Continue gives the text as typed; Cancel, Escape or a
// click beside the dialog give none.
QCoro::Task<std::optional<std::string>> askRoutingDomainDialog(QPointer<QWidget> anchor,
                                                               std::string languageCode,
                                                               RoutingAction action);

// The second step: "Confirm domain" with the normalised domain in an editable field (key
// "routing-confirmed-domain"). Save gives the field's text trimmed.
QCoro::Task<std::optional<std::string>> confirmRoutingDomainDialog(QPointer<QWidget> anchor,
                                                                   std::string languageCode,
                                                                   std::string domain);

}  // namespace halvyn
