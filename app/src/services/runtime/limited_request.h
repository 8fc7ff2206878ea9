#pragma once

#include <QCoro/QCoroTask>
#include <memory>

#include "base/async/clock.h"
#include "services/http/http_client.h"

namespace halvyn {

// Sends `request` on `client` and waits at most `limit` for the whole answer. When the time runs
// out the exchange is aborted and a TimeoutError thrown; the client is kept alive until the
// aborted exchange has let go of it.
QCoro::Task<HttpResponse> sendWithin(std::shared_ptr<HttpClient> client, HttpRequest request,
                                     Millis limit, TimerService* timers);

// The same for a streamed answer: at most `limit` for its head.
QCoro::Task<std::shared_ptr<HttpStream>> openWithin(std::shared_ptr<HttpClient> client,
                                                    HttpRequest request, Millis limit,
                                                    TimerService* timers);

}  // namespace halvyn
