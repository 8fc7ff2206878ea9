#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvyn {

class ApiEndpointResolver;

// The service's built-in names, fixed for the build. The first domain is the primary one; its
// API host is the first built-in API host and the host of the built-in base URL.
const std::vector<std::string>& builtInDomains();
// "api." followed by each built-in domain, in the same order.
const std::vector<std::string>& builtInApiHosts();
// "https://api.<primary domain>/api/v1"
const std::string& builtInApiBaseUrl();
// "https://www.<primary domain>"
const std::string& defaultWebsiteBaseUrl();
// Static-file and CDN copies of the signed endpoint list document, in the order they are tried.
const std::vector<std::string>& builtInEndpointMirrorUrls();

// True for an https URL without user information, query or fragment, on port 443 (or none),
// whose path without trailing "/" is "/api/v1" and whose host is a built-in API host or one of
// `extraHosts`.
bool isProductionApiBaseUrl(const std::string& url,
                            const std::vector<std::string>& extraHosts = {});
// "https://" + the normalised host + "/api/v1".
std::string apiBaseUrlForHost(const std::string& host);
// The built-in base URL for any production URL (on a built-in or signed host), so that records
// stored per backend keep one key whichever host is active; other URLs unchanged.
std::string normalizeApiPersistenceScope(const std::string& baseUrl,
                                         const std::vector<std::string>& signedApiHosts);
// The built-in domain that the host is, or is a subdomain of.
std::optional<std::string> halvynBuiltInFamilyOf(const std::string& host);

// Read-only views of the process's endpoint resolver for the rest of the app; with no resolver
// every answer comes from the built-in values.
class ApiEndpoints {
 public:
  explicit ApiEndpoints(std::shared_ptr<const ApiEndpointResolver> resolver = nullptr)
      : _resolver(std::move(resolver)) {}

  std::string activeApiHost() const;
  std::vector<std::string> candidateApiHosts() const;
  std::vector<std::string> signedApiHosts() const;
  std::vector<std::string> signedWebsiteHosts() const;
  std::vector<std::string> effectiveWebsiteHosts() const;
  bool failoverAllowed() const;
  // "https://" + the website host that belongs to the active API host (no trailing "/").
  std::string websiteBaseUrl() const;
  // A host of a built-in domain or one that the signed list names.
  bool isOfficialDownloadHost(const std::string& host) const;
  std::string persistenceScope(const std::string& baseUrl) const {
    return normalizeApiPersistenceScope(baseUrl, signedApiHosts());
  }

 private:
  std::shared_ptr<const ApiEndpointResolver> _resolver;
};

}  // namespace halvyn
