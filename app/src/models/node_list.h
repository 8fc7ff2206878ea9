#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "models/node_info.h"

namespace halvyn {

// The node list as the shell, the composed screen and the pages hold it: one vector shared by
// every holder, so handing the list on costs a reference, not a copy of a thousand records. A
// holder that changes it gets its own copy first; the others keep seeing the list they had.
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

  const std::vector<NodeInfo>& get() const { return _nodes ? *_nodes : noNodes(); }
  operator const std::vector<NodeInfo>&() const { return get(); }  // NOLINT: implicit

  const_iterator begin() const { return get().begin(); }
  const_iterator end() const { return get().end(); }
  std::size_t size() const { return _nodes ? _nodes->size() : 0; }
  bool empty() const { return size() == 0; }
  const NodeInfo& operator[](std::size_t index) const { return (*_nodes)[index]; }
  const NodeInfo& at(std::size_t index) const { return get().at(index); }
  const NodeInfo& front() const { return _nodes->front(); }
  const NodeInfo& back() const { return _nodes->back(); }

  // The list to change in place; copied first when another holder shares it.
  std::vector<NodeInfo>& edit() {
    if (!_nodes) {
      _nodes = std::make_shared<std::vector<NodeInfo>>();
    } else if (_nodes.use_count() > 1) {
      _nodes = std::make_shared<std::vector<NodeInfo>>(*_nodes);
    }
    return *_nodes;
  }
  void push_back(NodeInfo node) { edit().push_back(std::move(node)); }
  void clear() { _nodes.reset(); }

  // True when both hold the very same list (not merely equal records).
  bool sharesWith(const NodeList& other) const {
    return _nodes == other._nodes || (empty() && other.empty());
  }

  friend bool operator==(const NodeList& a, const NodeList& b) {
    return a.sharesWith(b) || a.get() == b.get();
  }
  friend bool operator==(const NodeList& a, const std::vector<NodeInfo>& b) { return a.get() == b; }

 private:
  static const std::vector<NodeInfo>& noNodes() {
    static const std::vector<NodeInfo> none;
    return none;
  }
  void _assign(std::vector<NodeInfo> nodes) {
    if (nodes.empty()) {
      _nodes.reset();
    } else {
      _nodes = std::make_shared<std::vector<NodeInfo>>(std::move(nodes));
    }
  }

  // Null for the empty list.
  std::shared_ptr<std::vector<NodeInfo>> _nodes;
};

}  // namespace halvyn
