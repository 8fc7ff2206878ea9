#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <utility>

namespace halvyn {

// The ids of the nodes a latency run still waits for, as the shell, the composed screen and the
// pages hold them: one set shared by every holder, so handing it on costs a reference, not a copy
// of a thousand ids per holder on every result. A holder that changes it gets its own copy
// first; the others keep seeing the set they had.
class NodeIdSet {
 public:
  using value_type = std::string;
  using size_type = std::size_t;
  using const_iterator = std::set<std::string>::const_iterator;
  using iterator = const_iterator;
  using const_reference = const std::string&;
  using reference = const std::string&;

  NodeIdSet() = default;
  NodeIdSet(std::set<std::string> ids) { _assign(std::move(ids)); }  // NOLINT: implicit
  NodeIdSet(std::initializer_list<std::string> ids) { _assign(std::set<std::string>(ids)); }

  NodeIdSet& operator=(std::set<std::string> ids) {
    _assign(std::move(ids));
    return *this;
  }
  NodeIdSet& operator=(std::initializer_list<std::string> ids) {
    _assign(std::set<std::string>(ids));
    return *this;
  }

  const std::set<std::string>& get() const { return _ids ? *_ids : noIds(); }

  const_iterator begin() const { return get().begin(); }
  const_iterator end() const { return get().end(); }
  std::size_t size() const { return _ids ? _ids->size() : 0; }
  bool empty() const { return size() == 0; }
  bool contains(const std::string& id) const { return _ids && _ids->contains(id); }
  std::size_t count(const std::string& id) const { return contains(id) ? 1 : 0; }

  // Each edit copies the set first when another holder shares it, and only when it changes it.
  bool insert(std::string id) {
    if (contains(id)) return false;
    _edit().insert(std::move(id));
    return true;
  }
  bool erase(const std::string& id) {
    if (!contains(id)) return false;
    if (_ids->size() == 1) {
      _ids.reset();
    } else {
      _edit().erase(id);
    }
    return true;
  }
  void clear() { _ids.reset(); }

  // True when both hold the very same set (not merely equal ids).
  bool sharesWith(const NodeIdSet& other) const {
    return _ids == other._ids || (empty() && other.empty());
  }

  friend bool operator==(const NodeIdSet& a, const NodeIdSet& b) {
    return a.sharesWith(b) || a.get() == b.get();
  }
  friend bool operator==(const NodeIdSet& a, const std::set<std::string>& b) {
    return a.get() == b;
  }

 private:
  static const std::set<std::string>& noIds() {
    static const std::set<std::string> none;
    return none;
  }
  std::set<std::string>& _edit() {
    if (!_ids) {
      _ids = std::make_shared<std::set<std::string>>();
    } else if (_ids.use_count() > 1) {
      _ids = std::make_shared<std::set<std::string>>(*_ids);
    }
    return *_ids;
  }
  void _assign(std::set<std::string> ids) {
    if (ids.empty()) {
      _ids.reset();
    } else {
      _ids = std::make_shared<std::set<std::string>>(std::move(ids));
    }
  }

  // Null for the empty set.
  std::shared_ptr<std::set<std::string>> _ids;
};

}  // namespace halvyn
