/*
 * Builds the service's host names and URLs from one list of domains and decides which URLs and
 * hosts belong to the service. Each built-in value is derived from the one before it: domains give
 * API hosts, and the first of these gives the base URL. ApiEndpoints holds no state but a shared
 * resolver, asks it for the host in use, and falls back to the built-in values without one. Hosts
 * that come in as arguments are normalised before they are compared.
 */
#include "services/api/api_endpoints.h"

#include <QString>
#include <QUrl>
#include <algorithm>

#include "services/api/endpoint_resolver.h"

namespace halvyn {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool startsWith(const std::string& text, const std::string& prefix) {
  // A text shorter than the prefix simply compares unequal; position 0 is valid even in an empty
  // text, so this cannot throw.
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

const std::vector<std::string>& builtInDomains() {
  static const std::vector<std::string> domains = {"halvyn.com", "halvyn.net", "halvyn.org"};
  return domains;
}

const std::vector<std::string>& builtInApiHosts() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // and the order in which source files initialise does not matter.
  static const std::vector<std::string> hosts = [] {
    std::vector<std::string> out;
    for (const auto& domain : builtInDomains()) out.push_back("api." + domain);
    return out;
  }();
  return hosts;
}

const std::string& builtInApiBaseUrl() {
  static const std::string url = "https://" + builtInApiHosts().front() + "/api/v1";
  return url;
}

const std::string& defaultWebsiteBaseUrl() {
  static const std::string url = "https://www." + builtInDomains().front();
  return url;
}

const std::vector<std::string>& builtInEndpointMirrorUrls() {
  static const std::vector<std::string> mirrors = {
      "https://halvyn.github.io/endpoints/endpoints.json",
      "https://cdn.jsdelivr.net/gh/halvyn/endpoints@main/endpoints.json",
      "https://raw.githubusercontent.com/halvyn/endpoints/main/endpoints.json",
      "https://halvyn-endpoints.pages.dev/endpoints.json",
  };
  return mirrors;
}

bool isProductionApiBaseUrl(const std::string& url, const std::vector<std::string>& extraHosts) {
  // Strict mode makes a malformed URL invalid where the tolerant mode would repair it.
  const QUrl parsed(QString::fromStdString(url).trimmed(), QUrl::StrictMode);
  if (!parsed.isValid() || parsed.scheme().toLower() != QLatin1String("https")) return false;
  if (!parsed.userInfo().isEmpty() || parsed.hasQuery() || parsed.hasFragment()) return false;
  if (parsed.port() != -1 && parsed.port() != 443) return false;
  // "/api/v1//" becomes "/api/v1", while a bare "/" becomes empty and fails the comparison below,
  // which is case-sensitive.
  QString path = parsed.path();
  while (path.endsWith(QLatin1Char('/'))) path.chop(1);
  if (path != QLatin1String("/api/v1")) return false;
  const std::string host = normalizeEndpointHost(parsed.host().toStdString());
  if (host.empty()) return false;
  if (contains(builtInApiHosts(), host)) return true;
  // Extra hosts are normalised here, so callers may pass them as they were received.
  return std::any_of(extraHosts.begin(), extraHosts.end(), [&](const std::string& extra) {
    return normalizeEndpointHost(extra) == host;
  });
}

std::string apiBaseUrlForHost(const std::string& host) {
  return "https://" + normalizeEndpointHost(host) + "/api/v1";
}

std::string normalizeApiPersistenceScope(const std::string& baseUrl,
                                         const std::vector<std::string>& signedApiHosts) {
  return isProductionApiBaseUrl(baseUrl, signedApiHosts) ? builtInApiBaseUrl() : baseUrl;
}

std::optional<std::string> halvynBuiltInFamilyOf(const std::string& host) {
  const std::string normalised = normalizeEndpointHost(host);
  for (const auto& domain : builtInDomains()) {
    if (normalised == domain) return domain;
    // The length test keeps the subtraction from wrapping and demands at least one character
    // before the dot. For "api.halvyn.com" (14 characters, domain 10) the comparison starts at 3
    // and finds ".halvyn.com"; for "nothalvyn.com" it starts at 2, finds "thalvyn.com" and fails,
    // because the dot is part of what is compared.
    if (normalised.size() > domain.size() + 1 &&
        normalised.compare(normalised.size() - domain.size() - 1, std::string::npos,
                           "." + domain) == 0) {
      return domain;
    }
  }
  return std::nullopt;
}

std::string ApiEndpoints::activeApiHost() const {
  return _resolver ? _resolver->activeHost() : builtInApiHosts().front();
}

std::vector<std::string> ApiEndpoints::candidateApiHosts() const {
  return _resolver ? _resolver->candidateHosts() : builtInApiHosts();
}

std::vector<std::string> ApiEndpoints::signedApiHosts() const {
  // A resolver may exist before it holds a signed list; both cases give an empty list, so callers
  // need no check of their own.
  if (!_resolver || !_resolver->signedList()) return {};
  return _resolver->signedList()->allApiHosts();
}

std::vector<std::string> ApiEndpoints::signedWebsiteHosts() const {
  if (!_resolver || !_resolver->signedList()) return {};
  return _resolver->signedList()->allWebsiteHosts();
}

std::vector<std::string> ApiEndpoints::effectiveWebsiteHosts() const {
  return _resolver ? _resolver->effectiveWebsiteHosts() : std::vector<std::string>{};
}

bool ApiEndpoints::failoverAllowed() const { return isProductionApiBaseUrl(builtInApiBaseUrl()); }

std::string ApiEndpoints::websiteBaseUrl() const {
  const std::string active = activeApiHost();
  const auto signedWebsites = signedWebsiteHosts();
  if (startsWith(active, "api.")) {
    const std::string domain = active.substr(4);
    const std::string website = "www." + domain;
    if (contains(builtInDomains(), domain) || contains(signedWebsites, website)) {
      return "https://" + website;
    }
  }
  const auto effective = effectiveWebsiteHosts();
  if (!effective.empty()) return "https://" + effective.front();
  if (!signedWebsites.empty()) return "https://" + signedWebsites.front();
  return defaultWebsiteBaseUrl();
}

bool ApiEndpoints::isOfficialDownloadHost(const std::string& host) const {
  const std::string normalised = normalizeEndpointHost(host);
  if (normalised.empty()) return false;
  // Subdomains count for built-in domains only; a signed host has to match in full.
  if (halvynBuiltInFamilyOf(normalised)) return true;
  return contains(signedApiHosts(), normalised) || contains(signedWebsiteHosts(), normalised);
}

}  // namespace halvyn
