/*
 * Puts a time limit on HTTP exchanges and aborts those that exceed it. Both entry points make sure
 * the request carries an abort trigger, run a holding coroutine under withTimeout, and fire the
 * trigger on TimeoutError before rethrowing.
 */
#include "services/runtime/limited_request.h"

#include "base/async/with_timeout.h"

namespace halvyn {

namespace {

// Taking the client by value puts a reference in this coroutine's frame, which can outlast the
// wait in sendWithin.
QCoro::Task<HttpResponse> sendHolding(std::shared_ptr<HttpClient> client, HttpRequest request) {
  co_return co_await client->send(std::move(request));
}

QCoro::Task<std::shared_ptr<HttpStream>> openHolding(std::shared_ptr<HttpClient> client,
                                                     HttpRequest request) {
  std::unique_ptr<HttpStream> stream = co_await client->open(std::move(request));
  co_return std::shared_ptr<HttpStream>(std::move(stream));
}

}  // namespace

QCoro::Task<HttpResponse> sendWithin(std::shared_ptr<HttpClient> client, HttpRequest request,
                                     Millis limit, TimerService* timers) {
  // A trigger the caller supplied is reused, so the caller can still abort; the local copy is
  // needed because the request is moved away.
  auto abort = request.abort ? request.abort : std::make_shared<AbortTrigger>();
  request.abort = abort;
  try {
    co_return co_await withTimeout(sendHolding(client, std::move(request)), limit, timers);
  } catch (const TimeoutError&) {
    abort->fire();
    throw;
  }
}

QCoro::Task<std::shared_ptr<HttpStream>> openWithin(std::shared_ptr<HttpClient> client,
                                                    HttpRequest request, Millis limit,
                                                    TimerService* timers) {
  auto abort = request.abort ? request.abort : std::make_shared<AbortTrigger>();
  request.abort = abort;
  try {
    co_return co_await withTimeout(openHolding(client, std::move(request)), limit, timers);
  } catch (const TimeoutError&) {
    abort->fire();
    throw;
  }
}

}  // namespace halvyn
