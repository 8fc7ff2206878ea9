#include <utility>
#include <vector>

#include "common/json_parse.h"
#include "models/client_manifest.h"
#include "models/manifest_pull_reader.h"

namespace halvyn {

namespace {

// Builds the document as the library's own DOM parser does (a repeated key replaces the earlier
// value in place), except for the objects of the top-level "nodes" list: each is read into a
// ManifestNode when it ends and then dropped, so a large manifest never exists twice in memory.
class ManifestTextReader {
 public:
  using string_t = Json::string_t;

  Json root;
  std::vector<ManifestNode> nodes;

  bool null() { return put(Json(nullptr)) != nullptr; }
  bool boolean(bool value) { return put(Json(value)) != nullptr; }
  bool number_integer(Json::number_integer_t value) { return put(Json(value)) != nullptr; }
  bool number_unsigned(Json::number_unsigned_t value) { return put(Json(value)) != nullptr; }
  bool number_float(Json::number_float_t value, const string_t&) {
    return put(Json(value)) != nullptr;
  }
  bool string(string_t& value) { return put(Json(std::move(value))) != nullptr; }
  bool binary(Json::binary_t& value) { return put(Json::binary(std::move(value))) != nullptr; }

  bool start_object(std::size_t) {
    if (inNodeList() && _stack.size() == 2) {
      // A node object: built on its own, outside the document.
      _node = Json::object();
      _stack.push_back(&_node);
      return true;
    }
    _stack.push_back(put(Json::object()));
    return true;
  }

  bool key(string_t& name) {
    if (_stack.size() == 1 && name == "nodes") {
      // A later "nodes" replaces an earlier one, as in the document.
      nodes.clear();
      _nodeListPending = true;
    }
    _slot = &(*_stack.back())[name];
    return true;
  }

  bool end_object() {
    Json* done = _stack.back();
    _stack.pop_back();
    if (done == &_node) {
      if (auto node = ManifestNode::fromJson(_node)) nodes.push_back(std::move(*node));
      _node = Json();
    }
    return true;
  }

  bool start_array(std::size_t) {
    const bool nodeList = _nodeListPending && _stack.size() == 1;
    _stack.push_back(put(Json::array()));
    if (nodeList) _nodeList = _stack.back();
    return true;
  }

  bool end_array() {
    if (_stack.back() == _nodeList) _nodeList = nullptr;
    _stack.pop_back();
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    throw error;
  }

 private:
  bool inNodeList() const { return _nodeList != nullptr && _stack.back() == _nodeList; }

  // Puts a value where the document expects the next one and gives its address.
  Json* put(Json value) {
    if (_stack.size() == 1) _nodeListPending = false;
    if (_stack.empty()) {
      root = std::move(value);
      return &root;
    }
    Json* parent = _stack.back();
    if (parent->is_array()) {
      parent->push_back(std::move(value));
      return &parent->back();
    }
    *_slot = std::move(value);
    return _slot;
  }

  std::vector<Json*> _stack;
  Json* _slot = nullptr;
  Json _node;
  Json* _nodeList = nullptr;
  bool _nodeListPending = false;
};

}  // namespace

ClientManifest ClientManifest::fromJsonText(std::string_view text) {
  // The one-pass reader stops at the nesting limit by itself; saxParseJson below refuses such
  // text.
  if (auto parts = manifest_pull::readManifest(text)) {
    ClientManifest manifest = fromJson(parts->document);
    manifest.nodes = std::move(parts->nodes);
    return manifest;
  }
  // Text the one-pass reader leaves alone (malformed text included, which throws the parser's
  // own error here).
  ManifestTextReader reader;
  saxParseJson(text, &reader);
  // The document's "nodes" list is left without its objects, so fromJson finds no node there;
  // the reader holds those of the last top-level "nodes" list (none when that key ended up
  // holding anything but a list).
  ClientManifest manifest = fromJson(reader.root);
  manifest.nodes = std::move(reader.nodes);
  return manifest;
}

}  // namespace halvyn
