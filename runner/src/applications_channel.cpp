/*
 * Answers the app's calls to list applications, fetch an icon and pick an executable. List and
 * pick calls queue up: the first one starts the work, and its single result answers the whole
 * queue. Icon calls are answered before handle() returns. Callbacks remember the generation they
 * started under, and cancel() advances it, so a late result is dropped instead of answering calls
 * queued afterwards.
 */
#include "applications_channel.h"

#include "native_channels.h"

namespace halvyn::runner {

ApplicationsChannelHandler::ApplicationsChannelHandler(NativeApplications& applications,
                                                       std::function<QWidget*()> owner)
    : _applications(applications), _owner(std::move(owner)) {}

// Callbacks hold only a weak pointer to the counter, so one that outlives the handler returns
// before touching `this`.
ApplicationsChannelHandler::~ApplicationsChannelHandler() { ++*_generation; }

void ApplicationsChannelHandler::handle(MethodCall call, PendingReply reply) {
  if (call.method == "listApplications") {
    const ChannelValue* refresh = call.argument.get("refresh");
    const bool wantRefresh = refresh && refresh->toBool() == true;
    _waiting.push_back(std::move(reply));
    if (_running) return;
    // Set before list(), so that an answer given inside that call can clear it through finish().
    _running = true;
    std::weak_ptr<int> generation = _generation;
    const int current = *_generation;
    _applications.list(wantRefresh, [this, generation, current](std::optional<ChannelList> entries,
                                                                std::string error) {
      auto alive = generation.lock();
      if (!alive || *alive != current) return;
      finish(std::move(entries), error);
    });
  } else if (call.method == "getApplicationIcon") {
    if (!call.argument.isString()) {
      reply.success();
      return;
    }
    ChannelBytes pixels = _applications.icon(strictUtf8Path(call.argument.asString()));
    // Having no icon is an empty success, not an error.
    if (pixels.empty()) {
      reply.success();
    } else {
      reply.success(std::move(pixels));
    }
  } else if (call.method == "pickExecutable") {
    // Calls while the dialog is open wait for its choice.
    _picking.push_back(std::move(reply));
    if (_picking.size() > 1) return;
    std::weak_ptr<int> generation = _generation;
    const int current = *_generation;
    _applications.pickExecutable(_owner ? _owner() : nullptr,
                                 [this, generation, current](std::optional<ChannelMap> entry) {
                                   auto alive = generation.lock();
                                   if (!alive || *alive != current) return;
                                   answerPicks(std::move(entry));
                                 });
  } else {
    reply.notImplemented();
  }
}

void ApplicationsChannelHandler::finish(std::optional<ChannelList> entries,
                                        const std::string& error) {
  // Reset before any reply goes out: a list call made in response then starts a new run and joins
  // a new queue, not the one being walked.
  _running = false;
  auto waiting = std::move(_waiting);
  _waiting.clear();
  for (auto& reply : waiting) {
    if (entries) {
      reply.success(*entries);
    } else {
      reply.error("discovery-failed", error);
    }
  }
}

void ApplicationsChannelHandler::answerPicks(std::optional<ChannelMap> entry) {
  auto picking = std::move(_picking);
  _picking.clear();
  for (auto& reply : picking) {
    if (entry) {
      reply.success(*entry);
    } else {
      reply.success();
    }
  }
}

void ApplicationsChannelHandler::cancel() {
  // Advanced first, so a callback set off by the cancel below is ignored and the queues are
  // answered here.
  ++*_generation;
  _applications.cancel();
  // The dialog went with the window: nothing was chosen.
  answerPicks(std::nullopt);
  _running = false;
  auto waiting = std::move(_waiting);
  _waiting.clear();
  for (auto& reply : waiting) {
    reply.error(kApplicationClosedCode, "Application discovery was cancelled");
  }
}

}  // namespace halvyn::runner
