/*
 * Keeps one import state per owner as JSON text in a secret store, with the operations of an owner
 * queued one behind another. SecureOwnNodeStore turns the owner into a hashed key and reads,
 * writes or removes the value there. SerializedOwnNodeStore queues by trimmed owner and hands
 * loads to loadInto, saves and clears to change, which can roll back. Both classes hold plain
 * pointers they do not own, so the objects behind them must outlive any running operation.
 */
#include "services/own_nodes/own_node_store.h"

#include <exception>
#include <memory>
#include <utility>

#include "base/crypto/crypto.h"
#include "common/json_parse.h"
#include "models/json_readers.h"

namespace halvyn {

namespace {

using Result = std::shared_ptr<std::optional<OwnNodeImportState>>;

// The task itself yields no value, so the loaded state comes back through `result`, which the
// waiting caller and the queued lambda share.
QCoro::Task<void> loadInto(OwnNodeStore* inner, std::string owner, Result result) {
  auto loading = inner->load(std::move(owner));
  *result = co_await loading;
}

// One save or clear with its checks; `state` empty means clear.
QCoro::Task<void> change(OwnNodeStore* inner, std::string owner,
                         std::optional<OwnNodeImportState> state, RequireCurrent requireCurrent) {
  // Calling an empty std::function throws, hence the test. The reference stays valid across
  // suspensions because `requireCurrent` lives in this coroutine's frame.
  auto check = [&requireCurrent] {
    if (requireCurrent) requireCurrent();
  };
  check();
  auto loading = inner->load(owner);
  // A failure here or in a check before the write leaves at once: nothing has been changed yet, so
  // nothing needs restoring.
  const std::optional<OwnNodeImportState> snapshot = co_await loading;
  check();
  std::exception_ptr failure;
  try {
    if (state) {
      auto saving = inner->save(owner, std::move(*state));
      co_await saving;
    } else {
      auto clearing = inner->clear(owner);
      co_await clearing;
    }
    check();
  } catch (...) {
    // co_await is not allowed inside a catch handler, so the failure is stored and the restore
    // runs after the block.
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // Put the previous state back; the caller hears of the first failure, not of this one.
  try {
    if (snapshot) {
      auto restoring = inner->save(owner, *snapshot);
      co_await restoring;
    } else {
      auto restoring = inner->clear(owner);
      co_await restoring;
    }
  } catch (...) {
  }
  std::rethrow_exception(failure);
}

}  // namespace

// Trimming before hashing gives " u1 " and "u1" the same entry, in step with the trimmed key of
// the queue.
std::string SecureOwnNodeStore::_key(std::string_view owner) {
  return std::string(kKeyPrefix) + crypto::sha256Hex(trimText(owner));
}

QCoro::Task<std::optional<OwnNodeImportState>> SecureOwnNodeStore::load(std::string owner) {
  if (trimText(owner).empty()) co_return std::nullopt;
  auto reading = _secrets->read(_key(owner));
  const auto stored = co_await reading;
  if (!stored || trimText(*stored).empty()) co_return std::nullopt;
  const std::optional<Json> decoded = parseJson<Json>(*stored);
  if (!decoded) co_return std::nullopt;
  try {
    co_return OwnNodeImportState::fromJson(*decoded);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

QCoro::Task<void> SecureOwnNodeStore::save(std::string owner, OwnNodeImportState state) {
  // With the default handler dump throws on bytes that are not UTF-8; `replace` writes a
  // substitute character, so such a text cannot make the save fail.
  auto writing = _secrets->write(
      _key(owner), state.toJson().dump(-1, ' ', false, Json::error_handler_t::replace));
  co_await writing;
}

QCoro::Task<void> SecureOwnNodeStore::clear(std::string owner) {
  auto removing = _secrets->remove(_key(owner));
  co_await removing;
}

QCoro::Task<std::optional<OwnNodeImportState>> SerializedOwnNodeStore::load(std::string owner) {
  auto result = std::make_shared<std::optional<OwnNodeImportState>>();
  OwnNodeStore* inner = _inner;
  // The queued task is made apart from the co_await: GCC 12 mishandles temporaries inside it.
  auto queued = _queue.run(trimText(owner),
                           [inner, owner, result] { return loadInto(inner, owner, result); });
  co_await queued;
  std::optional<OwnNodeImportState> loaded = std::move(*result);
  co_return loaded;
}

QCoro::Task<void> SerializedOwnNodeStore::save(std::string owner, OwnNodeImportState state,
                                               RequireCurrent requireCurrent) {
  OwnNodeStore* inner = _inner;
  // Captured by value because the operation may start later. change also takes its arguments by
  // value, so its frame owns them while it is suspended.
  auto queued = _queue.run(trimText(owner), [inner, owner, state, requireCurrent] {
    return change(inner, owner, state, requireCurrent);
  });
  co_await queued;
}

QCoro::Task<void> SerializedOwnNodeStore::clear(std::string owner, RequireCurrent requireCurrent) {
  OwnNodeStore* inner = _inner;
  auto queued = _queue.run(trimText(owner), [inner, owner, requireCurrent] {
    return change(inner, owner, std::nullopt, requireCurrent);
  });
  co_await queued;
}

bool SerializedOwnNodeStore::busy(const std::string& owner) const {
  return _queue.busy(trimText(owner));
}

}  // namespace halvyn
