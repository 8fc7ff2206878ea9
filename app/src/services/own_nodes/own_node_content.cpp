/*
 * Turns one imported text into nodes by trying readers in a fixed order: WireGuard, JSON, YAML,
 * the same search over the text decoded from base64, and last the share links line by line. The
 * first step that yields a node ends the search, so one text never mixes nodes of two formats. An
 * exception from a reader ends the whole import instead of moving on to the next one.
 */
#include "services/own_nodes/own_node_content.h"

#include <string>

#include "models/json_readers.h"
#include "services/own_nodes/own_node_documents.h"
#include "services/own_nodes/own_node_errors.h"
#include "services/own_nodes/own_node_links.h"
#include "services/own_nodes/own_node_values.h"
#include "services/runtime/config/core_config_text.h"

namespace halvyn {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::vector<ManifestNode> parseLinks(std::string_view text, std::string_view name) {
  std::vector<ManifestNode> nodes;
  std::string storage;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = start;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    const std::string_view line = trimmedView(text.substr(start, end - start), storage);
    if (!line.empty() && line[0] != '#' && line[0] != ';') {
      if (auto node = _parseShareUri(line, name)) nodes.push_back(std::move(*node));
    }
    // Steps over one line-end character. CR LF therefore gives an extra empty line, which the
    // check above drops.
    start = end + 1;
  }
  return nodes;
}

}  // namespace

std::vector<ManifestNode> _parseContent(std::string_view raw, std::string_view name) {
  std::string withoutMark(raw);
  if (const auto mark = withoutMark.find(kByteOrderMark); mark != std::string::npos) {
    withoutMark.erase(mark, kByteOrderMark.size());
  }
  const std::string text = trimText(withoutMark);
  if (text.empty()) return {};
  if (utf16Length(text) > kMaxImportTextUnits) {
    throw OwnNodeImportException("Configuration is larger than 4 MB");
  }

  for (auto reader : {&_parseWireGuard, &_parseJson, &_parseYaml}) {
    auto nodes = reader(text, name);
    if (!nodes.empty()) return nodes;
  }

  // A whole text in base64 is read again, so nested encodings and encoded documents are found;
  // every round shrinks the text by a quarter.
  if (const auto decoded = _decodeBase64(text); decoded && trimText(*decoded) != text) {
    // When the decoded text holds no node, the search goes on with the undecoded text as links.
    auto nodes = _parseContent(*decoded, name);
    if (!nodes.empty()) return nodes;
  }
  return parseLinks(text, name);
}

}  // namespace halvyn
