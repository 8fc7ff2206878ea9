#pragma once

#include <QCoro/QCoroTask>
#include <QThreadPool>
#include <QUrl>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async/clock.h"
#include "base/async/shared.h"
#include "base/async/task_tracker.h"
#include "models/device_identity.h"
#include "models/json.h"
#include "models/user_info.h"
#include "services/api/account_operations.h"
#include "services/api/api_endpoints.h"
#include "services/api/api_error.h"
#include "services/api/auth_operations.h"
#include "services/api/client_operations.h"
#include "services/api/endpoint_resolver.h"
#include "services/api/guest_device_proofs.h"
#include "services/api/guest_operations.h"
#include "services/api/manifest_operations.h"
#include "services/api/routing_operations.h"
#include "services/api/shop_operations.h"
#include "services/api/subscription_link_operations.h"
#include "services/http/http_client.h"

namespace halvyn {

// The backend operations the shell and the pages call. More operations join as they are built.
class HALVYNApiClient : public AuthApiClient,
                        public RoutingRulesApiClient,
                        public ManifestApiClient,
                        public GuestAccessApiClient,
                        public AccountApiClient,
                        public SubscriptionLinksApiClient,
                        public ShopApiClient,
                        public ClientReportsApiClient {
 public:
  virtual ~HALVYNApiClient() = default;

  virtual std::string baseUrl() const = 0;
  virtual std::string persistenceScope() const = 0;
  // The device identity every request shares.
  virtual QCoro::Task<ClientDeviceIdentity> deviceIdentity() const = 0;
  virtual void close() = 0;

  // GET "/me/profile" and "/me/subscription", merged into one user.
  virtual QCoro::Task<UserInfo> fetchCurrentUser(std::string accessToken) = 0;
  virtual QCoro::Task<void> refreshSubscription(std::string accessToken) = 0;
  virtual QCoro::Task<void> activateQueuedSubscription(std::string accessToken,
                                                       std::int64_t queueId) = 0;
  // The redeemed plan's name, possibly empty.
  virtual QCoro::Task<std::string> redeemCode(std::string accessToken, std::string code) = 0;
};

struct HALVYNApiOptions {
  TimerService* timers = nullptr;  // required
  // TLS trust for the backend; empty tls means the app's trust. Tests add their CA and host map.
  HttpClientOptions http;
  // The process's endpoint resolver. Used only when the built-in base URL is a production URL;
  // without one the client never fails over.
  std::shared_ptr<ApiEndpointResolver> resolver;
  // Started once at construction; every request that names the device waits for it.
  std::function<QCoro::Task<ClientDeviceIdentity>()> loadDeviceIdentity;
  std::string builtInBaseUrl = builtInApiBaseUrl();
  // Where the device proof of sign-ins and guest requests comes from; without them those
  // requests fail.
  GuestProofSources guest;
  // The key guest capabilities are verified with (tests bring their own).
  GuestCapabilityKey guestCapabilityKey = GuestCapabilityKey::builtIn();
  // The most node pages one listing fetches; a listing that keeps announcing more fails.
  int maxNodePages = 1000;
  // Where large answers (the manifest) are read; without a pool they are read within the call.
  QThreadPool* bulkWork = nullptr;
};

// How one API call is sent: an optional JSON body, the method, a time-out in place of the 20 s
// default, and the bearer token.
struct ApiRequestOptions {
  std::optional<Json> body;
  std::string method = "GET";
  std::optional<Millis> timeout;
  std::optional<std::string> token;
};

// The one client of the backend's HTTPS JSON API: URL building, headers, time-outs, abort on
// close, failover to another API host with at most one resend, the JSON envelope and its mapping
// to HALVYNApiError, and the strict readers operations use on answers. Created once by the app
// root and closed by it; operations started after close() fail with "API client is closed".
class HALVYNApi : public HALVYNApiClient, public std::enable_shared_from_this<HALVYNApi> {
 public:
  static constexpr Millis kRequestTimeout{20000};
  static constexpr Millis kGuestAccessTimeout{3000};
  static constexpr Millis kHandshakeRetryDelay{250};

  static std::shared_ptr<HALVYNApi> create(HALVYNApiOptions options);
  ~HALVYNApi() override;

  std::string baseUrl() const override;
  std::string persistenceScope() const override;
  int maxNodePages() const { return _maxNodePages; }
  QThreadPool* bulkWork() const { return _bulkWork; }
  ApiEndpoints endpoints() const { return ApiEndpoints(_resolver); }

