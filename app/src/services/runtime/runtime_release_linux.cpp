#include <arpa/inet.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/service_process.h"
#include "services/runtime/runtime_release.h"

namespace halvyn {

namespace {

std::optional<std::string> readSmallFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int prefixLength(std::uint32_t mask) {
  int length = 0;
  while (mask & 0x80000000u) {
    ++length;
    mask <<= 1;
  }
  return length;
}

// /proc and /sys: the processes, the interface flags and the kernel's route tables.
class LinuxRuntimeSystemView final : public RuntimeSystemView {
 public:
  static constexpr int kStopWaitMs = 500;

  // The file name of the program the process runs (/proc/<pid>/exe), not the name it goes by
  // (/proc/<pid>/comm), which any process of the user can give itself.
  std::optional<std::string> processName(std::int64_t pid) override {
    return liveProcessImageName(pid);
  }

  // Ends the process only while it still runs the service's program, held by a pidfd, so a
  // process that took over the id is never hit. It waits a moment for the end: a process still
  // dying no longer shows its program, and would pass for released while it holds its ports.
  bool forceStop(std::int64_t pid) override {
    return stopProcessRunning(pid, "HALVYNService", kStopWaitMs) != ProcessStop::failed;
  }

  bool adapterUp(const std::string& name) override {
    const auto flags = readSmallFile("/sys/class/net/" + name + "/flags");
    if (!flags) return false;
    unsigned long value = 0;
    if (std::sscanf(flags->c_str(), "%lx", &value) != 1) return false;
    return (value & 0x1u) != 0;  // IFF_UP
  }

  std::vector<std::string> routePrefixes(const std::string& adapter) override {
    std::vector<std::string> prefixes;
    if (auto table = readSmallFile("/proc/net/route")) {
      std::istringstream lines(*table);
      std::string line;
      std::getline(lines, line);  // header
      while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string iface, destination, gateway, flags, refs, use, metric, mask;
        if (!(fields >> iface >> destination >> gateway >> flags >> refs >> use >> metric >> mask))
          continue;
        if (iface != adapter) continue;
        try {
          const auto address = static_cast<std::uint32_t>(std::stoul(destination, nullptr, 16));
          const auto netmask = ntohl(static_cast<std::uint32_t>(std::stoul(mask, nullptr, 16)));
          char text[INET_ADDRSTRLEN] = {};
          in_addr in{address};
          ::inet_ntop(AF_INET, &in, text, sizeof text);
          prefixes.push_back(std::string(text) + "/" + std::to_string(prefixLength(netmask)));
        } catch (const std::exception&) {
        }
      }
    }
    if (auto table = readSmallFile("/proc/net/ipv6_route")) {
      std::istringstream lines(*table);
      std::string line;
      while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string destination, length, source, sourceLength, next, metric, refs, use, flags,
            iface;
        if (!(fields >> destination >> length >> source >> sourceLength >> next >> metric >> refs >>
              use >> flags >> iface))
          continue;
        if (iface != adapter || destination.size() != 32) continue;
        try {
          in6_addr address{};
          for (int i = 0; i < 16; ++i) {
            address.s6_addr[i] =
                static_cast<unsigned char>(std::stoul(destination.substr(i * 2, 2), nullptr, 16));
          }
          char text[INET6_ADDRSTRLEN] = {};
          ::inet_ntop(AF_INET6, &address, text, sizeof text);
          prefixes.push_back(std::string(text) + "/" +
                             std::to_string(std::stoul(length, nullptr, 16)));
        } catch (const std::exception&) {
        }
      }
    }
    return prefixes;
  }
};

}  // namespace

std::shared_ptr<RuntimeSystemView> createNativeRuntimeSystemView() {
  return std::make_shared<LinuxRuntimeSystemView>();
}

}  // namespace halvyn
