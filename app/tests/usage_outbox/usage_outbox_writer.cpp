// Writes usage batches into an outbox folder the way the app does, forever: adds a byte at a
// time, and every few additions seals, "sends" (prints) and acknowledges what it sealed. Each
// step is printed only after it is on disk, so a test can kill the program at any point and
// check the files against what it printed.
#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <cstdio>

#include "base/platform/file_system.h"
#include "services/usage/usage_outbox.h"

// The test kills this program; it never cuts the power. What a killed process wrote is in the
// page cache and survives it, so flushing to the disk proves nothing here, while on a busy disk
// each flush takes up to seconds. This definition takes the place of the C library's for the
// stores' code too (the file writes, renames and their order stay the app's own).
extern "C" int fsync(int) { return 0; }

namespace {

using namespace halvyn;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

QCoro::Task<void> deliver(UsageOutboxStore* store, UsageReportScope scope) {
  auto sealing = store->seal(scope);
  const std::vector<UsageOutboxBatch> batches = co_await std::move(sealing);
  for (const auto& batch : batches) {
    say("send " + batch.nonce + " " + std::to_string(batch.totalBytes()));
    auto acknowledging = store->acknowledge(scope, batch.nonce);
    co_await std::move(acknowledging);
  }
}

QCoro::Task<void> run(UsageOutboxStore* store) {
  const UsageReportScope scope{"https://api.test/api/v1", "user-1", "device-1"};
  auto first = deliver(store, scope);
  co_await std::move(first);
  for (std::int64_t i = 0;; ++i) {
    const RoutingTime now =
        std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    auto adding = store->accumulate({1, 0}, i % 2 ? "A" : "B", now, scope);
    co_await std::move(adding);
    say("acc");
    if (i % 4 == 3) {
      auto delivering = deliver(store, scope);
      co_await std::move(delivering);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 2) return 2;
  auto files = createNativeFileSystem();
  UsageOutboxStore store(UsageOutboxFileStore(files.get(), argv[1]));
  QTimer::singleShot(0, [&store] {
    [](UsageOutboxStore* s) -> QCoro::Task<void> {
      try {
        auto running = run(s);
        co_await std::move(running);
      } catch (const std::exception& e) {
        say(std::string("error ") + e.what());
        QCoreApplication::exit(1);
      }
    }(&store);
  });
  return app.exec();
}
