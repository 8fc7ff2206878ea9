/*
 * Imports a subscription or a pasted configuration and keeps the result in a state that can be
 * stored as JSON and read back. A subscription is downloaded first, with each wait raced against a
 * time limit and an abort; a configuration is used as typed. Both texts then go through the same
 * parsing, filtering and de-duplication. The abort has one owner, the shared download state, where
 * the first reason recorded decides what the user is told.
 */
#include "services/own_nodes/own_node_import.h"

#include <QSslConfiguration>
#include <QString>
#include <exception>
#include <utility>

#include "base/async/shared.h"
#include "base/async/with_timeout.h"
#include "base/codec/utf8.h"
#include "models/iso_date_time.h"
#include "models/json_readers.h"
#include "services/http/http_client.h"
#include "services/own_nodes/own_node_builder.h"
#include "services/own_nodes/own_node_content.h"
#include "services/runtime/config/core_config_proxies.h"

namespace halvyn {

namespace {

constexpr std::string_view kSubscriptionTimedOut = "Subscription download timed out";

bool isHttpUrl(const QUrl& url) {
  return url.isValid() &&
         (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"));
}

// A scheme is required because a text such as "name/list" is a valid relative URL to Qt and would
// otherwise pass.
std::optional<QUrl> parsedUrl(const std::string& text) {
  const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
  if (!url.isValid() || url.scheme().isEmpty()) return std::nullopt;
  return url;
}

// The name a subscription takes when the user gave none: its address without the user
// information, the query and the fragment, where providers put the access token.
std::string subscriptionNameOf(const std::string& source) {
  // A source that does not parse as a URL has no parts to remove and is returned whole.
  const auto url = parsedUrl(source);
  if (!url) return source;
  return url->adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment)
      .toString()
      .toStdString();
}

// Writes local time without a zone. readTime takes a text without a zone as local time again, so
// the two belong together.
std::string localTimeText(const QDateTime& time) {
  return time.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")).toStdString();
}

std::optional<QDateTime> readTime(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto parsed = parseIsoDateTime(trimText(value.get_ref<const std::string&>()));
  if (!parsed) return std::nullopt;
  const QDate date(parsed->year, parsed->month, parsed->day);
  // Qt times hold milliseconds, so the rest is cut off: 123456 microseconds become 123.
  const QTime time(parsed->hour, parsed->minute, parsed->second,
                   static_cast<int>(parsed->microsecond / 1000));
  // A well-formed text can still name a day or an hour that does not exist, such as 30 February;
  // it then counts as no time.
  if (!date.isValid() || !time.isValid()) return std::nullopt;
  if (!parsed->hasZone) return QDateTime(date, time, Qt::LocalTime);
  // Qt wants the offset in seconds: 120 minutes become 7200. The result is turned into local time
  // like the other branch.
  return QDateTime(date, time, Qt::OffsetFromUTC, parsed->offsetMinutes * 60).toLocalTime();
}

// What one download shares with its timer, its cancellation hook and its races. Whichever of
// the time limit, the cancellation and the final clean-up comes first records the reason and
// fires the abort; the finished flag keeps the others from acting after the end.
struct DownloadState {
  std::shared_ptr<HttpClient> client;
  std::shared_ptr<AbortTrigger> abort = std::make_shared<AbortTrigger>();
  std::exception_ptr reason;
  bool finished = false;
  std::shared_ptr<HttpStream> stream;

