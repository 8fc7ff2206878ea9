/*
 * Builds the client's release, feedback, traffic, usage and portal requests and turns the JSON
 * answers into model structs. The public methods run on a free coroutine in the anonymous
 * namespace and pass it shared_from_this(), so the api object outlives any suspension even if the
 * caller drops its reference. Four of the five go through _request, whose result is used directly
 * as the data. The release check uses _sendRequest and unpacks the envelope itself, because it
 * reports a refusal in its own way.
 */
#include "services/api/client_operations.h"

#include <QLoggingCategory>

#include "models/app_enums.h"
#include "models/json_readers.h"
#include "models/record_fields.h"
#include "services/api/halvyn_api.h"
#include "services/api/request_options.h"
#include "services/telemetry/client_activation_reporter.h"

namespace halvyn {

Q_DECLARE_LOGGING_CATEGORY(lcApi)

namespace {

constexpr const char* kInvalidRelease = "invalid release update response";
constexpr const char* kInvalidLiveTraffic = "invalid live traffic response";
// Goes out as app_build with feedback; the release check sends the build its caller passes in
// instead.
constexpr std::int64_t kAppBuild = 2026112001;

using Api = HALVYNApi;

const Json& firstNonNull(const Json& object, std::initializer_list<std::string_view> keys) {
  return firstPresent(object, keys);
}

// Reads each field under its camelCase or snake_case key. With hasUpdate true, a version, a
// positive build and a download URL are required: latestBuild 0 throws then, while the same 0
// passes when hasUpdate is false.
ReleaseUpdateInfo releaseFromData(const Json& data) {
  if (!data.is_object()) throw ApiStateError(kInvalidRelease);
  ReleaseUpdateInfo release;
  release.hasUpdate = Api::_requiredBool(firstNonNull(data, {"hasUpdate", "has_update"}));
  release.latestVersion = Api::_firstText(data, {"latestVersion", "latest_version", "version"});
  release.latestBuild = _toInt(firstNonNull(data, {"latestBuild", "latest_build"}));
  release.downloadUrl = Api::_firstText(data, {"downloadUrl", "download_url"});
  if (release.hasUpdate &&
      (release.latestVersion.empty() || release.latestBuild <= 0 || release.downloadUrl.empty())) {
    throw ApiStateError(kInvalidRelease);
  }
  // The size is optional and keeps its default when neither key is there. A key that is there
  // sends its value through the required-integer reader, even when there is no update.
  if (fields::hasKey(data, "fileSize") || fields::hasKey(data, "file_size")) {
    release.fileSize =
        Api::_requiredInt(firstNonNull(data, {"fileSize", "file_size"}), kInvalidRelease);
  }
  const std::string level =
      fields::lowerCased(Api::_firstText(data, {"updateLevel", "update_level"}));
  // One true flag is enough and a later false does not undo it: forceUpdate false with mandatory
  // true gives forced.
  bool forced = false;
  for (const char* key : {"forceUpdate", "force_update", "mandatory", "force_exit"}) {
    forced = forced || _toBool(fields::member(data, key));
  }
  // The lack of an update outranks the flags, so hasUpdate false with mandatory true still gives
  // "none". With an update, a level other than "required" ends as "recommended" unless a flag
  // forces it.
  if (!release.hasUpdate) {
    release.updateLevel = "none";
  } else if (forced || level == "required") {
    release.updateLevel = "required";
  } else {
    release.updateLevel = "recommended";
  }
  release.sha256 = Api::_firstText(data, {"sha256"});
  release.releaseNotes = Api::_firstText(data, {"releaseNotes", "release_notes", "reason"});
  return release;
}

QCoro::Task<ReleaseUpdateInfo> checkReleaseOf(std::shared_ptr<Api> api, std::int64_t build,
                                              std::string version) {
  const QUrl url = api->_apiRootUri({{"app", "halvyn"},
                                     {"platform", "windows"},
                                     {"arch", ClientActivationReporter::runtimeArch()},
                                     {"channel", "stable"},
                                     {"currentVersion", version},
                                     {"currentBuild", std::to_string(build)}});
  auto sending = api->_sendRequest(url, requestOptions("GET"));
  const HttpResponse response = co_await std::move(sending);
  const Json envelope = Api::_decodeApiEnvelope(response);
  const Json success = Api::_member(envelope, "success");
  // Success takes both a 2xx status and a boolean true. A 200 whose success is the number 1 falls
  // through to the refusal below and, without an error object, throws "200".
  if (response.statusCode >= 200 && response.statusCode <= 299 && success.is_boolean() &&
      success.get<bool>()) {
    ReleaseUpdateInfo release = releaseFromData(Api::_member(envelope, "data"));
    // This branch just leaves a trace in the log; the release is returned either way.
    if (release.hasUpdate && !release.hasInstallerDigest()) {
      qCWarning(lcApi) << "release" << release.identity().c_str()
                       << "names no installer digest; it will not be installed";
    }
    co_return release;
  }
  const Json error = Api::_member(envelope, "error");
  const Json message = Api::_member(error, "message");
  throw ReleaseCheckError(error.is_object() && !message.is_null()
                              ? jsonTextForm(message)
                              : std::to_string(response.statusCode));
}

// Awaits the answer and drops its JSON, which makes a void task of the request; a failure still
// reaches the caller.
QCoro::Task<void> sendOnly(std::shared_ptr<Api> api, std::string path,
                           Api::RequestOptions options) {
  auto requesting = api->_request(std::move(path), std::move(options));
  co_await std::move(requesting);
}

QCoro::Task<TrafficSnapshot> fetchLiveTrafficOf(std::shared_ptr<Api> api, std::string token) {
  auto requesting = api->_request("/client/live-traffic", requestOptions("GET", std::move(token)));
  const Json data = co_await std::move(requesting);
  if (!data.is_object()) throw ApiStateError(kInvalidLiveTraffic);
  // The first value that is there decides; a later key does not stand in for a bad one.
  const auto rate = [&](std::initializer_list<std::string_view> keys) {
    for (const auto key : keys) {
      const Json value = Api::_member(data, key);
      if (Api::_isPresent(value)) return Api::_requiredInt64({value}, kInvalidLiveTraffic);
    }
    // A rate found under none of the keys counts as a malformed answer, so it is not mistaken for
    // a rate of 0.
    throw ApiStateError(kInvalidLiveTraffic);
  };
  TrafficSnapshot snapshot;
  snapshot.download = rate({"linkDownBytesPerSec", "link_down_bytes_per_sec", "down", "download"});
  snapshot.upload = rate({"linkUpBytesPerSec", "link_up_bytes_per_sec", "up", "upload"});
  co_return snapshot;
}

QCoro::Task<void> reportUsageOf(std::shared_ptr<Api> api, std::string token,
                                UsageReportInput report) {
  std::string deviceId = trimText(report.deviceId);
  // The device identity is looked up just when the trimmed id is empty, so a report that brings
  // its own id skips that wait.
  if (deviceId.empty()) {
    auto identifying = api->deviceIdentity();
    const ClientDeviceIdentity identity = co_await std::move(identifying);
    deviceId = identity.id();
  }
  // Clamped before the sum, so that the total matches the two parts sent: upload -5 and download
  // 100 go out as 0, 100 and a total of 100, not 95.
  const std::int64_t upload = std::max<std::int64_t>(0, report.uploadBytes);
  const std::int64_t download = std::max<std::int64_t>(0, report.downloadBytes);
  Json body = Json::object();
  body["node_name"] = report.nodeName;
  body["source"] = "windows-client";
  body["device_id"] = deviceId;
  body["upload_bytes"] = upload;
  body["download_bytes"] = download;
  body["total_bytes"] = upload + download;
  body["recorded_at"] = formatRoutingTime(report.recordedAt);
  if (!report.nonce.empty()) body["nonce"] = report.nonce;
  auto requesting = api->_request("/client/usage/report",
                                  requestOptions("POST", std::move(token), std::move(body)));
  co_await std::move(requesting);
}

QCoro::Task<PortalContent> fetchPortalContentOf(std::shared_ptr<Api> api) {
  auto requesting = api->_request("/portal-content", requestOptions("GET"));
  const Json data = co_await std::move(requesting);
  co_return PortalContent::fromJson(data);
}

}  // namespace

// Not a coroutine itself: shared_from_this() runs during the call, so the api object must already
// be owned by a shared_ptr, or std::bad_weak_ptr is thrown here. The same holds for the methods
// below.
QCoro::Task<ReleaseUpdateInfo> HALVYNApi::checkReleaseUpdate(std::int64_t currentBuild,
                                                             std::string currentVersion) {
  return checkReleaseOf(shared_from_this(), currentBuild, std::move(currentVersion));
}

QCoro::Task<void> HALVYNApi::submitClientFeedback(std::string accessToken,
                                                  ClientFeedbackSubmission submission) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  // The body is complete before the first suspension, so nothing of the submission has to be kept
  // for the request. The cast to seconds cuts off fractions: 59,999 ms would go out as 59.
  Json body = Json::object();
  body["platform"] = "windows";
  body["app_version"] = HALVYN_VERSION;
  body["app_build"] = kAppBuild;
  body["rating"] = submission.rating;
  body["reasons"] = submission.reasons;
  body["comment"] = submission.comment;
  body["node_name"] = submission.session.nodeName;
  body["session_duration_seconds"] = duration_cast<seconds>(submission.session.duration).count();
  body["proxy_mode"] = std::string(nameOf(submission.session.proxyMode));
  body["protocol_scene"] = std::string(nameOf(submission.session.protocolScene));
  return sendOnly(shared_from_this(), "/client/feedback",
                  requestOptions("POST", std::move(accessToken), std::move(body)));
}

QCoro::Task<TrafficSnapshot> HALVYNApi::fetchLiveTraffic(std::string accessToken) {
  return fetchLiveTrafficOf(shared_from_this(), std::move(accessToken));
}

QCoro::Task<void> HALVYNApi::reportUsage(std::string accessToken, UsageReportInput report) {
  return reportUsageOf(shared_from_this(), std::move(accessToken), std::move(report));
}

QCoro::Task<PortalContent> HALVYNApi::fetchPortalContent() {
  return fetchPortalContentOf(shared_from_this());
}

}  // namespace halvyn