  // Loads the resolver and refreshes the signed list when due, without waiting.
  void startEndpointMaintenance();
  // Aborts every exchange in flight (none is resent) and closes the HTTP client. Once only.
  void close() override;
  bool isClosed() const { return _closed; }
  // Work started without a waiter (endpoint maintenance).
  TaskTracker& background() { return _background; }
  // The device identity every request shares.
  QCoro::Task<ClientDeviceIdentity> deviceIdentity() const override {
    return _deviceIdentity.task();
  }

  using RequestOptions = ApiRequestOptions;

  // One API call: the envelope's "data" (null when absent). Refusals are HALVYNApiError.
  QCoro::Task<Json> _request(std::string path, RequestOptions options = {});
  // The HTTP response of `url`, with failover and at most one resend.
  QCoro::Task<HttpResponse> _sendRequest(QUrl url, RequestOptions options);
  // The answer's JSON object; see the request road for the failures.
  static Json _decodeApiEnvelope(const HttpResponse& response);
  // The envelope's "data" when the answer reports success; otherwise the refusal it carries
  // (HALVYNApiError).
  static Json _answerData(const HttpResponse& response, const Json& envelope);
  // A manifest answer's "data", checked and read: the same manifest and failures as _request's
  // data through ClientManifestReaders::_validateClientManifestPayload and
  // ClientManifest::fromJson, in one pass over the text for an answer that reports success.
  static ClientManifest _manifestOfAnswer(const HttpResponse& response);
  // The release check's URL: the base URL's root ("/api") + "/releases/check-update".
  QUrl _apiRootUri(const std::vector<std::pair<std::string, std::string>>& query) const;
  QUrl _uri(const std::string& path) const;
  QCoro::Task<HttpHeaders> _headers(std::optional<std::string> token);
  // The token's "device_id" claim (the signature is not checked), or "".
  static std::string _deviceIdFromJwt(const std::string& token);

  // Strict readers. A value is present when it is not null and its trimmed text form is neither
  // empty nor "null". Failures are ApiStateError with the given message.
  static bool _isPresent(const Json& value);
  static std::string _textForm(const Json& value);
  static std::string _firstText(const std::vector<Json>& values, const std::string& fallback = "");
  static std::string _firstText(const Json& object, std::initializer_list<std::string_view> keys,
                                const std::string& fallback = "");
  static std::string _requiredText(const std::vector<Json>& values, const std::string& message);
  static std::int64_t _requiredInt(const Json& value, const std::string& message);
  static std::int64_t _requiredInt64(const std::vector<Json>& values, const std::string& message);
  static std::int64_t _optionalInt(const Json& value, std::int64_t fallback = 0);
  static bool _requiredBool(const Json& value);
  static std::optional<double> _nullableDouble(const std::vector<Json>& values,
                                               const std::string& message);
  static double _requiredDouble(const Json& value, const std::string& message);
  static std::int64_t _firstInt64(const std::vector<Json>& values);
  // The member `key` of an object, or null.
  static Json _member(const Json& object, std::string_view key);

  // Profile and subscription.
  QCoro::Task<UserInfo> fetchCurrentUser(std::string accessToken) override;
  QCoro::Task<void> refreshSubscription(std::string accessToken) override;
  QCoro::Task<void> activateQueuedSubscription(std::string accessToken,
                                               std::int64_t queueId) override;
  QCoro::Task<std::string> redeemCode(std::string accessToken, std::string code) override;

  // Authentication (auth_operations.cpp).
  QCoro::Task<AuthSession> login(std::string email, std::string password,
                                 std::string code) override;
  QCoro::Task<AuthSession> loginRevokingDevice(std::string email, std::string password,
                                               std::string code,
                                               std::string revokeDeviceId) override;
  QCoro::Task<AuthSession> registerAccount(std::string code, std::string email, std::string invite,
                                           std::string password) override;
  QCoro::Task<void> sendAuthCode(std::string email, std::string purpose) override;
  QCoro::Task<RegistrationEmailStatus> checkRegistrationEmail(std::string email) override;
  QCoro::Task<void> logout(std::optional<std::string> accessToken) override;
  QCoro::Task<AuthSession> refreshToken(std::string refreshToken) override;
  QCoro::Task<void> validateCurrentSession(std::string accessToken) override;
  QCoro::Task<void> resetPassword(std::string code, std::string email,
                                  std::string newPassword) override;
  QCoro::Task<void> changePassword(std::string accessToken, std::string currentPassword,
                                   std::string newPassword) override;
  QCoro::Task<void> deleteAccount(std::string accessToken, std::string password) override;
  QCoro::Task<std::string> createBrowserHandoff(std::string accessToken,
                                                std::string redirectTo) override;
  // The device record every sign-in and registration sends, with a new guest proof.
  QCoro::Task<Json> _deviceBody();
  QCoro::Task<Json> _loginBody(std::string email, std::string password, std::string code);
  QCoro::Task<AuthSession> _authSessionFromLoginData(Json data);

