/*
 * Parses the "--dev-" switches that point the program at a developer's own backend, and reads the
 * files that go with them. `parseDevBackendSwitches` separates them from the other arguments and
 * checks each value before storing it. `readDevSwitchesFile` collects such switches from a text
 * file, and `loadDevCaFiles` turns certificate paths into certificates. Problems are gathered as
 * messages and do not stop the work, so one run can report several; the caller must look at the
 * errors itself.
 */
#include "app/dev_backend_switches.h"

#include <QFile>
#include <QHostAddress>
#include <QString>

#include "base/codec/base64.h"
#include "services/api/endpoint_resolver.h"
#include "services/diagnostics/diagnostic_url.h"
#include "services/guest/guest_authorization.h"

namespace halvyn {

namespace {

constexpr std::string_view kPrefix = "--dev-";

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Takes digits only, so signs and spaces are refused. The limit of five characters keeps `value`
// at 99999 or less, far from overflow, before the range check: "65535" passes, "65536" does not.
std::optional<std::uint16_t> portOf(const std::string& text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// "NAME=IP:PORT" with a literal IP address ("[v6]" for IPv6): the switch never looks a name up.
std::optional<DevHostRoute> hostRouteOf(const std::string& value, std::string* problem) {
  // `problem` must not be null and is written only when the result is empty.
  const auto equals = value.find('=');
  if (equals == std::string::npos) {
    *problem = "expected NAME=IP:PORT";
    return std::nullopt;
  }
  DevHostRoute route;
  route.host = normalizeEndpointHost(value.substr(0, equals));
  const std::string target = value.substr(equals + 1);
  // The last colon is the one before the port, as an IPv6 address has colons of its own:
  // "[::1]:8443" splits into "[::1]" and "8443", and the brackets are then removed.
  const auto colon = target.rfind(':');
  if (route.host.empty() || colon == std::string::npos) {
    *problem = "expected NAME=IP:PORT";
    return std::nullopt;
  }
  std::string address = target.substr(0, colon);
  if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  QHostAddress parsed;
  if (!parsed.setAddress(QString::fromStdString(address))) {
    *problem = "not an IP address: " + address;
    return std::nullopt;
  }
  const auto port = portOf(target.substr(colon + 1));
  if (!port) {
    *problem = "not a port: " + target.substr(colon + 1);
    return std::nullopt;
  }
  // Stored as Qt writes the parsed address, not as it was typed.
  route.address = parsed.toString().toStdString();
  route.port = *port;
  return route;
}

}  // namespace

DevSwitchParse parseDevBackendSwitches(const std::vector<std::string>& arguments) {
  DevSwitchParse out;
  for (const auto& argument : arguments) {
    if (!startsWith(argument, kPrefix)) {
      // Other arguments keep their order and are passed on unchanged.
      out.remaining.push_back(argument);
      continue;
    }
    const auto equals = argument.find('=');
    const std::string name = argument.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : argument.substr(equals + 1);
    const auto fail = [&](const std::string& problem) {
      out.errors.push_back(name + ": " + problem);
    };
    if (equals == std::string::npos || value.empty()) {
      fail("needs a value (" + name + "=...)");
      continue;
    }
    auto& s = out.switches;
    // Hosts, certificate files and endpoint keys add up when repeated; for the other switches the
    // last valid value wins.
    if (name == "--dev-api-host") {
      std::string problem;
      auto route = hostRouteOf(value, &problem);
      if (!route) {
        fail(problem);
        continue;
      }
      s.hosts.push_back(std::move(*route));
    } else if (name == "--dev-extra-ca") {
      s.extraCaFiles.push_back(value);
    } else if (name == "--dev-endpoint-key") {
      const auto colon = value.find(':');
      const std::string id = colon == std::string::npos ? "" : value.substr(0, colon);
      const std::string key = colon == std::string::npos ? "" : value.substr(colon + 1);
      // A missing colon leaves `id` empty, which the next check refuses. Decoding serves only to
      // test the length; the key is stored as the text given.
      const auto raw = base64Decode(key);
      if (id.empty() || !raw || raw->size() != 32) {
        fail("expected ID:BASE64 of a 32-byte Ed25519 public key");
        continue;
      }
      s.endpointKeys.emplace_back(id, key);
    } else if (name == "--dev-guest-key") {
      if (GuestCapabilityKey::fromBase64Url(value).publicKey.empty()) {
        fail("expected 43 characters of base64url (a 32-byte Ed25519 public key)");
        continue;
      }
      s.guestKey = value;
    } else if (name == "--dev-controller-port") {
      const auto port = portOf(value);
      if (!port) {
        fail("not a port: " + value);
        continue;
      }
      s.controllerPort = *port;
    } else if (name == "--dev-health-probe-url") {
      try {
        s.healthProbeUrl = diagnosticHttpUrlFromInput(value);
      } catch (const DiagnosticUrlFormatError&) {
        fail("expected an http or https URL");
        continue;
      }
    } else if (name == "--dev-data-dir") {
      // `value` is not empty here, so `front()` is valid. "/srv/dev" and "D:\dev" pass, while
      // "dev" and a bare "D:" are refused.
      if (value.front() != '/' && !(value.size() > 2 && value[1] == ':')) {
        fail("expected an absolute folder");
        continue;
      }
      s.dataDirectory = value;
    } else {
      fail("unknown developer switch");
    }
  }
  return out;
}

std::vector<std::string> readDevSwitchesFile(const std::string& path,
                                             std::vector<std::string>* errors) {
  std::vector<std::string> switches;
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) {
    errors->push_back(std::string(kDevSwitchesFileVariable) + ": cannot read " + path);
    return switches;
  }
  for (const QByteArray& raw : file.readAll().split('\n')) {
    // Trimming also removes the carriage return of Windows line endings. There is no comment
    // syntax: a line starting with "#" is reported as an error.
    const std::string line = raw.trimmed().toStdString();
    if (line.empty()) continue;
    if (!startsWith(line, kPrefix)) {
      errors->push_back(std::string(kDevSwitchesFileVariable) +
                        ": not a developer switch: " + line);
      continue;
    }
    switches.push_back(line);
  }
  return switches;
}

// A file may hold several PEM certificates, and all of them are added. One that is unreadable or
// holds none is reported and skipped, so the result can be shorter than `files` or empty.
QList<QSslCertificate> loadDevCaFiles(const std::vector<std::string>& files,
                                      std::vector<std::string>* errors) {
  QList<QSslCertificate> roots;
  for (const auto& path : files) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) {
      errors->push_back("--dev-extra-ca: cannot read " + path);
      continue;
    }
    const auto certificates = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    if (certificates.isEmpty()) {
      errors->push_back("--dev-extra-ca: no PEM certificate in " + path);
      continue;
    }
    roots.append(certificates);
  }
  return roots;
}

}  // namespace halvyn
