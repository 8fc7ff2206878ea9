#pragma once

#include <QCoro/QCoroTask>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/clock.h"
#include "base/async/serial_queue.h"
#include "base/async/shared.h"
#include "base/store/preferences_store.h"
#include "services/http/http_client.h"
#include "services/telemetry/client_activation_milestone.h"

namespace halvyn {

class ApiEndpointResolver;

// Reports the install milestones to the backend, once each per installation, with the download
// session and distribution channel the installer handed over. A milestone that was not accepted
// stays pending under the same idempotency key and goes out again with the next record.
class ClientActivationReporter {
 public:
  using UuidFactory = std::function<std::string()>;
  // The base address reports go to, given the configured one (the endpoint resolver's active
  // host for a production address). Without one, reports go to the configured address.
  using ReportBaseUrl = std::function<std::string(const std::string& baseUrl)>;

  struct Options {
    std::string arch;     // runtimeArch()
    std::string baseUrl;  // an API base address ending in "/api/v1"
    PreferencesStore* preferences = nullptr;
    // A client of its own with the platform's default trust, not the API client's.
    std::shared_ptr<HttpClient> client;
    TimerService* timers = nullptr;
    // Completes when the start-up attribution has been read; the first launch waits up to 2 s.
    std::optional<Shared<void>> startupAttribution;
    UuidFactory uuidFactory;  // empty: _randomUuidV4
    ReportBaseUrl reportBaseUrl;
  };

  static constexpr const char* kEnabledKey = "halvyn.activation.telemetry_enabled";
  static constexpr const char* kInstallationIdKey = "halvyn.activation.installation_id";
  static constexpr const char* kDownloadSessionKey = "halvyn.download.session_id";
  static constexpr const char* kChannelIdentifierKey = "halvyn.channel.identifier";
  static constexpr const char* kChannelFileName = "halvyn-channel.txt";
  static constexpr const char* kPlatform = "windows";

  explicit ClientActivationReporter(Options options);

  // Reports from a production address go to the resolver's active host, as API calls do.
  static ReportBaseUrl resolverReportBaseUrl(std::shared_ptr<const ApiEndpointResolver> resolver);

  // "arm64", "x64", "arm", "x86" or "unknown".
  static std::string runtimeArch();
  static std::string runtimeArchFromAbiName(std::string_view abiName);

  static std::optional<std::string> downloadSessionFromArguments(
      const std::vector<std::string>& arguments);
  static std::optional<std::string> channelIdentifierFromArguments(
      const std::vector<std::string>& arguments);
  static std::optional<std::string> channelIdentifierFromFile(const std::string& path);

  // The installation's identifier, made once. Serialised across every caller of the process so
  // that two reporters never make two identifiers.
  static QCoro::Task<std::string> loadOrCreateInstallationId(PreferencesStore* preferences,
                                                             UuidFactory uuidFactory = {});

  // Reads the attribution of this start (the channel file wins over the argument) and stores it.
  // Bounded by 2 s; never fails. The app completes its start-up attribution result with it.
  static QCoro::Task<void> rememberStartupAttribution(std::vector<std::string> arguments,
                                                      std::string channelFilePath, Options options);

  // True when stored now or already the same; an invalid or a second different value is refused.
  QCoro::Task<bool> rememberDownloadSession(std::string sessionId);
  QCoro::Task<bool> rememberChannelIdentifier(std::string identifier);

  // Queues the milestone and sends what is pending. Never fails.
  QCoro::Task<void> record(ClientActivationMilestone milestone, std::string accessToken);

  bool enabled() const;
  QCoro::Task<void> setEnabled(bool enabled);

  static std::optional<std::string> _normalizedRandomUuid(std::string_view text);
  static std::optional<std::string> _normalizedChannelIdentifier(std::string_view text);
  static bool _eventTimeNeedsRefresh(const std::string& stored, std::int64_t nowMs);
  static std::string _pendingKey(ClientActivationMilestone milestone);
  static std::string _sentKey(ClientActivationMilestone milestone);
  static std::string _eventTimeKey(ClientActivationMilestone milestone);
  static std::string _idempotencyKey(ClientActivationMilestone milestone);
  static std::string _compensationKey(ClientActivationMilestone milestone);

 private:
  struct State;

  static QCoro::Task<void> _recordStep(std::shared_ptr<State> state,
                                       ClientActivationMilestone milestone, std::string token);
  static QCoro::Task<void> _recordAndFlush(std::shared_ptr<State> state,
                                           ClientActivationMilestone milestone, std::string token);
  static QCoro::Task<void> _flush(std::shared_ptr<State> state, std::string token);
  static QCoro::Task<bool> _send(std::shared_ptr<State> state, ClientActivationMilestone milestone,
                                 std::string installationId, std::string token);
  static QCoro::Task<void> _refreshEventTimeIfNeeded(std::shared_ptr<State> state,
                                                     ClientActivationMilestone milestone);
  static QCoro::Task<void> _rememberAttribution(std::shared_ptr<ClientActivationReporter> reporter,
                                                std::optional<std::string> session,
                                                std::optional<std::string> channel);
  static QCoro::Task<bool> _remember(std::shared_ptr<State> state, std::string key,
                                     std::string value);

  std::shared_ptr<State> _state;
  SerialQueue _queue;
};

}  // namespace halvyn