  // The guest identity and monitoring context, loaded once for this client and kept.
  QCoro::Task<GuestAccessIdentity> _guestIdentity();
  QCoro::Task<GuestMonitoringContext> _guestMonitoringContext();
  // A freshly signed proof over both.
  QCoro::Task<Json> _guestProof(std::int64_t localCacheVersion = 0);

  // Routing rules (routing_operations.cpp).
  QCoro::Task<AccountRoutingSnapshot> fetchRoutingRules(std::string accessToken) override;
  QCoro::Task<RoutingRevisionInfo> fetchRoutingRulesRevision(std::string accessToken,
                                                             std::int64_t knownRevision) override;
  QCoro::Task<AccountRoutingSnapshot> upsertRoutingRule(std::string accessToken, std::string domain,
                                                        RoutingAction action,
                                                        std::int64_t expectedRevision) override;
  QCoro::Task<AccountRoutingSnapshot> moveRoutingRule(std::string accessToken, std::int64_t ruleId,
                                                      RoutingAction action,
                                                      std::int64_t expectedRevision) override;
  QCoro::Task<AccountRoutingSnapshot> deleteRoutingRule(std::string accessToken,
                                                        std::int64_t ruleId,
                                                        std::int64_t expectedRevision) override;
  QCoro::Task<AccountRoutingSnapshot> setRoutingDefaultAction(
      std::string accessToken, RoutingAction action, std::int64_t expectedRevision) override;
  QCoro::Task<RoutingDomainPreview> previewRoutingDomain(std::string accessToken,
                                                         std::string input) override;

  // Manifest and node list (manifest_operations.cpp).
  QCoro::Task<ClientManifest> fetchManifest(std::string accessToken) override;
  QCoro::Task<std::vector<NodeInfo>> fetchNodes(std::string accessToken) override;

  // Messages, devices, invitations and wallet (account_operations.cpp).
  QCoro::Task<MessagesInfo> fetchMessages(std::string accessToken) override;
  QCoro::Task<void> markMessagesRead(std::string accessToken,
                                     std::vector<std::int64_t> messageIds) override;
  QCoro::Task<DeviceSessionsInfo> fetchDeviceSessions(std::string accessToken) override;
  QCoro::Task<void> revokeDeviceSession(std::string accessToken, std::string deviceId,
                                        std::optional<std::int64_t> sessionId) override;
  QCoro::Task<InviteInfo> fetchInvite(std::string accessToken) override;
  QCoro::Task<WalletInfo> fetchWallet(std::string accessToken) override;
  static std::optional<MessageInfo> _messageFromJson(const Json& value);
  static std::optional<DeviceSessionInfo> _deviceSessionFromJson(const Json& value);
  static std::optional<InviteRecordInfo> _inviteRecordFromJson(const Json& value);

  // Share links (subscription_link_operations.cpp).
  QCoro::Task<std::vector<SubscriptionLinkInfo>> fetchSubscriptionLinks(
      std::string accessToken) override;
  QCoro::Task<SubscriptionLinkInfo> createSubscriptionLink(std::string accessToken,
                                                           std::string alias) override;
  QCoro::Task<SubscriptionLinkInfo> updateSubscriptionLink(
      std::string accessToken, SubscriptionLinkInfo link,
      SubscriptionLinkUpdateInput input) override;
  QCoro::Task<SubscriptionLinkInfo> regenerateSubscriptionLink(std::string accessToken,
                                                               SubscriptionLinkInfo link) override;
  QCoro::Task<SubscriptionLinkInfo> setSubscriptionLinkActive(std::string accessToken,
                                                              SubscriptionLinkInfo link,
                                                              bool active) override;
  QCoro::Task<void> deleteSubscriptionLink(std::string accessToken, std::int64_t linkId) override;
  // A link object; nothing without an id above 0 or a URL. With `requireTrafficTotals` both
  // totals must be non-negative whole numbers (else "invalid subscription links response").
  static std::optional<SubscriptionLinkInfo> _subscriptionLinkFromJson(
      const Json& value, bool requireTrafficTotals = false);
  // The trimmed alias under its five keys.
  static Json _subscriptionAliasPayload(const std::string& alias);

