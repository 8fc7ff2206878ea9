/*
 * Confirms to whoever started the app with a readiness argument that its content was painted
 * without a framework error. fromArguments() checks the argument's record and builds the object,
 * and contentPainted() queues the writing of a receipt file at the path from that record. Once
 * observeFrameworkErrors() has been called, a critical or fatal Qt message marks the state as
 * failed and withdraws the receipt. The object, the queued call and the message hook work on one
 * State, so a failure noted by the hook also stops a receipt still on its way.
 */
#include "services/update/windows_update_readiness.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QString>
#include <cstdio>

#include "base/codec/base64.h"
#include "base/codec/utf8.h"
#include "base/platform/file_system.h"
#include "common/json_parse.h"
#include "models/json.h"

namespace halvyn {

namespace {

#ifdef Q_OS_WIN
constexpr bool kPosixAbsolutePaths = false;
#else
// The Linux build writes receipts to ordinary absolute paths as well.
constexpr bool kPosixAbsolutePaths = true;
#endif

// Exactly 32 characters of 0-9 and a-f; upper-case digits are refused.
bool isLowerHexNonce(const std::string& text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "C:\a" and "C:/a" pass, while "C:a" does not, as it depends on the drive's current folder. Two
// leading slashes of the same kind need something after them, and a single leading "/" counts only
// where kPosixAbsolutePaths is true.
bool isAbsolutePath(const std::string& path) {
  const auto isLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (path.size() >= 3 && isLetter(path[0]) && path[1] == ':' &&
      (path[2] == '\\' || path[2] == '/'))
    return true;
  if (path.rfind("\\\\", 0) == 0 || path.rfind("//", 0) == 0) return path.size() > 2;
  return kPosixAbsolutePaths && path.rfind('/', 0) == 0;
}

std::string lastSegment(const std::string& path) {
  const auto cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The one readiness whose observer the framework's message hook reports to, and the hook that
// was installed before it. Qt's hook is a plain function, so this link cannot be an object.
std::weak_ptr<void> gObserved;
QtMessageHandler gPreviousHandler = nullptr;

}  // namespace

WindowsUpdateReadiness::WindowsUpdateReadiness(std::string path, std::string nonce)
    : _path(path), _nonce(std::move(nonce)), _state(std::make_shared<State>()) {
  // The state has its own path because the hook and the queued call use it without the object.
  // `path` can be moved here since _path took a copy first.
  _state->path = std::move(path);
}

WindowsUpdateReadiness::~WindowsUpdateReadiness() = default;

std::shared_ptr<WindowsUpdateReadiness> WindowsUpdateReadiness::fromArguments(
    const std::vector<std::string>& arguments) {
  const std::string prefix = kArgumentPrefix;
  const std::string* found = nullptr;
  for (const auto& argument : arguments) {
    if (argument.rfind(prefix, 0) != 0) continue;
    // Two arguments with the prefix are ambiguous, so neither is used, even if they are equal.
    if (found) return nullptr;
    found = &argument;
  }
  if (!found) return nullptr;
  const auto bytes = base64Decode(std::string_view(*found).substr(prefix.size()));
  if (!bytes || !isStrictUtf8(*bytes)) return nullptr;
  // Text that does not parse becomes a default value, which the object test below refuses as well.
  const Json record = parseJson(*bytes).value_or(Json());
  if (!record.is_object()) return nullptr;
  const auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto identity = text("identity");
  const auto nonce = text("nonce");
  const auto path = text("path");
  if (!identity || *identity != kIdentity) return nullptr;
  if (!nonce || !isLowerHexNonce(*nonce)) return nullptr;
  if (!path || !isAbsolutePath(*path)) return nullptr;
  // Ties the file name to the nonce: the receipt can only take a name of the form
  // "application-ready-<nonce>.json" with the record's own nonce.
  if (lastSegment(*path) != "application-ready-" + *nonce + ".json") return nullptr;
  return std::shared_ptr<WindowsUpdateReadiness>(new WindowsUpdateReadiness(*path, *nonce));
}

void WindowsUpdateReadiness::observeFrameworkErrors() {
  // Installing the hook again would return the hook itself as the previous handler, and passing a
  // message on would then recurse without end.
  if (_observing) return;
  _observing = true;
  gObserved = _state;
  gPreviousHandler = qInstallMessageHandler(&WindowsUpdateReadiness::_handleMessage);
}

void WindowsUpdateReadiness::_handleMessage(QtMsgType type, const QMessageLogContext& context,
                                            const QString& message) {
  if (type == QtCriticalMsg || type == QtFatalMsg) {
    // The link is weak: once the state is gone, the hook just passes messages on.
    if (auto observed = gObserved.lock()) {
      auto* state = static_cast<State*>(observed.get());
      // Set before the removal, so a receipt that is being written is given up even when there is
      // no file to remove yet.
      state->failed = true;
      try {
        createNativeFileSystem()->removeFile(state->path);
      } catch (...) {
        // The receipt stays only when the file system refuses; nothing more can be done here.
      }
    }
  }
  if (gPreviousHandler) {
    gPreviousHandler(type, context, message);
  } else {
    const QByteArray text = qFormatLogMessage(type, context, message).toLocal8Bit();
    std::fprintf(stderr, "%s\n", text.constData());
  }
}

// Repeats the nonce and identity of the start argument, so the receipt can be matched to the
// launch it answers.
std::string WindowsUpdateReadiness::receiptJson(const std::string& content, qint64 pid) const {
  Json receipt = Json::object();
  receipt["schema"] = 1;
  receipt["nonce"] = _nonce;
  receipt["identity"] = kIdentity;
  receipt["pid"] = pid;
  receipt["content"] = content;
  return receipt.dump();
}

void WindowsUpdateReadiness::contentPainted(const std::string& content) {
  // Only the first painted content counts. The flag is set before the work is queued, so later
  // frames start no second receipt and a failed one is not tried again.
  if (_receiptStarted || _state->failed) return;
  _receiptStarted = true;
  // After the frame that painted the content has been handed to the screen.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [state = _state, json = receiptJson(content, QCoreApplication::applicationPid())] {
        // A framework error may have come between the painting and this queued call.
        if (state->failed) return;
        auto files = createNativeFileSystem();
        // Lies beside the receipt, so the rename stays within one folder and the final name
        // appears with its full content. Process 412 writes "<receipt>.412.tmp".
        const std::string temporary =
            state->path + "." + std::to_string(QCoreApplication::applicationPid()) + ".tmp";
        try {
          if (!files->createFileExclusive(temporary, json, false)) {
            state->failed = true;
            return;
          }
          // The hook can run while the file is being written, and it removes only the receipt's
          // path, so the temporary file has to be cleared here.
          if (state->failed) {
            files->removeFile(temporary);
            return;
          }
          files->renameFile(temporary, state->path);
          // A hook that ran before the rename found no receipt to remove, so the one just put in
          // place is taken back.
          if (state->failed) files->removeFile(state->path);
          files->removeFile(temporary);
        } catch (...) {
          state->failed = true;
          try {
            files->removeFile(temporary);
          } catch (...) {
          }
        }
      },
      Qt::QueuedConnection);
}

}  // namespace halvyn
