// Imports a subscription body of 2 MiB holding 10,000 share links of five schemes: the text's
// kind is found, every link read, checked for the core configuration and de-duplicated, as an
// import does once the body is downloaded.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/codec/base64.h"
#include "services/own_nodes/own_node_builder.h"
#include "services/own_nodes/own_node_content.h"

namespace {

using namespace halvyn;

// Times what follows the download of a subscription: a text of share links is parsed into nodes,
// the unusable ones are dropped and the rest de-duplicated. The text is built once, ahead of the
// timed loop. Checks on its size and on the number of nodes kept turn a wrong input or a lost link
// into an error rather than a misleading time.
constexpr std::size_t kBodyBytes = 2'097'152;
constexpr int kLinks = 10'000;

std::string link(int i) {
  const std::string n = std::to_string(i);
  // Distinct for each index below kLinks, so no two links share an address: 2503 gives 10.10.3.1.
  const std::string ip = "10." + std::to_string(i / 250 % 256) + "." + std::to_string(i % 250) +
                         "." + std::to_string(1 + i / 64000);
  switch (i % 5) {
    case 0:
      // The zeros fill the last UUID group to twelve digits, so 45 ends in 000000000045; an index
      // of more than twelve digits would wrap the count.
      return "vless://11111111-2222-3333-4444-" + std::string(12 - n.size(), '0') + n + "@" + ip +
             ":443?encryption=none&security=reality&sni=www.example.com&fp=chrome"
             "&pbk=DauLGHw_FHW8aYrdjzlMBw1KJ9_nI1t5uWqHRM7Tt3k&sid=0123abcd&type=tcp"
             "&flow=xtls-rprx-vision#Node%20" +
             n;
    case 1:
      return "vmess://" +
             base64Encode(
                 R"({"v":"2","ps":"x","add":")" + ip + R"(","port":"443","id":")" +
                 "11111111-2222-3333-4444-555555555555" +
                 R"(","aid":"0","net":"ws","path":"/ray","host":"cdn.example.com","tls":"tls"})") +
             "#Node%20" + n;
    case 2:
      return "trojan://password-" + n + "@" + ip +
             ":443?security=tls&sni=trojan.example.com&type=grpc&serviceName=svc#Node%20" + n;
    case 3:
      return "ss://" + base64Encode("aes-256-gcm:password-" + n) + "@" + ip + ":8388#Node%20" + n;
    default:
      return "hysteria2://password-" + n + "@" + ip +
             ":8443?sni=hy.example.com&obfs=salamander&obfs-password=secret#Node%20" + n;
  }
}

// 10,000 links padded through their names to exactly 2 MiB.
std::string body() {
  std::vector<std::string> links;
  std::size_t size = 0;
  for (int i = 0; i < kLinks; ++i) {
    links.push_back(link(i));
    size += links.back().size() + 1;
  }
  // Unsigned, so the bare links with their newlines must stay below kBodyBytes.
  std::size_t missing = kBodyBytes - size;
  std::string text;
  text.reserve(kBodyBytes);
  for (int i = 0; i < kLinks; ++i) {
    // Each link takes an equal share of what is left, and the last takes the remainder: 10 bytes
    // over 3 links go 3, 3, 4. Every scheme ends in its name, so the padding never touches an
    // address or key.
    const std::size_t pad = missing / static_cast<std::size_t>(kLinks - i);
    missing -= pad;
    text += links[static_cast<std::size_t>(i)] + std::string(pad, 'x') + "\n";
  }
  return text;
}

void BM_ImportSubscriptionOf10000Links(benchmark::State& state) {
  const std::string text = body();
  if (text.size() != kBodyBytes) state.SkipWithError("body is not 2 MiB");
  std::size_t kept = 0;
  for (auto _ : state) {
    std::vector<ManifestNode> usable;
    for (auto& node : _parseContent(text, "")) {
      if (ownNodeIsUsable(node)) usable.push_back(std::move(node));
    }
    const auto nodes = _deduplicateNodes(std::move(usable));
    kept = nodes.size();
    benchmark::DoNotOptimize(nodes.data());
  }
  if (kept != kLinks) state.SkipWithError("not every link was imported");
  state.counters["nodes"] = static_cast<double>(kept);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ImportSubscriptionOf10000Links)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
