#include "applications_channel.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "native_channels.h"

namespace halvyn::runner {

struct NoNativeApplications::State {
  bool cancelled = false;
};

NoNativeApplications::NoNativeApplications() : _state(std::make_shared<State>()) {}
NoNativeApplications::~NoNativeApplications() { _state->cancelled = true; }

void NoNativeApplications::list(bool, ListDone done) {
  _state->cancelled = false;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [state = _state, done = std::move(done)] {
        if (!state->cancelled) done(ChannelList{}, {});
      },
      Qt::QueuedConnection);
}

void NoNativeApplications::cancel() { _state->cancelled = true; }

ApplicationsChannelHandler::ApplicationsChannelHandler(NativeApplications& applications,
                                                       std::function<QWidget*()> owner)
    : _applications(applications), _owner(std::move(owner)) {}

ApplicationsChannelHandler::~ApplicationsChannelHandler() { ++*_generation; }

void ApplicationsChannelHandler::handle(MethodCall call, PendingReply reply) {
  if (call.method == "listApplications") {
    const ChannelValue* refresh = call.argument.get("refresh");
    const bool wantRefresh = refresh && refresh->toBool() == true;
    _waiting.push_back(std::move(reply));
    if (_running) return;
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
    if (pixels.empty()) {
      reply.success();
    } else {
      reply.success(std::move(pixels));
    }
  } else if (call.method == "pickExecutable") {
    std::optional<ChannelMap> entry = _applications.pickExecutable(_owner ? _owner() : nullptr);
    if (entry) {
      reply.success(std::move(*entry));
    } else {
      reply.success();
    }
  } else {
    reply.notImplemented();
  }
}

void ApplicationsChannelHandler::finish(std::optional<ChannelList> entries,
                                        const std::string& error) {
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

void ApplicationsChannelHandler::cancel() {
  ++*_generation;
  _applications.cancel();
  _running = false;
  auto waiting = std::move(_waiting);
  _waiting.clear();
  for (auto& reply : waiting) {
    reply.error(kApplicationClosedCode, "Application discovery was cancelled");
  }
}

}  // namespace halvyn::runner
