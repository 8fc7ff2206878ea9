// What the service's front adds to a controller request: HALVYNService runs with the fake core
// beside it (as the tests run it), and the same keep-alive GET goes 10,000 times through the front
// and 10,000 times straight to the core's private controller. Reported in microseconds: p50 and
// p99 of each road and what the front adds at each; and the service's resident memory when idle,
// after start-up and again after the load. A second benchmark runs 100 keep-alive clients of 50
// requests each at once through the front.
//
// Run from build/<preset>/bench; the service and the core are taken from the test-bin folder.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// clang-format off
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it
// clang-format on

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::uint16_t freePort() {
  asio::io_context context;
  tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// A keep-alive HTTP/1.1 client on one connection.
class Client {
 public:
  Client(std::uint16_t port, std::string authorization)
      : _socket(_context), _authorization(std::move(authorization)) {
    _socket.connect({asio::ip::make_address("127.0.0.1"), port});
    _socket.set_option(tcp::no_delay(true));
  }

  int get(const std::string& target) {
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::authorization, _authorization);
    http::write(_socket, request);
    http::response<http::string_body> response;
    http::read(_socket, _buffer, response);
    return static_cast<int>(response.result_int());
  }

 private:
  asio::io_context _context;
  tcp::socket _socket;
  boost::beast::flat_buffer _buffer;
  std::string _authorization;
};

long residentKilobytes(pid_t pid) {
  std::istringstream status(readText("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// The service in a temporary state folder, with its core's record there.
class RunningService {
 public:
  RunningService() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "halvyn-front-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    _folder = pattern;
    port = freePort();
    secret = std::string(64, 'b');
    std::string config = _folder + "/halvynservice.yaml";
    std::ofstream(config) << "mixed-port: 20260\nexternal-controller: 127.0.0.1:" << port
                          << "\nsecret: " << secret << "\n";
    std::vector<std::string> args = {HALVYN_BENCH_SERVICE, "-f", config};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + args[0]);
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (true) {
      try {
        Client probe(port, bearer());
        if (probe.get("/version") == 200) break;
      } catch (const std::exception&) {
      }
      if (Clock::now() > deadline) throw std::runtime_error("the service did not get ready");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    nlohmann::json record = nlohmann::json::parse(readText(_folder + "/fake-core-record.json"));
    std::string internal = record["controller"].get<std::string>();
    corePort = static_cast<std::uint16_t>(std::stoi(internal.substr(internal.rfind(':') + 1)));
  }
  ~RunningService() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::error_code ignored;
    std::filesystem::remove_all(_folder, ignored);
  }
  std::string bearer() const { return "Bearer " + secret; }

  pid_t pid = 0;
  std::uint16_t port = 0;
  std::uint16_t corePort = 0;
  std::string secret;

 private:
  std::string _folder;
};

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  std::size_t index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[index];
}

void BM_FrontAddedLatency(benchmark::State& state) {
  RunningService service;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long idleAtStart = residentKilobytes(service.pid);
  constexpr int kRequests = 10000;
  constexpr int kBlock = 1000;
  std::vector<double> front;
  std::vector<double> direct;
  for (auto _ : state) {
    Client viaFront(service.port, service.bearer());
    Client straight(service.corePort, service.bearer());
    for (int i = 0; i < 200; ++i) {  // warm-up
      viaFront.get("/version");
      straight.get("/version");
    }
    // Blocks taken in turn, so that a busy moment of the machine falls on both roads alike.
    for (int done = 0; done < kRequests; done += kBlock) {
      for (auto [client, into] : {std::pair{&viaFront, &front}, std::pair{&straight, &direct}}) {
        for (int i = 0; i < kBlock; ++i) {
          auto start = Clock::now();
          if (client->get("/version") != 200) state.SkipWithError("a request failed");
          into->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
      }
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  state.counters["front_p50_us"] = percentile(front, 0.50);
  state.counters["front_p99_us"] = percentile(front, 0.99);
  state.counters["core_p50_us"] = percentile(direct, 0.50);
  state.counters["core_p99_us"] = percentile(direct, 0.99);
  state.counters["added_p50_us"] = percentile(front, 0.50) - percentile(direct, 0.50);
  state.counters["added_p99_us"] = percentile(front, 0.99) - percentile(direct, 0.99);
  state.counters["rss_idle_start_kb"] = static_cast<double>(idleAtStart);
  state.counters["rss_idle_after_kb"] = static_cast<double>(residentKilobytes(service.pid));
}
BENCHMARK(BM_FrontAddedLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ConcurrentKeepAliveClients(benchmark::State& state) {
  RunningService service;
  constexpr int kClients = 100;
  constexpr int kRequestsEach = 50;
  std::atomic<int> failures{0};
  for (auto _ : state) {
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        try {
          Client client(service.port, service.bearer());
          for (int i = 0; i < kRequestsEach; ++i) {
            if (client.get("/version") != 200) ++failures;
          }
        } catch (const std::exception&) {
          ++failures;
        }
      });
    }
    for (std::thread& client : clients) client.join();
  }
  state.counters["requests"] = kClients * kRequestsEach;
  state.counters["failures"] = failures.load();
}
BENCHMARK(BM_ConcurrentKeepAliveClients)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
