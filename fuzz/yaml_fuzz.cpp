// YAML documents with a proxies list. The reader's own refusal is the one exception it may raise.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "services/own_nodes/own_node_documents.h"
#include "services/own_nodes/own_node_errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvyn;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    for (const auto& node : _parseYaml(text, "")) fuzz::checkNode(node);
  } catch (const OwnNodeImportException&) {
  }
  return 0;
}
