#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "models/node_info.h"

namespace halvyn {

// The node list as the shell, the composed screen and the pages hold it: one vector shared by
// every holder, so handing the list on costs a reference, not a copy of a thousand records. A
// holder that changes it gets its own copy first; the others keep seeing the list they had.
// Looking a node up by id goes through an index built on the first look-up and kept with the
// list, so code that visits every node and looks each one up stays linear in the list's length.
//
// One kind of change skips the copy: a latency run writes each node's result into the list every
// holder shares (editNodeShared), since a copy of tens of thousands of records per result would
// cost more than the run. Each handle remembers the revision of the list it was given, so a
// holder that compares the list it had with the one it is given now still sees the change.
class NodeList {
 public:
  using value_type = NodeInfo;
  using size_type = std::size_t;
  using const_iterator = std::vector<NodeInfo>::const_iterator;
  using iterator = const_iterator;
  using const_reference = const NodeInfo&;
  using reference = const NodeInfo&;

  NodeList() = default;
  NodeList(std::vector<NodeInfo> nodes) { _assign(std::move(nodes)); }  // NOLINT: implicit
  NodeList(std::initializer_list<NodeInfo> nodes) { _assign(std::vector<NodeInfo>(nodes)); }

  NodeList& operator=(std::vector<NodeInfo> nodes) {
    _assign(std::move(nodes));
    return *this;
  }
  NodeList& operator=(std::initializer_list<NodeInfo> nodes) {
    _assign(std::vector<NodeInfo>(nodes));
    return *this;
  }

  const std::vector<NodeInfo>& get() const { return _nodes ? _nodes->nodes : noNodes(); }
  operator const std::vector<NodeInfo>&() const { return get(); }  // NOLINT: implicit

  const_iterator begin() const { return get().begin(); }
  const_iterator end() const { return get().end(); }
  std::size_t size() const { return _nodes ? _nodes->nodes.size() : 0; }
  bool empty() const { return size() == 0; }
  const NodeInfo& operator[](std::size_t index) const { return _nodes->nodes[index]; }
  const NodeInfo& at(std::size_t index) const { return get().at(index); }
  const NodeInfo& front() const { return _nodes->nodes.front(); }
  const NodeInfo& back() const { return _nodes->nodes.back(); }

  // The first node with this id, or null.
  const NodeInfo* find(std::string_view id) const {
    const std::size_t at = indexOf(id);
    return at == npos ? nullptr : &_nodes->nodes[at];
  }
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  // The place of the first node with this id, or npos.
  std::size_t indexOf(std::string_view id) const {
    if (!_nodes) return npos;
    const auto& index = _nodes->byId();
    const auto found = index.find(id);
    return found == index.end() ? npos : found->second;
  }

  // Builds the id index now rather than at the first look-up: a list made ready off the event
  // loop's thread reaches it with the index (for tens of thousands of nodes a frame's work).
  void buildIndex() const {
    if (_nodes) _nodes->byId();
  }

  // The list to change in place; copied first when another holder shares it. The caller may
  // change anything, so the id index is rebuilt at the next look-up.
  std::vector<NodeInfo>& edit() {
    _own();
    _nodes->index.reset();
    _revision = ++_nodes->revision;
    return _nodes->nodes;
  }
  // Changes the first node with this id in place (copying the list first when it is shared) and
  // keeps the id index unless the change gave the node another id. False when no node has it.
  template <typename F>
  bool editNode(std::string_view id, F&& change) {
    const std::size_t at = indexOf(id);
    if (at == npos) return false;
    _own();
    _revision = ++_nodes->revision;
    NodeInfo& node = _nodes->nodes[at];
    const std::string before = node.id;
    change(node);
    if (node.id != before) _nodes->index.reset();
    return true;
  }
  // Changes the first node with this id in place in the list every holder shares, without a
  // copy, and gives this handle the list's next revision: the other holders read the new values
  // at once and their handles compare unequal to this one from now on. Only for a node's latency
  // and endpoint, whose changes every holder takes in its next rebuild; the id must stay. False
  // when no node has the id.
  template <typename F>
  bool editNodeShared(std::string_view id, F&& change) {
    const std::size_t at = indexOf(id);
    if (at == npos) return false;
    change(_nodes->nodes[at]);
    _revision = ++_nodes->revision;
    return true;
  }
  void push_back(NodeInfo node) { edit().push_back(std::move(node)); }
  void clear() { _nodes.reset(); }

  // True when both hold the very same list at the same revision (not merely equal records).
  bool sharesWith(const NodeList& other) const {
    return (_nodes == other._nodes && _revision == other._revision) || (empty() && other.empty());
  }
  // What this handle reads, as a value to keep and compare later: another list, or this list
  // after a change, gives another stamp. Unlike the list's address, a stamp is never reused by a
  // list made later. The empty list's stamp is {0, 0}.
  struct Stamp {
    std::uint64_t list = 0;
    std::uint64_t revision = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };
  Stamp stamp() const { return _nodes ? Stamp{_nodes->serial, _revision} : Stamp{}; }

  // True when both hold the same storage, whatever changed in it since either was taken.
  bool sameStorageAs(const NodeList& other) const { return _nodes && _nodes == other._nodes; }

  // Handles of one list at different revisions are unequal: the older one was taken before a
  // change that both now read.
  friend bool operator==(const NodeList& a, const NodeList& b) {
    if (a.sameStorageAs(b)) return a._revision == b._revision;
    return a.sharesWith(b) || a.get() == b.get();
  }
  friend bool operator==(const NodeList& a, const std::vector<NodeInfo>& b) { return a.get() == b; }

 private:
  static const std::vector<NodeInfo>& noNodes() {
    static const std::vector<NodeInfo> none;
    return none;
  }
  static std::uint64_t nextSerial() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
  }
  struct Shared {
    std::vector<NodeInfo> nodes;
    const std::uint64_t serial = nextSerial();  // this storage's own number, never reused
    std::uint64_t revision = 0;  // counts the changes made in place
    // Id -> place of its first node; the keys view the ids held in `nodes`.
    mutable std::unique_ptr<std::unordered_map<std::string_view, std::size_t>> index;

    const std::unordered_map<std::string_view, std::size_t>& byId() const {
      if (!index) {
        index = std::make_unique<std::unordered_map<std::string_view, std::size_t>>();
        index->reserve(nodes.size());
        for (std::size_t i = 0; i < nodes.size(); ++i) index->emplace(nodes[i].id, i);
      }
      return *index;
    }
  };

  void _assign(std::vector<NodeInfo> nodes) {
    if (nodes.empty()) {
      _nodes.reset();
    } else {
      _nodes = std::make_shared<Shared>();
      _nodes->nodes = std::move(nodes);
    }
    _revision = 0;
  }
  // Makes the list this holder's own; a copy starts without an index (its keys would view the
  // other list's ids).
  void _own() {
    if (!_nodes) {
      _nodes = std::make_shared<Shared>();
      _revision = 0;
    } else if (_nodes.use_count() > 1) {
      auto copy = std::make_shared<Shared>();
      copy->nodes = _nodes->nodes;
      _nodes = std::move(copy);
      _revision = 0;
    }
  }

  // Null for the empty list.
  std::shared_ptr<Shared> _nodes;
  // The list's revision when this handle took it or last changed it in place.
  std::uint64_t _revision = 0;
};

}  // namespace halvyn
