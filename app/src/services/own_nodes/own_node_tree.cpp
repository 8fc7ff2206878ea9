/*
 * Decodes JSON or YAML text into one Json tree and counts nodes, text bytes and depth while
 * building, so an oversized document is stopped midway. JsonEvents and YamlEvents pass parser
 * events to a shared TreeBuilder, which keeps a stack of open containers and puts each finished
 * value into the one on top. A refusal travels back as false; the JSON side returns it to its
 * parser, the YAML side turns it into an exception. parseImportJson then answers nothing, while
 * readImportYaml throws for a limit and answers nothing for malformed text.
 */
#include "services/own_nodes/own_node_tree.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <istream>
#include <streambuf>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json_parse.h"
#include "services/own_nodes/own_node_errors.h"
#include "services/own_nodes/own_node_values.h"

namespace halvyn {

namespace {

// Builds a JSON tree from parser events while counting what it builds. Maps take keys and values
// in turn; a repeated key replaces the value in its first place. Nothing is searched linearly, so
// a map with a great many members costs no more than a list.
class TreeBuilder {
 public:
  explicit TreeBuilder(const ImportDocumentLimits& limits) : _limits(limits) {}

  // Set by the node and byte counts alone. A refusal for depth shows only in the false returned by
  // beginMap or beginList, so those results must be heeded.
  bool exceeded() const { return _exceeded; }
  std::optional<Json>& result() { return _result; }

  bool beginMap(std::size_t anchor) { return begin(Json::object(), true, anchor); }
  bool beginList(std::size_t anchor) { return begin(Json::array(), false, anchor); }

  bool end() {
    if (_frames.empty()) return false;
    Frame frame = std::move(_frames.back());
    _frames.pop_back();
    if (frame.isMap && frame.haveKey) {
      // A key without a value (only reachable through a malformed event stream).
      insert(frame, std::move(frame.key), Json(nullptr));
    }
    return complete(std::move(frame.container), frame.nodes, frame.bytes, frame.anchor);
  }

  // Only strings add text bytes; numbers, booleans and null cost one node. The string "443" costs
  // one node and three bytes.
  bool value(Json scalar, std::size_t anchor) {
    const std::size_t bytes = scalar.is_string() ? scalar.get_ref<const std::string&>().size() : 0;
    if (!charge(1, bytes)) return false;
    return complete(std::move(scalar), 1, bytes, anchor);
  }

  // Repeats an anchored value. An anchor that is unknown, or still being built (an alias inside
  // its own anchor), reads as null.
  bool alias(std::size_t anchor) {
    const auto found = _anchors.find(anchor);
    if (found == _anchors.end()) return value(Json(nullptr), 0);
    const Stored& stored = found->second;
    // Charged before the copy is made, so an expansion past the limits is refused without building
    // it. A list of ten scalars counts 11 nodes; a list of ten aliases to it counts 1 + 10 * 11 =
    // 111, and each further level multiplies by ten again.
    if (!charge(stored.nodes, stored.bytes)) return false;
    return complete(Json(stored.value), stored.nodes, stored.bytes, 0);
  }

 private:
  // An open container. `nodes` and `bytes` total its whole subtree, itself included, so a later
  // alias is charged without walking the value. `index` gives the position of each key in the
  // member vector; positions stay right because members are never removed.
  struct Frame {
    Json container;
    bool isMap = false;
    bool haveKey = false;
    std::string key;
    std::unordered_map<std::string, std::size_t> index;
    std::size_t anchor = 0;
    std::size_t nodes = 1;
    std::size_t bytes = 0;
  };
  struct Stored {
    Json value;
    std::size_t nodes = 0;
    std::size_t bytes = 0;
  };

  bool begin(Json container, bool isMap, std::size_t anchor) {
    // The stack size is the current depth: with maxDepth 2, "[[" is accepted and a third "[" is
    // refused.
    if (static_cast<int>(_frames.size()) >= _limits.maxDepth || !charge(1, 0)) return false;
    Frame frame;
    frame.container = std::move(container);
    frame.isMap = isMap;
    frame.anchor = anchor;
    _frames.push_back(std::move(frame));
    return true;
  }

  // The totals never go down, so once a limit is passed every later charge fails too.
  bool charge(std::size_t nodes, std::size_t bytes) {
    _nodes += nodes;
    _bytes += bytes;
    if (_nodes > _limits.maxNodes || _bytes > _limits.maxTextBytes) _exceeded = true;
    return !_exceeded;
  }

  static std::string keyText(const Json& key) {
    return key.is_string() ? key.get<std::string>() : textForm(key);
  }

  // For {"a":1,"b":2,"a":3} the index holds a at 0 and b at 1; the second "a" finds 0, giving
  // {"a":3,"b":2}.
  void insert(Frame& frame, std::string key, Json value) {
    auto& members = frame.container.get_ref<Json::object_t&>();
    const auto [slot, fresh] = frame.index.emplace(key, members.size());
    if (fresh) {
      members.emplace_back(std::move(key), std::move(value));
    } else {
      (members.begin() + static_cast<std::ptrdiff_t>(slot->second))->second = std::move(value);
    }
  }

