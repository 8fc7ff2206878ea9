/*
 * Asks three public services for the IP address and location they see and gives one row per
 * service. queryAll() checks the port, builds one HTTP client through _createClient() and starts a
 * queryProvider() for each service, which times the request and passes the body to that service's
 * reader. A reader throws on a body it cannot use, and queryProvider() turns that, like a timeout
 * or a bad status, into a row with an error text. One failing service thus leaves the other rows
 * intact.
 */
#include "services/network_test/ip_test_service.h"

#include <QUrl>
#include <chrono>
#include <functional>
#include <map>
#include <utility>

#include "base/async/with_timeout.h"
#include "base/codec/ip_literal.h"
#include "common/json_parse.h"
#include "l10n/runtime_error_text.h"
#include "models/json_readers.h"

namespace halvyn {

// Each code has a space on both sides, also across the joined lines, because countryCodeFromText()
// searches for the code with its spaces. A new code must keep this, the last one included.
const std::string_view kIsoCountryCodes =
    " AD AE AF AG AI AL AM AO AQ AR AS AT AU AW AX AZ"
    " BA BB BD BE BF BG BH BI BJ BL BM BN BO BQ BR BS BT BV BW BY BZ"
    " CA CC CD CF CG CH CI CK CL CM CN CO CR CU CV CW CX CY CZ"
    " DE DJ DK DM DO DZ EC EE EG EH ER ES ET FI FJ FK FM FO FR"
    " GA GB GD GE GF GG GH GI GL GM GN GP GQ GR GS GT GU GW GY"
    " HK HM HN HR HT HU ID IE IL IM IN IO IQ IR IS IT JE JM JO JP"
    " KE KG KH KI KM KN KP KR KW KY KZ LA LB LC LI LK LR LS LT LU LV LY"
    " MA MC MD ME MF MG MH MK ML MM MN MO MP MQ MR MS MT MU MV MW MX MY MZ"
    " NA NC NE NF NG NI NL NO NP NR NU NZ OM PA PE PF PG PH PK PL PM PN PR PS PT PW PY QA"
    " RE RO RS RU RW SA SB SC SD SE SG SH SI SJ SK SL SM SN SO SR SS ST SV SX SY SZ"
    " TC TD TF TG TH TJ TK TL TM TN TO TR TT TV TW TZ UA UG UM US UY UZ"
    " VA VC VE VG VI VN VU WF WS YE YT ZA ZM ZW ";

namespace {

constexpr const char* kLocationSeparator = " \xC2\xB7 ";  // space, middle dot, space
// Limits each provider's whole request on its own, in milliseconds.
constexpr Millis kProviderLimit{10000};

// Empty parts leave no doubled separator: "DE", "" and "Berlin" joined with ", " give "DE,
// Berlin".
std::string joinNonEmpty(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// A member as trimmed text: texts as they are, numbers and booleans in their text form,
// absent and null members empty.
std::string memberText(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  if (it->is_string()) return trimText(it->get<std::string>());
  return trimText(jsonTextForm(*it));
}

// Works byte by byte on a to z only, so UTF-8 sequences pass unchanged and the locale plays no
// part.
std::string upperAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// What sets one service apart: where to ask, with which headers, and the reader that turns the
// body and the elapsed milliseconds into a row.
struct Provider {
  const char* label;
  std::string host;
  const char* path;
  HttpHeaders headers;
  IpTestResult (*reader)(std::string_view, std::int64_t);
};

// The client and the provider come by value, so the coroutine keeps its own copies while it is
// suspended; queryAll() passes the provider as a temporary.
QCoro::Task<IpTestResult> queryProvider(std::shared_ptr<HttpClient> client, Provider provider,
                                        TimerService* timers) {
  const std::int64_t started = timers->nowMs();
  try {
    HttpRequest request;
    request.url = QUrl(QString::fromStdString("https://" + provider.host + provider.path));
    request.headers = provider.headers;
    auto sending = client->send(std::move(request));
    auto limited = withTimeout(std::move(sending), kProviderLimit, timers);
    HttpResponse response = co_await std::move(limited);
    // Taken before the body is parsed, so the row shows the time of the request alone.
    const std::int64_t elapsed = timers->nowMs() - started;
    // Any 2xx status goes on to the reader; a 304 or 404 becomes an error row through the catch
    // below.
    if (response.statusCode < 200 || response.statusCode > 299) {
      throw HttpError("HTTP " + std::to_string(response.statusCode));
    }
    IpTestResult row = provider.reader(response.text(), elapsed);
    row.providerLabel = provider.label;
    co_return row;
  } catch (...) {
    IpTestResult row;
    row.providerLabel = provider.label;
    // The time up to the failure, so a request that hits the limit shows about 10000 ms.
    row.elapsedMs = timers->nowMs() - started;
    row.error = formatRuntimeError(std::current_exception());
    co_return row;
  }
}

}  // namespace

namespace {

std::string countryCodeFromText(std::string_view value) {
  const std::string code = upperAscii(trimText(value));
  // The length check must come first: a longer text such as "AE AF" would otherwise be found in
  // the list as well. So " de " gives "DE", while "DEU" and the unlisted "XX" give the empty text.
  if (code.size() != 2) return "";
  if (kIsoCountryCodes.find(" " + code + " ") == std::string_view::npos) return "";
  return code;
}

}  // namespace

std::string normalizeIpTestCountryCode(const Json& value) {
  if (value.is_null()) return "";
  // A JSON string is taken by its content; other values go through their text form and rarely pass
  // the two-letter check.
  return countryCodeFromText(value.is_string() ? value.get<std::string>() : jsonTextForm(value));
}

IpTestResult parseIpInfoResult(std::string_view body, std::int64_t elapsedMs) {
  const auto parsed = parseJson(body);
  if (!parsed || !parsed->is_object()) throw IpTestFormatError("Invalid IPinfo response");
  const Json& object = *parsed;
  IpTestResult row;
  row.providerLabel = "IPinfo";
  row.elapsedMs = elapsedMs;
  row.ip = memberText(object, "ip");
  // The address is the one member a row cannot do without; the others may be missing and are then
  // left out of the location.
  if (row.ip.empty()) throw IpTestFormatError("Missing IP address");
  row.location = joinNonEmpty({memberText(object, "country"), memberText(object, "region"),
                               memberText(object, "city"), memberText(object, "org")},
                              kLocationSeparator);
  // Checked apart from the location: an unlisted country still shows there but leaves countryCode
  // empty.
  row.countryCode = countryCodeFromText(memberText(object, "country"));
  return row;
}

IpTestResult parseGeoLookupResult(std::string_view body, std::int64_t elapsedMs) {
  const auto parsed = parseJson(body);
  if (!parsed || !parsed->is_object()) throw IpTestFormatError("Invalid GeoLookup response");
  const Json& object = *parsed;
  const auto ipMember = object.find("ip");
  std::string ip;
  if (ipMember != object.end() && ipMember->is_string())
    ip = trimText(ipMember->get<std::string>());
  // Stricter than the other two readers: the address must be a JSON string and must parse as an IP
  // literal.
  if (ip.empty() || !parseIpLiteral(ip)) throw IpTestFormatError("Missing or invalid IP address");

  const std::string code = memberText(object, "country_code");
  const std::string asn = memberText(object, "asn");
  std::string organisation;
  // The first non-empty member in this order names the network.
  for (const char* key : {"asn_organization", "organization", "isp"}) {
    organisation = memberText(object, key);
    if (!organisation.empty()) break;
  }
  // The prefix is added only where it is missing: 64500 and "AS64500" both give "AS64500", and no
  // number gives no label.
  const std::string asLabel = asn.empty() ? "" : (asn.rfind("AS", 0) == 0 ? asn : "AS" + asn);
  const std::string network = joinNonEmpty({asLabel, organisation}, " ");
  // The country member stands in for a missing code in the location only; countryCode below is
  // taken from the code alone.
  const std::string country = code.empty() ? memberText(object, "country") : code;

  IpTestResult row;
  row.providerLabel = "GeoLookup";
  row.elapsedMs = elapsedMs;
  row.ip = ip;
  row.location =
      joinNonEmpty({country, memberText(object, "region"), memberText(object, "city"), network},
                   kLocationSeparator);
  row.countryCode = countryCodeFromText(code);
  return row;
}

// Reads lines of the form name=value into a map, then picks the members it needs. Lines without a
// name or an equals sign are skipped, and a repeated name keeps its last value.
IpTestResult parseCloudflareResult(std::string_view body, std::int64_t elapsedMs) {
  std::map<std::string, std::string> entries;
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t end = body.find('\n', start);
    // The last line may lack a newline. Its end is then the body's size, which puts start one past
    // it and ends the loop: for "a=1" start goes from 0 to 4.
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Splits at the first equals sign, so a value may contain more of them.
    const std::size_t equals = line.find('=');
    if (equals != std::string_view::npos && equals > 0) {
      entries[trimText(line.substr(0, equals))] = trimText(line.substr(equals + 1));
    }
    start = end + 1;
  }
  const auto entry = [&entries](const char* key) {
    const auto it = entries.find(key);
    return it == entries.end() ? std::string() : it->second;
  };
  IpTestResult row;
  row.providerLabel = "Cloudflare";
  row.elapsedMs = elapsedMs;
  row.ip = entry("ip");
  if (row.ip.empty()) throw IpTestFormatError("Missing IP address");
  row.location = joinNonEmpty({entry("loc"), entry("colo")}, kLocationSeparator);
  row.countryCode = countryCodeFromText(entry("loc"));
  return row;
}

std::shared_ptr<HttpClient> DefaultIpTestService::_createClient(
    std::optional<int> mixedPort) const {
  HttpClientOptions options = _settings.client;
  options.timers = _settings.timers;
  options.connectTimeout = Millis(10000);
  // With a port the requests go through the HTTP proxy on this machine, so the services see the
  // address that proxy leaves from. Without one the settings choose between the environment's
  // proxy and a direct connection.
  if (mixedPort) {
    options.proxyUse = HttpClientOptions::ProxyUse::httpProxy;
    options.proxyHost = "127.0.0.1";
    // The cast relies on the range check in queryAll(); 65536 would wrap to 0.
    options.proxyPort = static_cast<std::uint16_t>(*mixedPort);
  } else {
    options.proxyUse = _settings.useEnvironmentProxy ? HttpClientOptions::ProxyUse::environment
                                                     : HttpClientOptions::ProxyUse::direct;
  }
  return std::make_shared<HttpClient>(std::move(options));
}

QCoro::Task<std::vector<IpTestResult>> DefaultIpTestService::queryAll(
    std::optional<int> mixedPort) {
  // Being a coroutine, this reports a bad port when the task is awaited, not at the call.
  if (mixedPort && (*mixedPort < 1 || *mixedPort > 65535)) {
    throw std::invalid_argument("Invalid mixedPort: " + std::to_string(*mixedPort));
  }
  std::shared_ptr<HttpClient> client = _createClient(mixedPort);
  TimerService* timers = _settings.timers;
  const HttpHeaders noCache{{"Cache-Control", "no-cache"}};
  // The three start at once (tasks run eagerly) and are collected in the fixed order.
  auto ipInfo = queryProvider(
      client, Provider{"IPinfo", _settings.ipInfoHost, "/json", noCache, &parseIpInfoResult},
      timers);
  auto geoLookup = queryProvider(client,
                                 Provider{"GeoLookup",
                                          _settings.geoLookupHost,
                                          "/geoip",
                                          {{"Cache-Control", "no-cache"},
                                           {"Accept", "application/json"},
                                           {"User-Agent", "HALVYN/1.0"}},
                                          &parseGeoLookupResult},
                                 timers);
  auto cloudflare = queryProvider(client,
                                  Provider{"Cloudflare", _settings.cloudflareHost, "/cdn-cgi/trace",
                                           noCache, &parseCloudflareResult},
                                  timers);
  std::vector<IpTestResult> rows;
  try {
    // Awaiting in turn fixes the row order whichever answer comes first. The requests overlap, so
    // answers after 2, 3 and 1 s take about 3 s in all, not 6.
    rows.push_back(co_await std::move(ipInfo));
    rows.push_back(co_await std::move(geoLookup));
    rows.push_back(co_await std::move(cloudflare));
  } catch (...) {
    // Provider failures arrive as rows, so this handles what escapes them; the client is closed on
    // this path too.
    client->close();
    throw;
  }
  // Closed only after all three rows are in, since the requests share this client.
  client->close();
  co_return rows;
}

}  // namespace halvyn
