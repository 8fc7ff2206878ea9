#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <utility>

namespace halvyn {

// The ids of the nodes a latency run still waits for, as the shell, the composed screen and the
// pages hold them: one set shared by every holder, so handing it on costs a reference, not a copy
// of a thousand ids per holder on every result. A holder that changes it gets its own copy
// first; the others keep seeing the set they had. A latency run takes its results out of the set
// every holder shares (eraseShared) instead; each handle remembers the revision it was given, so
// a holder comparing the set it had with the one it is given now still sees the change.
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

  const std::set<std::string>& get() const { return _ids ? _ids->ids : noIds(); }

  const_iterator begin() const { return get().begin(); }
  const_iterator end() const { return get().end(); }
  std::size_t size() const { return _ids ? _ids->ids.size() : 0; }
  bool empty() const { return size() == 0; }
  bool contains(const std::string& id) const { return _ids && _ids->ids.contains(id); }
  std::size_t count(const std::string& id) const { return contains(id) ? 1 : 0; }

  // Each edit copies the set first when another holder shares it, and only when it changes it.
  bool insert(std::string id) {
    if (contains(id)) return false;
    _edit().insert(std::move(id));
    return true;
  }
  bool erase(const std::string& id) {
    if (!contains(id)) return false;
    if (_ids->ids.size() == 1) {
      clear();
    } else {
      _edit().erase(id);
    }
    return true;
  }
  // Takes the id out of the set every holder shares, without a copy, and gives this handle the
  // set's next revision: the other holders see it gone at once, and their handles compare unequal
  // to this one from now on.
  bool eraseShared(const std::string& id) {
    if (!contains(id)) return false;
    _ids->ids.erase(id);
    _revision = ++_ids->revision;
    return true;
  }
  void clear() {
    _ids.reset();
    _revision = 0;
  }

  // True when both hold the very same set at the same revision (not merely equal ids).
  bool sharesWith(const NodeIdSet& other) const {
    return (_ids == other._ids && _revision == other._revision) || (empty() && other.empty());
  }

  // Handles of one set at different revisions are unequal: the older one was taken before a
  // change that both now read.
  friend bool operator==(const NodeIdSet& a, const NodeIdSet& b) {
    if (a._ids && a._ids == b._ids) return a._revision == b._revision;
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
  struct Shared {
    std::set<std::string> ids;
    std::uint64_t revision = 0;  // counts the changes made in place
  };
  std::set<std::string>& _edit() {
    if (!_ids) {
      _ids = std::make_shared<Shared>();
      _revision = 0;
    } else if (_ids.use_count() > 1) {
      _ids = std::make_shared<Shared>(Shared{_ids->ids, 0});
      _revision = 0;
    }
    return _ids->ids;
  }
  void _assign(std::set<std::string> ids) {
    _revision = 0;
    if (ids.empty()) {
      _ids.reset();
    } else {
      _ids = std::make_shared<Shared>(Shared{std::move(ids), 0});
    }
  }

  // Null for the empty set.
  std::shared_ptr<Shared> _ids;
  // The set's revision when this handle took it or last changed it in place.
  std::uint64_t _revision = 0;
};

}  // namespace halvyn