  void abortWith(std::exception_ptr why) {
    // A second caller changes nothing, so the reason of the first one stays.
    if (finished || abort->fired()) return;
    // The reason is stored before the abort fires, because the subscribers in raced read it to
    // choose their error.
    reason = std::move(why);
    abort->fire();
    client->close();
  }
};

// Races one wait of the download against its abort and the wait limit. The wait itself runs on
// with everything it needs owned by shared pointers.
template <typename T>
QCoro::Task<T> raced(QCoro::Task<T> task, std::shared_ptr<DownloadState> state, Millis limit,
                     TimerService* timers) {
  // Three sides can settle this one result: the task, the abort and the timer. The waiting caller
  // goes on with whatever it was settled with, while the task may still be running.
  Shared<T> result;
  completeShared(std::move(task), result);
  // The hook holds the state weakly. The state owns the abort trigger, so a strong pointer inside
  // the trigger's own subscriber could keep both alive in a circle.
  std::weak_ptr<DownloadState> weak = state;
  auto subscription = state->abort->subscribe([result, weak]() mutable {
    const auto s = weak.lock();
    result.setError(s && s->reason ? s->reason : std::make_exception_ptr(HttpAbortedError()));
  });
  std::unique_ptr<Timer> timer;
  if (!result.isDone()) {
    // The limit covers this single wait, and the next call of raced starts a fresh timer.
    timer = timers->start(limit, [result]() mutable {
      result.setError(std::make_exception_ptr(TimeoutError("Request timed out")));
    });
  }
  co_return co_await result;
}

QCoro::Task<std::shared_ptr<HttpStream>> openStream(std::shared_ptr<HttpClient> client,
                                                    HttpRequest request) {
  auto opening = client->open(std::move(request));
  auto stream = co_await opening;
  // Shared ownership lets a read that lost its race keep the stream alive until it ends.
  co_return std::shared_ptr<HttpStream>(std::move(stream));
}

QCoro::Task<std::optional<std::string>> nextPiece(std::shared_ptr<HttpStream> stream) {
  co_return co_await stream->next();
}

std::string textOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

bool isCancelled(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const OwnNodeImportCancelledException&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::string_view nameOf(OwnNodeImportSourceType type) {
  return type == OwnNodeImportSourceType::subscription ? "subscription" : "configuration";
}

std::optional<OwnNodeImportSourceType> ownNodeImportSourceTypeNamed(std::string_view name) {
  if (name == "subscription") return OwnNodeImportSourceType::subscription;
  if (name == "configuration") return OwnNodeImportSourceType::configuration;
  return std::nullopt;
}

// Only a subscription has an address to load again, and its scheme is checked here as it is in
// _download.
bool OwnNodeImportState::canRefresh() const {
  if (sourceType != OwnNodeImportSourceType::subscription) return false;
  const auto url = parsedUrl(source);
  return url && isHttpUrl(*url);
}

Json OwnNodeImportState::toJson() const {
  Json json = Json::object();
  json["source_type"] = std::string(nameOf(sourceType));
  json["source"] = source;
  json["name"] = name;
  json["updated_at"] = updatedAt ? localTimeText(*updatedAt) : std::string();
  Json list = Json::array();
  for (const auto& node : nodes) list.push_back(node.toJson());
  json["nodes"] = std::move(list);
  return json;
}

// Needs a known type, a source and at least one readable node, else there is no state. Single
// unreadable nodes are dropped, and an unreadable time only leaves updatedAt empty.
std::optional<OwnNodeImportState> OwnNodeImportState::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto text = [&value](const char* key) {
    const auto found = value.find(key);
    return found == value.end() || found->is_null() ? std::string()
                                                    : trimText(jsonTextForm(*found));
  };
  const auto type = ownNodeImportSourceTypeNamed(text("source_type"));
  OwnNodeImportState state;
  state.source = text("source");
  if (!type || state.source.empty()) return std::nullopt;
  state.sourceType = *type;
  if (const auto nodes = value.find("nodes"); nodes != value.end() && nodes->is_array()) {
    for (const auto& item : *nodes) {
      if (auto node = ManifestNode::fromJson(item)) state.nodes.push_back(std::move(*node));
    }
  }
  if (state.nodes.empty()) return std::nullopt;
  state.name = text("name");
  // Imports stored before named an unnamed subscription by its whole address.
  if (state.sourceType == OwnNodeImportSourceType::subscription && state.name == state.source) {
    state.name = subscriptionNameOf(state.source);
  }
  if (const auto at = value.find("updated_at"); at != value.end()) state.updatedAt = readTime(*at);
  return state;
}

HttpRequest subscriptionRequest(const QUrl& url, const OwnNodeImporterOptions& options) {
  HttpRequest request;
  request.url = url;
  request.maxBodyBytes = static_cast<std::int64_t>(options.maxBodyBytes);
  request.readBufferBytes = static_cast<std::int64_t>(options.readBufferBytes);
  // The guard runs before a redirect is followed and needs a resolver; the system one stands in
  // when the options carry none, since this function can also be called without an importer.
  request.beforeRedirect =
      localNetworkRedirectGuard(options.resolveHost ? options.resolveHost : systemHostResolver());
  return request;
}

std::shared_ptr<HttpClient> makeSubscriptionHttpClient(TimerService* timers) {
  HttpClientOptions options;
  options.timers = timers;
  options.tls = QSslConfiguration::defaultConfiguration();
  return std::make_shared<HttpClient>(std::move(options));
}

OwnNodeImporter::OwnNodeImporter(OwnNodeImporterOptions options) : _options(std::move(options)) {
  if (!_options.makeClient) {
    // The lambda copies the timer pointer instead of capturing the importer, so it does not depend
    // on the importer's address or lifetime. The timer service itself has to outlive it.
    TimerService* timers = _options.timers;
    _options.makeClient = [timers] { return makeSubscriptionHttpClient(timers); };
  }
  if (!_options.resolveHost) _options.resolveHost = systemHostResolver();
}

// Runs as load, parse, filter, de-duplicate. An import either gives at least one usable node or
// throws; no partial state leaves the function.
QCoro::Task<OwnNodeImportState> OwnNodeImporter::importRequest(
    OwnNodeImportRequest request, OwnNodeImportCancellation cancellation) {
  cancellation._throwIfCancelled();
  const std::string source = trimText(request.source);
  if (source.empty()) throw OwnNodeImportException("Import source is empty");

  std::string text;
  if (request.sourceType == OwnNodeImportSourceType::subscription) {
    auto downloading = _download(parsedUrl(source), cancellation);
    text = co_await downloading;
  } else {
    text = source;
  }
  // Checked again because the cancellation may have come during the download.
  cancellation._throwIfCancelled();

  std::vector<ManifestNode> kept;
  for (auto& node : _parseContent(text, request.name)) {
    if (ownNodeIsUsable(node)) {
      kept.push_back(std::move(node));
    } else if (const auto issues = _protocolRuntimeIssues(node); !issues.empty()) {
      // Only the first issue is logged for a node that is left out.
      logSkippedOwnNode(issues.front());
    }
  }
  if (kept.empty()) throw OwnNodeImportException("No supported nodes were found");

  OwnNodeImportState state;
  state.sourceType = request.sourceType;
  state.source = source;
  state.name = trimText(request.name);
  if (state.name.empty()) {
    state.name = request.sourceType == OwnNodeImportSourceType::subscription
                     ? subscriptionNameOf(source)
                     : std::string(kUnnamedConfigurationImport);
  }
  state.updatedAt = QDateTime::fromMSecsSinceEpoch(_options.timers->nowMs()).toLocalTime();
  // De-duplication comes after the filter, so a node that was left out cannot claim a name and
  // push a kept one to " (2)".
  state.nodes = _deduplicateNodes(std::move(kept));
  co_return state;
}

// Collects the whole body in memory. Errors are caught first and translated only after the
// exchange has been closed, so success and failure share one clean-up.
QCoro::Task<std::string> OwnNodeImporter::_download(std::optional<QUrl> url,
                                                    OwnNodeImportCancellation cancellation) {
  if (!url || !isHttpUrl(*url)) {
    throw OwnNodeImportException("Subscription URL must use HTTP or HTTPS");
  }
  TimerService* timers = _options.timers;
  const Millis waitLimit = _options.waitLimit;
  const std::size_t maxBytes = _options.maxBodyBytes;

  auto state = std::make_shared<DownloadState>();
  state->client = _options.makeClient();
  // The timer and the cancellation hook hold the state weakly, so neither keeps a finished
  // download alive.
  std::weak_ptr<DownloadState> weak = state;
  // This limit covers the whole download. The limit on each wait is not enough, since a server
  // that sends a little before every deadline could go on without end.
  auto overall = timers->start(_options.downloadLimit, [weak] {
    if (const auto s = weak.lock()) {
      s->abortWith(std::make_exception_ptr(TimeoutError(std::string(kSubscriptionTimedOut))));
    }
  });
  cancellation.onCancel([weak] {
    if (const auto s = weak.lock()) {
      s->abortWith(std::make_exception_ptr(OwnNodeImportCancelledException()));
    }
  });

  std::string body;
  std::exception_ptr failure;
  try {
    // The hook is already registered, and this check catches a cancellation made earlier, before
    // any request is sent.
    cancellation._throwIfCancelled();
    HttpRequest request = subscriptionRequest(*url, _options);
    request.abort = state->abort;
    auto opening = raced(openStream(state->client, std::move(request)), state, waitLimit, timers);
    state->stream = co_await opening;
    const int status = state->stream->head().statusCode;
    if (status < 200 || status > 299) {
      throw OwnNodeImportException("Subscription request failed with HTTP " +
                                   std::to_string(status));
    }
    while (true) {
      auto reading = raced(nextPiece(state->stream), state, waitLimit, timers);
      auto piece = co_await reading;
      if (!piece) break;
      body += *piece;
      // Checked after each piece, so the body can pass the limit by at most the last piece before
      // the download stops.
      if (body.size() > maxBytes) throw OwnNodeImportException("Subscription is larger than 2 MB");
    }
    // The check needs the complete body, because a character of several bytes may be split between
    // two pieces.
    if (!isStrictUtf8(body)) throw OwnNodeImportException("Subscription is not valid UTF-8");
  } catch (...) {
    failure = std::current_exception();
  }

  // Every way out ends the exchange: the timer and the cancellation hook can no longer act. The
  // reason recorded here only releases the request's abort hook.
  const std::exception_ptr recorded = state->reason;
  // Set before the client is closed, so an abort that arrives during the clean-up does nothing.
  state->finished = true;
  overall->stop();
  if (!state->abort->fired()) {
    // The earlier reason has been copied by now. Reading this one below instead would report a
    // plain network failure as a cancellation.
    state->reason = std::make_exception_ptr(OwnNodeImportCancelledException());
    state->abort->fire();
  }
  state->client->close();
  if (state->stream) state->stream->abort();

  if (failure) {
    try {
      // Import errors already carry their final message and pass unchanged, cancellation included.
      // The client's own size error gets the same message as the check in the loop, and all others
      // fall through to the lines below.
      std::rethrow_exception(failure);
    } catch (const OwnNodeImportException&) {
      throw;
    } catch (const HttpBodyTooLargeError&) {
      throw OwnNodeImportException("Subscription is larger than 2 MB");
    } catch (...) {
    }
    // Closing the client can surface as some other network error, so the recorded reason takes
    // precedence: a cancellation stays a cancellation, and an expired limit is described by its
    // own timeout.
    if (recorded && isCancelled(recorded)) throw OwnNodeImportCancelledException();
    throw OwnNodeImportException("Subscription download failed: " +
                                 textOf(recorded ? recorded : failure));
  }
  co_return body;
}

}  // namespace halvyn