  // Shop and orders (shop_operations.cpp).
  QCoro::Task<std::vector<PlanInfo>> fetchPlans() override;
  QCoro::Task<std::vector<PaymentMethodInfo>> fetchPaymentMethods() override;
  QCoro::Task<PlanCheckoutQuote> quotePlan(std::string accessToken, std::string planId,
                                           std::int64_t months) override;
  QCoro::Task<OrderInfo> createOrder(std::string accessToken, std::string planId,
                                     std::int64_t months, std::string quoteId,
                                     std::string source) override;
  QCoro::Task<OrderPaymentInfo> payOrder(std::string accessToken, std::int64_t orderId,
                                         std::string channel,
                                         std::int64_t expectedWalletAppliedCents) override;
  QCoro::Task<Json> fetchOrder(std::string accessToken, std::int64_t orderId) override;
  QCoro::Task<Json> fetchPendingOrder(std::string accessToken) override;
  QCoro::Task<Json> cancelOrder(std::string accessToken, std::int64_t orderId) override;
  static std::vector<std::string> _planBenefits(const Json& plan);
  static std::vector<PlanPurchaseOption> _planPurchaseOptions(const Json& value);
  static std::optional<PlanCheckoutQuote> _planCheckoutQuoteFromJson(const Json& data);
  static std::optional<OrderInfo> _orderFromJson(const Json& data);
  static std::optional<OrderPaymentInfo> _orderPaymentFromJson(const Json& data);

  // Release check, feedback, live traffic, usage and portal content (client_operations.cpp).
  QCoro::Task<ReleaseUpdateInfo> checkReleaseUpdate(std::int64_t currentBuild,
                                                    std::string currentVersion) override;
  QCoro::Task<void> submitClientFeedback(std::string accessToken,
                                         ClientFeedbackSubmission submission) override;
  QCoro::Task<TrafficSnapshot> fetchLiveTraffic(std::string accessToken) override;
  QCoro::Task<void> reportUsage(std::string accessToken, UsageReportInput report) override;
  QCoro::Task<PortalContent> fetchPortalContent() override;

  // Guest access (guest_operations.cpp).
  QCoro::Task<GuestAuthorization> authorizeGuest(std::int64_t localCacheVersion) override;
  QCoro::Task<std::optional<GuestAuthorization>> loadCachedGuest() override;
  QCoro::Task<void> reportGuestLifecycle(GuestLifecycleEvent event,
                                         GuestEventMetadata metadata) override;
  TimerService* timers() const { return _timers; }
  const GuestCapabilityKey& guestCapabilityKey() const { return _guestCapabilityKey; }
  // Where the guest grant is cached (the store of the device key pair).
  SecretStore* guestSecrets() const { return _guestSecrets; }

 private:
  explicit HALVYNApi(HALVYNApiOptions options);

  static QCoro::Task<Json> _requestOf(std::shared_ptr<HALVYNApi> self, std::string path,
                                      RequestOptions options);
  static QCoro::Task<HttpResponse> _sendWithFailover(std::shared_ptr<HALVYNApi> self, QUrl url,
                                                     RequestOptions options);
  static QCoro::Task<HttpResponse> _sendRequestOnce(std::shared_ptr<HALVYNApi> self, QUrl url,
                                                    RequestOptions options);
  static QCoro::Task<HttpResponse> _exchange(std::shared_ptr<HALVYNApi> self, QUrl url,
                                             RequestOptions options,
                                             std::shared_ptr<AbortTrigger> trigger);
  static QCoro::Task<HttpResponse> _send(std::shared_ptr<HALVYNApi> self, QUrl url,
                                         RequestOptions options, HttpHeaders headers,
                                         std::shared_ptr<AbortTrigger> trigger);
  static QCoro::Task<HttpHeaders> _headersOf(std::shared_ptr<HALVYNApi> self,
                                             std::optional<std::string> token);
  static QCoro::Task<void> _maintainEndpoints(std::shared_ptr<ApiEndpointResolver> resolver);
  static QCoro::Task<UserInfo> _fetchCurrentUser(std::shared_ptr<HALVYNApi> self,
                                                 std::string accessToken);
  static QCoro::Task<std::string> _redeemCode(std::shared_ptr<HALVYNApi> self,
                                              std::string accessToken, std::string code);
  void _checkOpen() const;

  TimerService* _timers;
  std::shared_ptr<HttpClient> _http;
  std::shared_ptr<ApiEndpointResolver> _resolver;
  std::string _builtInBaseUrl;
  Shared<ClientDeviceIdentity> _deviceIdentity;
  std::set<std::shared_ptr<AbortTrigger>> _inFlightAborts;
  bool _closed = false;
  TaskTracker _background;
  std::shared_ptr<GuestDeviceProofs> _guestProofs;
  GuestCapabilityKey _guestCapabilityKey;
  SecretStore* _guestSecrets = nullptr;
  int _maxNodePages;
  QThreadPool* _bulkWork;
};

}  // namespace halvyn
