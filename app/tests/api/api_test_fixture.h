#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "fixtures/fake_backend/endpoint_list_signer.h"
#include "fixtures/fake_backend/fake_backend.h"
#include "services/api/halvyn_api.h"
#include "support/fake_stores.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn::test {

// The real request road against the fake backend: the three built-in API hosts served on
// loopback, healthy unless a test says otherwise, with the process resolver on top.
class ApiRoadFixture : public ::testing::Test {
 protected:
  ApiRoadFixture()
      : hostA(builtInApiHosts()[0]), hostB(builtInApiHosts()[1]), hostC(builtInApiHosts()[2]) {
    for (const auto& host : {hostA, hostB, hostC}) backend.addHost(host);
    backend.on("GET", "*", "/health", FakeResponse::text(200, "ok"));
  }

  ~ApiRoadFixture() override {
    if (api) {
      api->close();
      runTask(api->background().idle());
    }
    if (resolver) runTask(resolver->background().idle());
  }

  std::shared_ptr<HALVYNApi> makeApi(std::string baseUrl = builtInApiBaseUrl()) {
    ApiEndpointResolverOptions resolverOptions;
    resolverOptions.timers = &clock;
    resolverOptions.preferences = &prefs;
    resolverOptions.http = backend.clientOptions(&clock);
    resolverOptions.keys = signer.keyTable();
    resolverOptions.mirrorUrls = {};
    resolverOptions.detectDeviceCountry = [] { return std::optional<std::string>(); };
    resolver = ApiEndpointResolver::create(std::move(resolverOptions));

    HALVYNApiOptions options;
    options.timers = &clock;
    options.http = backend.clientOptions(&clock);
    options.resolver = resolver;
    options.loadDeviceIdentity = [this] {
      return ClientDeviceIdentity::load(&prefs, "10.0.22631");
    };
    options.builtInBaseUrl = std::move(baseUrl);
    api = HALVYNApi::create(std::move(options));
    return api;
  }

  std::string storedDeviceId() const { return prefs.getString("halvyn.device.id").value_or(""); }

  // Lets real I/O run while virtual time moves on in small steps, until `done` holds.
  bool driveUntil(const std::function<bool()>& done, Millis step = Millis(50),
                  Millis limit = Millis(60'000)) {
    Millis moved{0};
    while (!done()) {
      if (moved >= limit) return false;
      spinUntil([] { return false; }, Millis(5));
      clock.advance(step);
      moved += step;
    }
    return true;
  }

  // A response the backend parks until releaseHeld().
  static FakeResponse held(FakeResponse response) {
    response.hold = true;
    return response;
  }

  std::string hostA, hostB, hostC;
  VirtualClock clock;
  FakeBackend backend;
  MemoryPreferencesStore prefs;
  EndpointListSigner signer;
  std::shared_ptr<ApiEndpointResolver> resolver;
  std::shared_ptr<HALVYNApi> api;
};

// Runs a task in the background and keeps its outcome for later checks.
template <typename T>
struct Pending {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;

  static QCoro::Task<void> drive(QCoro::Task<T> task, std::shared_ptr<Pending> out) {
    try {
      out->value = co_await std::move(task);
    } catch (...) {
      out->error = std::current_exception();
    }
    out->done = true;
  }

  static std::shared_ptr<Pending> start(QCoro::Task<T> task) {
    auto pending = std::make_shared<Pending>();
    drive(std::move(task), pending);
    return pending;
  }

  std::string errorText() const {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "<no exception>";
  }
};

}  // namespace halvyn::test
