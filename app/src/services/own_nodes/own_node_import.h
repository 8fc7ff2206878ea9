#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QUrl>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/cancellation.h"
#include "base/async/clock.h"
#include "models/json.h"
#include "models/manifest_node.h"
#include "services/http/address_scope.h"
#include "services/http/http_types.h"
#include "services/own_nodes/own_node_errors.h"

namespace halvyn {

class HttpClient;

enum class OwnNodeImportSourceType { subscription, configuration };

std::string_view nameOf(OwnNodeImportSourceType type);
std::optional<OwnNodeImportSourceType> ownNodeImportSourceTypeNamed(std::string_view name);

struct OwnNodeImportRequest {
  OwnNodeImportSourceType sourceType = OwnNodeImportSourceType::configuration;
  std::string source;  // the subscription URL, or the configuration text
  std::string name;    // what the user typed for the import; may be empty
};

// One user's last import: where it came from and the nodes it gave.
struct OwnNodeImportState {
  OwnNodeImportSourceType sourceType = OwnNodeImportSourceType::configuration;
  std::string source;  // trimmed
  std::string name;
  std::optional<QDateTime> updatedAt;  // local time
  std::vector<ManifestNode> nodes;

  bool isEmpty() const { return nodes.empty(); }
  // A subscription whose source is an http or https URL can be imported again.
  bool canRefresh() const;

  // {"source_type", "source", "name", "updated_at" (local, no zone), "nodes"}.
  Json toJson() const;
  // Nothing for an unknown source type, an empty source or no readable node.
  static std::optional<OwnNodeImportState> fromJson(const Json& value);

  bool operator==(const OwnNodeImportState&) const = default;
};

// A one-shot signal shared by the caller and one import: firing it ends a running download at
// once and makes every later check throw OwnNodeImportCancelledException. Copies share it.
class OwnNodeImportCancellation {
 public:
  bool isCancelled() const { return _token.isCancelled(); }
  void cancel() { _token.cancel(); }
  void _throwIfCancelled() const {
    if (_token.isCancelled()) throw OwnNodeImportCancelledException();
  }
  // Runs `callback` when the signal fires (at once when it has).
  void onCancel(std::function<void()> callback) { _token.onCancel(std::move(callback)); }

 private:
  CancellationToken _token;
};

// The name an import of pasted text takes when the user gave none. The text itself may hold keys
// and passwords, and an import's name is shown wherever the import is.
inline constexpr std::string_view kUnnamedConfigurationImport = "Imported configuration";

struct OwnNodeImporterOptions {
  TimerService* timers = nullptr;
  // A fresh client for each download: the platform's trust, no proxy, no headers of its own.
  std::function<std::shared_ptr<HttpClient>()> makeClient;
  Millis downloadLimit{30'000};  // the whole download
  Millis waitLimit{15'000};      // each wait for the head or a piece of the body
  std::size_t maxBodyBytes = 2'097'152;
  // What Qt may hold of a body before the download takes it.
  std::size_t readBufferBytes = 65'536;
  // Finds the addresses of each host a redirect leaves and reaches, so that an answer from
  // outside cannot send the download into this machine or its networks. Empty: the system's.
  HostResolver resolveHost;
};

// The request of a subscription download: the body limit holds while the body streams (the
// exchange ends with the piece that passes it), Qt reads no further ahead than its small buffer,
// and a redirect from outside into this machine or its networks is refused.
HttpRequest subscriptionRequest(const QUrl& url, const OwnNodeImporterOptions& options);

// A client for subscription downloads: the system's trusted roots, no proxy.
std::shared_ptr<HttpClient> makeSubscriptionHttpClient(TimerService* timers);

// Turns an import request into the import's state: downloads a subscription or takes the pasted
// text, reads its nodes and keeps those the core can run. Runs on the event loop; the importer
// must outlive the calls it runs.
class OwnNodeImporter {
 public:
  explicit OwnNodeImporter(OwnNodeImporterOptions options);

  // Throws OwnNodeImportException (or the cancelled kind); nothing is stored here.
  QCoro::Task<OwnNodeImportState> importRequest(OwnNodeImportRequest request,
                                                OwnNodeImportCancellation cancellation);

  // The body of a subscription as text: http or https only, at most maxBodyBytes, strict UTF-8,
  // each wait and the whole download limited in time.
  QCoro::Task<std::string> _download(std::optional<QUrl> url,
                                     OwnNodeImportCancellation cancellation);

 private:
  OwnNodeImporterOptions _options;
};

}  // namespace halvyn
