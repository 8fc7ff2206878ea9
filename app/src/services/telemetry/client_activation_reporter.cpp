/*
 * Reports install milestones to the backend and keeps their progress in the preferences store, so
 * that an unsent report can be tried again later. A record call queues a step that marks its
 * milestone pending, gives it an event time and an idempotency key, and then flushes the pending
 * milestones in enum order. Attribution comes in separately at start-up: a first launch waits for
 * it briefly, and attribution remembered later reopens a first launch already sent. The steps
 * share one State by shared pointer, so they do not rely on the reporter object itself.
 */
#include "services/telemetry/client_activation_reporter.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <stdexcept>

#include "base/async/with_timeout.h"
#include "models/device_identity.h"
#include "models/json.h"
#include "models/json_readers.h"
#include "services/api/api_endpoints.h"
#include "services/api/endpoint_resolver.h"

Q_LOGGING_CATEGORY(lcTelemetry, "halvyn.telemetry")

namespace halvyn {

namespace {

// Applies to one request. A flush sends its reports one after another, so three pending milestones
// can take about 9 seconds.
constexpr Millis kReportTimeout{3000};
constexpr Millis kAttributionWait{2000};
constexpr std::int64_t kEventTimeMaxAgeMs = 604'800'000;  // 7 days
constexpr std::int64_t kEventTimeMaxAheadMs = 600'000;    // 10 minutes

// Writes the form that _eventTimeNeedsRefresh parses; 0 gives "1970-01-01T00:00:00.000Z".
std::string isoUtc(std::int64_t ms) {
  return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs).toStdString();
}

// For example "halvyn.activation.client_first_launch.pending".
std::string milestoneKey(ClientActivationMilestone milestone, const char* suffix) {
  return "halvyn.activation." + std::string(milestoneWireName(milestone)) + suffix;
}

bool isTrue(const PreferencesStore* preferences, const std::string& key) {
  return preferences->getBool(key).value_or(false);
}

std::string lowerTrimmed(const std::string& text) {
  std::string out = trimText(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One queue for the whole process, shared by all reporters: without it two callers could both find
// no id and create different ones.
SerialQueue& installationIdSerial() {
  static SerialQueue queue;
  return queue;
}

// A stored id that is not a version 4 UUID counts as missing and is replaced. A new id is handed
// out only once it is stored; otherwise the same installation could report under a different id
// next time.
QCoro::Task<std::string> createInstallationId(PreferencesStore* preferences,
                                              ClientActivationReporter::UuidFactory uuidFactory) {
  co_await preferences->open();
  const std::string stored = lowerTrimmed(
      preferences->getString(ClientActivationReporter::kInstallationIdKey).value_or(""));
  if (isUuidV4(stored)) co_return std::string(stored);
  std::string created = lowerTrimmed(uuidFactory ? uuidFactory() : _randomUuidV4());
  // A factory passed in by the caller may return any text, so the result is checked like a stored
  // one.
  if (!isUuidV4(created)) throw std::runtime_error("invalid client installation id");
  try {
    co_await preferences->set(ClientActivationReporter::kInstallationIdKey, created);
  } catch (const StoreError&) {
    throw std::runtime_error("client installation id could not be persisted");
  }
  co_return created;
}

}  // namespace

// Queued and running steps hold this by shared pointer. The preferences store is only pointed to,
// so it must outlive them.
struct ClientActivationReporter::State {
  Options options;
  Shared<void> startupAttribution;

  PreferencesStore* preferences() const { return options.preferences; }
  // Reporting is on until it has been turned off: a missing value reads as true.
  bool enabled() const { return preferences()->getBool(kEnabledKey).value_or(true); }
  std::string newUuid() const {
    return options.uuidFactory ? options.uuidFactory() : _randomUuidV4();
  }
};

ClientActivationReporter::ClientActivationReporter(Options options)
    : _state(std::make_shared<State>()) {
  if (options.startupAttribution) {
    _state->startupAttribution = *options.startupAttribution;
  } else {
    // With nothing to wait for, the signal is set at once, so a first launch is not held up until
    // the time limit.
    _state->startupAttribution.setValue();
  }
  // Moved last, because the start-up attribution is read from the options above.
  _state->options = std::move(options);
}

// The returned function asks the resolver on each call, so a change of the active address applies
// to the next report. It keeps the resolver alive. Without a resolver, or for an address that is
// not a production one, the address comes back unchanged.
ClientActivationReporter::ReportBaseUrl ClientActivationReporter::resolverReportBaseUrl(
    std::shared_ptr<const ApiEndpointResolver> resolver) {
  return [resolver](const std::string& baseUrl) {
    if (!resolver) return baseUrl;
    if (!isProductionApiBaseUrl(baseUrl, ApiEndpoints(resolver).signedApiHosts())) return baseUrl;
    return resolver->activeBaseUrl();
  };
}

// Marks a report still owed: set before the first attempt, removed after an accepted one or when
// reporting is turned off.
std::string ClientActivationReporter::_pendingKey(ClientActivationMilestone milestone) {
  return milestoneKey(milestone, ".pending");
}
std::string ClientActivationReporter::_sentKey(ClientActivationMilestone milestone) {
  return milestoneKey(milestone, ".sent");
}
std::string ClientActivationReporter::_eventTimeKey(ClientActivationMilestone milestone) {
  return milestoneKey(milestone, ".event_time");
}
// The key outlives an accepted report, so a first launch reopened by _remember goes out under the
// same key as before.
std::string ClientActivationReporter::_idempotencyKey(ClientActivationMilestone milestone) {
  return milestoneKey(milestone, ".idempotency_key");
}
std::string ClientActivationReporter::_compensationKey(ClientActivationMilestone milestone) {
  return milestoneKey(milestone, ".attribution_compensation");
}

// Text that does not parse, the empty text included, needs a new time. With nowMs 1,000,000,000
// the times from 395,200,000 to 1,000,600,000 are kept, both ends included.
bool ClientActivationReporter::_eventTimeNeedsRefresh(const std::string& stored,
                                                      std::int64_t nowMs) {
  const QDateTime parsed = QDateTime::fromString(QString::fromStdString(stored), Qt::ISODateWithMs);
  if (!parsed.isValid()) return true;
  const std::int64_t eventMs = parsed.toMSecsSinceEpoch();
  return eventMs < nowMs - kEventTimeMaxAgeMs || eventMs > nowMs + kEventTimeMaxAheadMs;
}

// Runs in the process-wide queue, so a second caller waits and then finds the id that the first
// one stored.
QCoro::Task<std::string> ClientActivationReporter::loadOrCreateInstallationId(
    PreferencesStore* preferences, UuidFactory uuidFactory) {
  return installationIdSerial().run([preferences, uuidFactory = std::move(uuidFactory)] {
    return createInstallationId(preferences, uuidFactory);
  });
}

// The channel file goes before the arguments; the download session can come only from the
// arguments. With neither, no reporter is built and the store is not touched.
QCoro::Task<void> ClientActivationReporter::rememberStartupAttribution(
    std::vector<std::string> arguments, std::string channelFilePath, Options options) {
  const auto session = downloadSessionFromArguments(arguments);
  auto channel = channelIdentifierFromFile(channelFilePath);
  if (!channel) channel = channelIdentifierFromArguments(arguments);
  if (!session && !channel) co_return;
  // Copied out first, since the options are moved into the reporter on the next line.
  TimerService* timers = options.timers;
  auto reporter = std::make_shared<ClientActivationReporter>(std::move(options));
  try {
    // One limit for the whole step; a store cut off by it may still finish on its own.
    co_await withTimeout(_rememberAttribution(reporter, session, channel), kAttributionWait,
                         timers);
  } catch (const std::exception& error) {
    qCInfo(lcTelemetry) << "Start-up attribution not stored:" << error.what();
  }
}

// Takes the reporter by shared pointer, so that work running past the caller's time limit still
// has a living reporter.
QCoro::Task<void> ClientActivationReporter::_rememberAttribution(
    std::shared_ptr<ClientActivationReporter> reporter, std::optional<std::string> session,
    std::optional<std::string> channel) {
  if (session) {
    auto remembering = reporter->rememberDownloadSession(*session);
    co_await std::move(remembering);
  }
  // The channel is tried even when the session was refused with false; an exception from the
  // session step skips it.
  if (channel) {
    auto remembering = reporter->rememberChannelIdentifier(*channel);
    co_await std::move(remembering);
  }
}

QCoro::Task<bool> ClientActivationReporter::rememberDownloadSession(std::string sessionId) {
  auto normalized = _normalizedRandomUuid(sessionId);
  if (!normalized) co_return false;
  co_return co_await _remember(_state, kDownloadSessionKey, *normalized);
}

QCoro::Task<bool> ClientActivationReporter::rememberChannelIdentifier(std::string identifier) {
  // In a normalised identifier the other fields hold only the prefix, decimal digits and hex
  // digits, so "_windows_" can match nothing but the platform.
  auto normalized = _normalizedChannelIdentifier(identifier);
  // This client only ever comes from a Windows channel.
  if (!normalized || normalized->find("_windows_") == std::string::npos) co_return false;
  co_return co_await _remember(_state, kChannelIdentifierKey, *normalized);
}

// True when the value is in the store afterwards, be it new or already there; false when another
// valid value holds the place or the store refuses the write.
QCoro::Task<bool> ClientActivationReporter::_remember(std::shared_ptr<State> state, std::string key,
                                                      std::string value) {
  PreferencesStore* preferences = state->preferences();
  co_await preferences->open();
  const auto storedText = preferences->getString(key);
  // The stored text is checked by the same rules as new input, so a damaged value counts as none
  // and is overwritten.
  const auto stored = key == kDownloadSessionKey
                          ? _normalizedRandomUuid(storedText.value_or(""))
                          : _normalizedChannelIdentifier(storedText.value_or(""));
  if (stored) {
    // The first attribution stays; another valid value never replaces it.
    if (*stored != value) co_return false;
  } else {
    try {
      co_await preferences->set(key, value);
    } catch (const StoreError& error) {
      qCInfo(lcTelemetry) << "Attribution not stored:" << error.what();
      co_return false;
    }
  }
  // Report the first launch again so that it carries the attribution.
  const auto launch = ClientActivationMilestone::firstLaunch;
  // A first launch not yet sent needs no change here, since _send reads the attribution from the
  // store when it builds the body.
  if (isTrue(preferences, _sentKey(launch))) {
    // _flush skips a milestone while its sent mark is true, so setting the pending mark alone
    // would not reopen it. The report goes out with a later flush, not from here.
    co_await preferences->set(_sentKey(launch), false);
    co_await preferences->set(_pendingKey(launch), true);
    co_await preferences->set(_compensationKey(launch), true);
  }
  co_return true;
}

bool ClientActivationReporter::enabled() const { return _state->enabled(); }

// Turning reporting off also drops what is stored for unsent milestones. Sent ones keep their
// marks, so turning it on again does not report them a second time.
QCoro::Task<void> ClientActivationReporter::setEnabled(bool enabled) {
  // The local copy keeps the state alive across the awaits, even if the reporter is destroyed
  // meanwhile.
  auto state = _state;
  PreferencesStore* preferences = state->preferences();
  co_await preferences->open();
  co_await preferences->set(kEnabledKey, enabled);
  if (enabled) co_return;
  for (auto milestone : kClientActivationMilestones) {
    if (isTrue(preferences, _sentKey(milestone))) continue;
    const std::vector<std::string> keys = {_pendingKey(milestone), _eventTimeKey(milestone),
                                           _idempotencyKey(milestone), _compensationKey(milestone)};
    for (const auto& key : keys) {
      if (preferences->get(key)) co_await preferences->remove(key);
    }
  }
}

// The token is trimmed and copied before the step is queued. Steps of one reporter run one after
// another, so two calls cannot both find the same milestone unsent and send it twice.
QCoro::Task<void> ClientActivationReporter::record(ClientActivationMilestone milestone,
                                                   std::string accessToken) {
  auto state = _state;
  std::string token = trimText(accessToken);
  return _queue.run([state, milestone, token] { return _recordStep(state, milestone, token); });
}

QCoro::Task<void> ClientActivationReporter::_recordStep(std::shared_ptr<State> state,
                                                        ClientActivationMilestone milestone,
                                                        std::string token) {
  try {
    co_await _recordAndFlush(state, milestone, token);
  } catch (const std::exception& error) {
    // Telemetry never reaches the user; the milestone stays pending for the next record.
    qCInfo(lcTelemetry) << "Activation report deferred:" << error.what();
  }
}

QCoro::Task<void> ClientActivationReporter::_recordAndFlush(std::shared_ptr<State> state,
                                                            ClientActivationMilestone milestone,
                                                            std::string token) {
  // A timeout and a failed attribution are treated alike: the first launch goes on without it, and
  // _remember can reopen the report later.
  if (milestone == ClientActivationMilestone::firstLaunch) {
    try {
      co_await withTimeout(state->startupAttribution.task(), kAttributionWait,
                           state->options.timers);
    } catch (const std::exception&) {
    }
  }
  PreferencesStore* preferences = state->preferences();
  // The enabled setting and the sent mark are read from the store, so it has to be open first.
  co_await preferences->open();
  if (!state->enabled() || isTrue(preferences, _sentKey(milestone))) co_return;
  // Leaves before anything is stored: a milestone that needs a token but has none is not made
  // pending and must be recorded again.
  if (requiresAccessToken(milestone) && token.empty()) co_return;

  // Mark, time and key are stored before the first attempt, so a failed request or an early exit
  // leaves all that a later flush needs.
  co_await preferences->set(_pendingKey(milestone), true);
  co_await _refreshEventTimeIfNeeded(state, milestone);
  // An existing key is kept, so that repeated attempts can be recognised as one report.
  if (preferences->getString(_idempotencyKey(milestone)).value_or("").empty()) {
    co_await preferences->set(_idempotencyKey(milestone), state->newUuid());
  }
  co_await _flush(state, token);
}

// A time inside the accepted window stays, so a retry still tells when the milestone happened;
// outside it the current time takes its place.
QCoro::Task<void> ClientActivationReporter::_refreshEventTimeIfNeeded(
    std::shared_ptr<State> state, ClientActivationMilestone milestone) {
  PreferencesStore* preferences = state->preferences();
  const std::int64_t now = state->options.timers->nowMs();
  if (_eventTimeNeedsRefresh(preferences->getString(_eventTimeKey(milestone)).value_or(""), now)) {
    co_await preferences->set(_eventTimeKey(milestone), isoUtc(now));
  }
}

// Covers all milestones and not just the one recorded: if the first launch failed, a later
// loginSuccess record sends the first launch and then the login.
QCoro::Task<void> ClientActivationReporter::_flush(std::shared_ptr<State> state,
                                                   std::string token) {
  PreferencesStore* preferences = state->preferences();
  // Asked again because the setting may have changed during the awaited writes in _recordAndFlush.
  if (!state->enabled()) co_return;
  // Throws when the id cannot be stored; then nothing is sent and the milestones stay pending.
  const std::string installationId =
      co_await loadOrCreateInstallationId(preferences, state->options.uuidFactory);
  for (auto milestone : kClientActivationMilestones) {
    if (!isTrue(preferences, _pendingKey(milestone)) || isTrue(preferences, _sentKey(milestone))) {
      continue;
    }
    // A flush started without a token leaves these pending for one that has it.
    if (requiresAccessToken(milestone) && token.empty()) continue;
    // A milestone left over from an earlier attempt may have passed the age limit by now.
    co_await _refreshEventTimeIfNeeded(state, milestone);
    const bool accepted = co_await _send(state, milestone, installationId, token);
    // A failed report stays pending and does not hold back the ones after it.
    if (!accepted) continue;
    // The sent mark goes first. If the program ends before the next line, the milestone is still
    // skipped; in the opposite order it could be left with neither mark and be reported again.
    co_await preferences->set(_sentKey(milestone), true);
    co_await preferences->remove(_pendingKey(milestone));
    co_await preferences->remove(_compensationKey(milestone));
  }
}

// Builds the report from what is stored at this moment. Only a status from 200 to 299 gives true;
// other answers and exceptions from the client are logged and give false, so the caller keeps the
// milestone pending.
QCoro::Task<bool> ClientActivationReporter::_send(std::shared_ptr<State> state,
                                                  ClientActivationMilestone milestone,
                                                  std::string installationId, std::string token) {
  PreferencesStore* preferences = state->preferences();
  const Options& options = state->options;

  Json body = Json::object();
  body["installation_id"] = installationId;
  body["milestone"] = std::string(milestoneWireName(milestone));
  body["idempotency_key"] = preferences->getString(_idempotencyKey(milestone)).value_or("");
  body["version"] = HALVYN_VERSION;
  body["platform"] = kPlatform;
  body["arch"] = options.arch;
  body["event_time"] = preferences->getString(_eventTimeKey(milestone)).value_or("");
  // Stored attribution is checked once more, and a missing or damaged value leaves its field out
  // of the body.
  if (auto session =
          _normalizedRandomUuid(preferences->getString(kDownloadSessionKey).value_or(""))) {
    body["download_session_id"] = *session;
  }
  if (auto channel = _normalizedChannelIdentifier(
          preferences->getString(kChannelIdentifierKey).value_or(""))) {
    body["channel_identifier"] = *channel;
  }

  std::string base =
      options.reportBaseUrl ? options.reportBaseUrl(options.baseUrl) : options.baseUrl;
  // Removes one trailing slash, so the joined address does not get a double one.
  if (!base.empty() && base.back() == '/') base.pop_back();

  HttpRequest request;
  request.method = "POST";
  request.url = QUrl(QString::fromStdString(base + "/downloads/activation"));
  request.headers.emplace_back("Content-Type", "application/json");
  // A first launch goes out without the token even when the flush has one.
  if (requiresAccessToken(milestone)) {
    request.headers.emplace_back("Authorization", "Bearer " + token);
  }
  request.body = body.dump();
  request.abort = std::make_shared<AbortTrigger>();
  // The request is moved into send below, so the timer callback needs its own reference to the
  // trigger.
  auto abort = request.abort;
  auto limit = options.timers->start(kReportTimeout, [abort] { abort->fire(); });

  bool accepted = false;
  try {
    const HttpResponse response = co_await options.client->send(std::move(request));
    accepted = response.statusCode >= 200 && response.statusCode <= 299;
    if (!accepted) {
      qCInfo(lcTelemetry) << "Activation report" << milestoneWireName(milestone).data()
                          << "answered" << response.statusCode;
    }
  } catch (const std::exception& error) {
    qCInfo(lcTelemetry) << "Activation report" << milestoneWireName(milestone).data()
                        << "failed:" << error.what();
  }
  co_return accepted;
}

}  // namespace halvyn
