// Share links: each reader on the whole input, then the input as lines of links.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "services/own_nodes/own_node_links.h"

// The five single-link readers get the raw input and their results are dropped, so only a crash or
// an escaping exception counts there. Nodes from _parseShareUri must also pass checkNode.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvyn;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)_variantFromVmessUri(text);
  (void)_variantFromVlessUri(text);
  (void)_variantFromSsUri(text);
  (void)_variantFromSsrUri(text);
  (void)_variantFromExtendedUri(text);
  std::size_t start = 0;
  // With <=, empty input and the empty line after a final newline are tried too.
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    const auto line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (auto node = _parseShareUri(line, "fuzz")) fuzz::checkNode(*node);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return 0;
}
