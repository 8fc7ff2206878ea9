#pragma once

#include <QCoro/QCoroTask>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/async/clock.h"

namespace halvyn {

// Public connectivity-check pages on plain HTTP that answer 204 with an empty body: two hosts of
// one provider and one of another, tried in this order by the check of a fresh connection.
inline const std::vector<std::string>& defaultConnectionProbeUrls() {
  static const std::vector<std::string> urls = {"http://www.gstatic.com/generate_204",
                                                "http://connectivitycheck.gstatic.com/generate_204",
                                                "http://cp.cloudflare.com/generate_204"};
  return urls;
}

// The HTTP check of a fresh connection: a GET of each target in turn (redirects not followed),
// each with the whole budget, straight or through the HTTP proxy 127.0.0.1:`mixedPort`. The first
// status from 200 to 399 succeeds; otherwise it fails with the last target's failure ("HALVYN
// TUN HTTP probe returned <status>" for another status), or "HALVYN TUN HTTP probe has no
// targets" when nothing was tried. A port outside 1 to 65535 fails as an invalid argument.
QCoro::Task<void> probeConnectionHttp(TimerService* timers, std::vector<std::string> targets,
                                      Millis budget, std::optional<std::int64_t> mixedPort);

// The targets of a health check of `url`: the address itself, then the default check page and
// the second and third connection probe pages, each once. Throws DiagnosticUrlFormatError.
std::vector<std::string> healthProbeTargets(const std::string& url,
                                            const std::vector<std::string>& probeUrls);

// The health check: each target in turn until one answers with any HTTP status (the target was
// reached); fails with "HTTP probes failed: " and "<host>: <reason>" per target joined by " | ".
QCoro::Task<void> checkHttpReachable(TimerService* timers, std::vector<std::string> targets,
                                     Millis limit, std::optional<std::int64_t> mixedPort);

}  // namespace halvyn