  // Hands a finished value to its parent (or makes it the document) and keeps a copy of an
  // anchored one; the copy counts against the limits like any other repetition.
  bool complete(Json finished, std::size_t nodes, std::size_t bytes, std::size_t anchor) {
    // Anchor 0 means no anchor. Others are stored only now that the value is finished, which is
    // why an alias inside its own anchor does not find it.
    if (anchor != 0) {
      if (!charge(nodes, bytes)) return false;
      _anchors[anchor] = Stored{finished, nodes, bytes};
    }
    if (_frames.empty()) {
      // Only the first top-level value becomes the document.
      if (!_result) _result = std::move(finished);
      return true;
    }
    Frame& parent = _frames.back();
    // Keys count as well as values, and a replaced value stays counted: {"a":1} makes 3 nodes and
    // 1 byte.
    parent.nodes += nodes;
    parent.bytes += bytes;
    if (!parent.isMap) {
      parent.container.get_ref<Json::array_t&>().push_back(std::move(finished));
      return true;
    }
    // In a map the first finished value is the key and the next one its value. A YAML key may
    // itself be a container; the list [a, b] as a key becomes the text ["a","b"].
    if (!parent.haveKey) {
      parent.key = keyText(finished);
      parent.haveKey = true;
      return true;
    }
    parent.haveKey = false;
    insert(parent, std::move(parent.key), std::move(finished));
    return true;
  }

  // Held by reference, so the limits must outlive the builder. A default argument does, since it
  // lives until the call to the reader has ended.
  const ImportDocumentLimits& _limits;
  std::vector<Frame> _frames;
  std::unordered_map<std::size_t, Stored> _anchors;
  std::optional<Json> _result;
  std::size_t _nodes = 0;
  std::size_t _bytes = 0;
  bool _exceeded = false;
};

// Object keys go through the same value() path as strings; the builder tells them apart by their
// turn in the map. Returning false from an event stops the parse.
class JsonEvents {
 public:
  explicit JsonEvents(TreeBuilder& builder) : _b(builder) {}

  bool null() { return _b.value(Json(nullptr), 0); }
  bool boolean(bool v) { return _b.value(Json(v), 0); }
  bool number_integer(Json::number_integer_t v) { return _b.value(Json(v), 0); }
  bool number_unsigned(Json::number_unsigned_t v) { return _b.value(Json(v), 0); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return _b.value(Json(v), 0); }
  bool string(Json::string_t& v) { return _b.value(Json(std::move(v)), 0); }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return _b.beginMap(0); }
  bool key(Json::string_t& v) { return _b.value(Json(std::move(v)), 0); }
  bool end_object() { return _b.end(); }
  bool start_array(std::size_t) { return _b.beginList(0); }
  bool end_array() { return _b.end(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  TreeBuilder& _b;
};

// Not derived from YAML::Exception, so readImportYaml can tell a document past the limits from
// malformed text.
struct LimitExceeded {};

class YamlEvents final : public YAML::EventHandler {
 public:
  explicit YamlEvents(TreeBuilder& builder) : _b(builder) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    check(_b.value(Json(nullptr), anchor));
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override { check(_b.alias(anchor)); }
  // The tag is ignored and the value stays text: 443 arrives as "443" and true as "true".
  // Converting is left to readers such as _asInt and _asBool.
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                const std::string& value) override {
    check(_b.value(Json(value), anchor));
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    check(_b.beginList(anchor));
  }
  void OnSequenceEnd() override { check(_b.end()); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    check(_b.beginMap(anchor));
  }
  void OnMapEnd() override { check(_b.end()); }

 private:
  // The parser cannot be told to stop, so a refusal leaves it by an exception.
  static void check(bool ok) {
    if (!ok) throw LimitExceeded{};
  }

  TreeBuilder& _b;
};

// Reads a text in place, without copying it into a string stream.
class ViewBuffer : public std::streambuf {
 public:
  explicit ViewBuffer(std::string_view text) {
    // setg wants a non-const pointer; the cast only meets that signature, as the buffer is used
    // for reading. The text must outlive the buffer.
    char* begin = const_cast<char*>(text.data());
    setg(begin, begin, begin + text.size());
  }
};

}  // namespace

std::optional<Json> parseImportJson(std::string_view text, const ImportDocumentLimits& limits) {
  TreeBuilder builder(limits);
  JsonEvents events(builder);
  bool ok = false;
  try {
    ok = saxParseJson<Json>(text, &events);
  } catch (const JsonTextError&) {
    return std::nullopt;
  }
  if (!ok || builder.exceeded() || !builder.result()) return std::nullopt;
  return std::move(builder.result());
}

std::optional<Json> readImportYaml(std::string_view text, const ImportDocumentLimits& limits) {
  TreeBuilder builder(limits);
  YamlEvents events(builder);
  try {
    ViewBuffer buffer(text);
    std::istream in(&buffer);
    YAML::Parser parser(in);
    // One call handles one document, so any that follow are left unread. An empty text produces no
    // events and therefore no result.
    parser.HandleNextDocument(events);
  } catch (const LimitExceeded&) {
    throw OwnNodeImportException(std::string(kImportDocumentTooLarge));
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
  if (builder.exceeded()) throw OwnNodeImportException(std::string(kImportDocumentTooLarge));
  return std::move(builder.result());
}

}  // namespace halvyn
