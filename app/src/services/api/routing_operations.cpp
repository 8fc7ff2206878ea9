/*
 * Reads and changes the account's routing rules through requests below one base path. The
 * HALVYNApi methods are plain functions that build a path and options and hand them to one of
 * three coroutines, chosen by the type the answer is read as: snapshot, revision or preview. The
 * four methods that change something also send the revision the caller expects, and
 * isRoutingRevisionConflict recognises the error code for a revision conflict.
 */
#include "services/api/routing_operations.h"

#include "models/json_readers.h"
#include "services/api/halvyn_api.h"

namespace halvyn {

namespace {

// Used alone for the snapshot; the other paths append to it, so the rule paths contain "/rules"
// after "routing-rules".
constexpr const char* kRulesPath = "/me/routing-rules";

// When no body is given the options hold nullopt, as in the two GET requests.
HALVYNApi::RequestOptions call(std::string method, std::string token,
                               std::optional<Json> body = std::nullopt) {
  HALVYNApi::RequestOptions options;
  options.method = std::move(method);
  options.token = std::move(token);
  options.body = std::move(body);
  return options;
}

// Rule 42 gives "/me/routing-rules/rules/42".
std::string rulePath(std::int64_t ruleId) {
  return std::string(kRulesPath) + "/rules/" + std::to_string(ruleId);
}

// Shared by moving a rule and setting the default action; the path and method tell the two apart,
// not the body.
Json actionBody(RoutingAction action, std::int64_t expectedRevision) {
  Json body = Json::object();
  body["action"] = std::string(apiValue(action));
  body["expectedRevision"] = expectedRevision;
  return body;
}

// The parameters are taken by value so that they live in the coroutine frame. Since _request is
// called through api, that copy keeps the object alive until the answer has been read. An
// exception from the request or from fromJson reaches whoever awaits the task.
QCoro::Task<AccountRoutingSnapshot> snapshotCall(std::shared_ptr<HALVYNApi> api, std::string path,
                                                 HALVYNApi::RequestOptions options) {
  auto requesting = api->_request(std::move(path), std::move(options));
  const Json data = co_await std::move(requesting);
  co_return AccountRoutingSnapshot::fromJson(data);
}

QCoro::Task<RoutingRevisionInfo> revisionCall(std::shared_ptr<HALVYNApi> api, std::string path,
                                              HALVYNApi::RequestOptions options) {
  auto requesting = api->_request(std::move(path), std::move(options));
  const Json data = co_await std::move(requesting);
  co_return RoutingRevisionInfo::fromJson(data);
}

QCoro::Task<RoutingDomainPreview> previewCall(std::shared_ptr<HALVYNApi> api, std::string path,
                                              HALVYNApi::RequestOptions options) {
  auto requesting = api->_request(std::move(path), std::move(options));
  const Json data = co_await std::move(requesting);
  co_return RoutingDomainPreview::fromJson(data);
}

}  // namespace

// Compares the whole code after trimming and upper-casing, so "routing_revision_conflict" matches
// while a longer code that merely contains it does not.
bool isRoutingRevisionConflict(const HALVYNApiError& error) {
  std::string code = trimText(error.code());
  for (char& c : code) {
    // Only ASCII letters are changed, independent of the locale; underscores and digits stay. For
    // 'r' the sum is 114 - 97 + 65 = 82, which is 'R'; the arithmetic is done in int, hence the
    // cast.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return code == "ROUTING_REVISION_CONFLICT";
}

QCoro::Task<AccountRoutingSnapshot> HALVYNApi::fetchRoutingRules(std::string accessToken) {
  return snapshotCall(shared_from_this(), kRulesPath, call("GET", std::move(accessToken)));
}

// The known revision travels in the query, as this GET has no body: 7 gives
// "/me/routing-rules/revision?knownRevision=7". A decimal integer needs no escaping there.
QCoro::Task<RoutingRevisionInfo> HALVYNApi::fetchRoutingRulesRevision(std::string accessToken,
                                                                      std::int64_t knownRevision) {
  return revisionCall(
      shared_from_this(),
      std::string(kRulesPath) + "/revision?knownRevision=" + std::to_string(knownRevision),
      call("GET", std::move(accessToken)));
}

// The domain is sent exactly as passed in, with no normalising here. No rule id is sent either,
// and the answer is read as a whole snapshot, not as a single rule.
QCoro::Task<AccountRoutingSnapshot> HALVYNApi::upsertRoutingRule(std::string accessToken,
                                                                 std::string domain,
                                                                 RoutingAction action,
                                                                 std::int64_t expectedRevision) {
  Json body = Json::object();
  body["domain"] = std::move(domain);
  body["action"] = std::string(apiValue(action));
  body["expectedRevision"] = expectedRevision;
  return snapshotCall(shared_from_this(), std::string(kRulesPath) + "/rules",
                      call("POST", std::move(accessToken), std::move(body)));
}

// Moving means giving an existing rule another action: the id in the path selects the rule, and
// its domain is not sent.
QCoro::Task<AccountRoutingSnapshot> HALVYNApi::moveRoutingRule(std::string accessToken,
                                                               std::int64_t ruleId,
                                                               RoutingAction action,
                                                               std::int64_t expectedRevision) {
  return snapshotCall(shared_from_this(), rulePath(ruleId),
                      call("PATCH", std::move(accessToken), actionBody(action, expectedRevision)));
}

QCoro::Task<AccountRoutingSnapshot> HALVYNApi::deleteRoutingRule(std::string accessToken,
                                                                 std::int64_t ruleId,
                                                                 std::int64_t expectedRevision) {
  // This DELETE carries a body because the expected revision is sent there, as in the other
  // changes.
  Json body = Json::object();
  body["expectedRevision"] = expectedRevision;
  return snapshotCall(shared_from_this(), rulePath(ruleId),
                      call("DELETE", std::move(accessToken), std::move(body)));
}

QCoro::Task<AccountRoutingSnapshot> HALVYNApi::setRoutingDefaultAction(
    std::string accessToken, RoutingAction action, std::int64_t expectedRevision) {
  return snapshotCall(shared_from_this(), std::string(kRulesPath) + "/preferences",
                      call("PUT", std::move(accessToken), actionBody(action, expectedRevision)));
}

// Sends no revision, unlike the changing methods. The raw input goes in the JSON body and not in
// the path, so it needs no URL escaping.
QCoro::Task<RoutingDomainPreview> HALVYNApi::previewRoutingDomain(std::string accessToken,
                                                                  std::string input) {
  Json body = Json::object();
  body["input"] = std::move(input);
  return previewCall(shared_from_this(), std::string(kRulesPath) + "/normalize",
                     call("POST", std::move(accessToken), std::move(body)));
}

}  // namespace halvyn
