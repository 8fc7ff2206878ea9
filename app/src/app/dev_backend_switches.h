#pragma once

// Developer switches that point a non-release build at another backend (a local demo or a
// staging server), beside "--api-base-url=" (RunningApp::kApiBaseUrlSwitch). Release builds never
// read them: the entry point only takes them when HALVYN_DEVELOPMENT_SWITCHES is defined
// (app/dev_switch_gate.h).
//
//   --dev-api-host=NAME=IP:PORT   sends NAME to IP:PORT (TLS still checks NAME); repeatable
//   --dev-extra-ca=FILE           a PEM file of roots the backend clients trust besides the
//                                 system's; repeatable
//   --dev-endpoint-key=ID:BASE64  a key the signed endpoint list is verified with, in place of
//                                 the built-in table; repeatable
//   --dev-guest-key=BASE64URL     the guest-capability key in place of the built-in one
//   --dev-data-dir=DIR            where the app keeps its preferences and secrets
//   --dev-controller-port=PORT    the service's controller port on 127.0.0.1, so that a second
//                                 client (a test's) does not take the default one
//   --dev-health-probe-url=URL    the connection health check's address while none is saved, in
//                                 place of the built-in public page (a demo answers it locally)
//
// The same switches may also come from a file named by the environment variable
// HALVYN_DEV_SWITCHES_FILE, one a line, taken before the command line's. The environment reaches
// a client that the update script starts again, which gets no switches on its command line: a
// demo's client then stays with the demo backend and its data folder after an update.

#include <QList>
#include <QSslCertificate>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "services/api/signed_endpoint_list.h"

namespace halvyn {

struct DevHostRoute {
  std::string host;  // lower-cased
  std::string address;
  std::uint16_t port = 0;
};

struct DevBackendSwitches {
  std::vector<DevHostRoute> hosts;
  std::vector<std::string> extraCaFiles;
  EndpointKeyTable endpointKeys;
  std::optional<std::string> guestKey;  // base64url, as given
  std::optional<std::string> dataDirectory;
  std::optional<std::uint16_t> controllerPort;
  std::optional<std::string> healthProbeUrl;  // normalised

  bool empty() const {
    return hosts.empty() && extraCaFiles.empty() && endpointKeys.empty() && !guestKey &&
           !dataDirectory && !controllerPort && !healthProbeUrl;
  }
};

struct DevSwitchParse {
  DevBackendSwitches switches;
  // The arguments that are not developer switches, in their order.
  std::vector<std::string> remaining;
  // One line per malformed switch ("--dev-api-host: ...").
  std::vector<std::string> errors;
};

// Splits the developer switches off the arguments and checks their values. Any argument that
// begins with "--dev-" is taken; an unknown one is an error, so a typing slip cannot quietly
// send a developer's client to the production backend.
DevSwitchParse parseDevBackendSwitches(const std::vector<std::string>& arguments);

inline constexpr const char* kDevSwitchesFileVariable = "HALVYN_DEV_SWITCHES_FILE";

// The switches of a switches file, one a line (empty lines skipped). A file that cannot be read,
// or a line that is not a developer switch, is an error line.
std::vector<std::string> readDevSwitchesFile(const std::string& path,
                                             std::vector<std::string>* errors);

// The certificates of every extra CA file; an unreadable file or one without a certificate is
// an error line.
QList<QSslCertificate> loadDevCaFiles(const std::vector<std::string>& files,
                                      std::vector<std::string>* errors);

}  // namespace halvyn
