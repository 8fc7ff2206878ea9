// The one-shot latency run of HALVYNService ("--icmp-latency HOST MS PORT"), as the app starts it
// for every node while no runtime service runs: single runs one after another, and a node latency
// run of 1,000 loopback nodes with 10 runs at a time (each slot starts its next node as soon as its
// run ends, as the app's tester does). Beside each, the bare reference of the same run: a program
// that does nothing (/bin/true) started the same way. Counters: `run_ms` (the whole run),
// `child_cpu_ms` (CPU time of one child, user and system), `answered` (runs that printed a
// latency).
//
// SERVICE_ONE_SHOT_BASELINE=/path/to/HALVYNService adds the same benchmarks for another build of
// the service (an earlier one, to compare in the same run).
//
// Run from an optimised build (a plain Release folder), pinned if the machine is busy; the
// service is the one in the build's test-bin folder:
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/bench -j2 --target service_one_shot_latency_bench
//   taskset -c 2-5 build/bench/bench/service_one_shot_latency_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConcurrency = 10;
constexpr const char* kBareProgram = "/bin/true";

// A loopback port that accepts every connection and closes it at once.
class LoopbackNode {
 public:
  LoopbackNode() {
    _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(_fd, 1024);
    socklen_t size = sizeof address;
    ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &size);
    _port = ntohs(address.sin_port);
    _accepting = std::thread([fd = _fd] {
      while (true) {
        const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;
        }
        ::close(client);
      }
    });
  }
  ~LoopbackNode() {
    ::shutdown(_fd, SHUT_RDWR);
    _accepting.join();
    ::close(_fd);
  }
  int port() const { return _port; }

 private:
  int _fd = -1;
  int _port = 0;
  std::thread _accepting;
};

// Runs the program to its end; its standard output, or nothing when it failed.
bool runToEnd(const std::string& program, const std::vector<std::string>& arguments,
              std::string& output) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  output.clear();
  char buffer[512];
  ssize_t size = 0;
  while (spawned == 0 && (size = ::read(pipeFds[0], buffer, sizeof buffer)) != 0) {
    if (size < 0 && errno == EINTR) continue;
    if (size < 0) break;
    output.append(buffer, static_cast<std::size_t>(size));
  }
  ::close(pipeFds[0]);
  if (spawned != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double childrenCpuMs() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// The one-shot arguments for a node on `port`; none for the bare program.
std::vector<std::string> argumentsFor(const std::string& program, int port) {
  if (program == kBareProgram) return {};
  return {"--icmp-latency", "127.0.0.1", "4000", std::to_string(port)};
}

bool answered(const std::string& program, bool ended, const std::string& output) {
  if (program == kBareProgram) return ended;
  return ended && output.find("\"latencyMs\":") != std::string::npos &&
         output.find("\"error\"") == std::string::npos;
}

void BM_OneShot(benchmark::State& state, std::string program) {
  LoopbackNode node;
  const std::vector<std::string> arguments = argumentsFor(program, node.port());
  int runs = 0;
  int good = 0;
  const double cpuBefore = childrenCpuMs();
  std::string output;
  for (auto _ : state) {
    const bool ended = runToEnd(program, arguments, output);
    ++runs;
    if (answered(program, ended, output)) ++good;
  }
  state.counters["child_cpu_ms"] = (childrenCpuMs() - cpuBefore) / runs;
  state.counters["answered"] = good;
}

// `nodes` runs, `kConcurrency` at a time.
void BM_LatencyRun(benchmark::State& state, std::string program) {
  const int nodes = static_cast<int>(state.range(0));
  LoopbackNode node;
  const std::vector<std::string> arguments = argumentsFor(program, node.port());
  for (auto _ : state) {
    std::atomic<int> next{0};
    std::atomic<int> good{0};
    const double cpuBefore = childrenCpuMs();
    const auto started = Clock::now();
    std::vector<std::thread> slots;
    for (int slot = 0; slot < kConcurrency; ++slot) {
      slots.emplace_back([&] {
        std::string output;
        while (next.fetch_add(1) < nodes) {
          if (answered(program, runToEnd(program, arguments, output), output)) ++good;
        }
      });
    }
    for (std::thread& slot : slots) slot.join();
    const double elapsedMs =
        std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    state.counters["run_ms"] = elapsedMs;
    state.counters["child_cpu_ms"] = (childrenCpuMs() - cpuBefore) / nodes;
    state.counters["answered"] = good.load();
  }
}

void registerFor(const std::string& label, const std::string& program) {
  benchmark::RegisterBenchmark(("BM_OneShot/" + label).c_str(), BM_OneShot, program)
      ->Unit(benchmark::kMillisecond)
      ->MinTime(2.0);
  benchmark::RegisterBenchmark(("BM_LatencyRun/" + label).c_str(), BM_LatencyRun, program)
      ->Arg(1'000)
      ->Iterations(1)
      ->Unit(benchmark::kSecond);
}

}  // namespace

int main(int argc, char** argv) {
  registerFor("bare", kBareProgram);
  registerFor("service", HALVYN_BENCH_SERVICE);
  if (const char* baseline = std::getenv("SERVICE_ONE_SHOT_BASELINE"); baseline && *baseline) {
    registerFor("baseline", baseline);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
