#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvyn {

// Why a signed endpoint list was refused; `message` is one of a fixed set of texts.
class EndpointListException : public std::exception {
 public:
  explicit EndpointListException(std::string message);
  const std::string& message() const { return _message; }
  // "EndpointListException: " followed by the message.
  const char* what() const noexcept override { return _text.c_str(); }

 private:
  std::string _message;
  std::string _text;
};

struct SignedEndpointRegion {
  std::vector<std::string> apiHosts;      // never empty
  std::vector<std::string> websiteHosts;  // may be empty

  bool operator==(const SignedEndpointRegion&) const = default;
};

// A verified endpoint list: normalised hosts in document order, and the document text itself.
class SignedEndpointList {
 public:
  using Regions = std::vector<std::pair<std::string, SignedEndpointRegion>>;

  SignedEndpointList(std::int64_t sequence, std::vector<std::string> apiHosts,
                     std::vector<std::string> websiteHosts, Regions regions, std::string document)
      : _sequence(sequence),
        _apiHosts(std::move(apiHosts)),
        _websiteHosts(std::move(websiteHosts)),
        _regions(std::move(regions)),
        _document(std::move(document)) {}

  std::int64_t sequence() const { return _sequence; }
  const std::vector<std::string>& apiHosts() const { return _apiHosts; }
  const std::vector<std::string>& websiteHosts() const { return _websiteHosts; }
  const Regions& regions() const { return _regions; }
  const std::string& document() const { return _document; }

  const SignedEndpointRegion* region(const std::optional<std::string>& country) const;
  // The country's region hosts when it has a region, else the top-level ones.
  const std::vector<std::string>& apiHostsFor(const std::optional<std::string>& country) const;
  // The region's website hosts when the region exists (even when empty), else the top-level.
  const std::vector<std::string>& websiteHostsFor(const std::optional<std::string>& country) const;
  // Top-level hosts, then each region's, first occurrence kept.
  std::vector<std::string> allApiHosts() const;
  std::vector<std::string> allWebsiteHosts() const;

 private:
  std::int64_t _sequence;
  std::vector<std::string> _apiHosts;
  std::vector<std::string> _websiteHosts;
  Regions _regions;
  std::string _document;
};

// Key id to a 32-byte Ed25519 public key in standard base64 (44 characters with padding).
using EndpointKeyTable = std::vector<std::pair<std::string, std::string>>;

// The keys the backend signs endpoint lists with: "k1" and "k2".
const EndpointKeyTable& builtInEndpointListKeys();

inline constexpr std::string_view kEndpointListFormat = "halvyn-endpoints-v1";

// Checks a signed endpoint list document: form, signature, validity period and hosts.
class EndpointListVerifier {
 public:
  explicit EndpointListVerifier(EndpointKeyTable keys = builtInEndpointListKeys())
      : _keys(std::move(keys)) {}

  const EndpointKeyTable& keys() const { return _keys; }

  // `nowMs` is compared in whole seconds. With `cachedSequence`, a lower sequence is refused.
  // Throws EndpointListException.
  SignedEndpointList verify(std::string_view document, std::int64_t nowMs,
                            std::optional<std::int64_t> cachedSequence = std::nullopt) const;

 private:
  EndpointKeyTable _keys;
};

}  // namespace halvyn
