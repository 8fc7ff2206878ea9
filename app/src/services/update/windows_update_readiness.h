#pragma once

#include <QtGlobal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvyn {

// The proof, asked for by whoever relaunched the app after an update, that this build came up
// and drew its first screen: a receipt file written once the first content has been painted. A
// framework error before or after means no receipt.
class WindowsUpdateReadiness {
 public:
  static constexpr const char* kArgumentPrefix = "--halvyn-update-readiness=";
  static constexpr const char* kIdentity = HALVYN_VERSION "+" HALVYN_BUILD_NUMBER;

  // A readiness only when exactly one argument carries the prefix and its record holds this
  // build's identity, a nonce of 32 lower-case hex digits and an absolute receipt path named
  // after the nonce; otherwise none, silently.
  static std::shared_ptr<WindowsUpdateReadiness> fromArguments(
      const std::vector<std::string>& arguments);

  const std::string& receiptPath() const { return _path; }
  const std::string& nonce() const { return _nonce; }
  bool failed() const { return _state->failed; }
  bool receiptStarted() const { return _receiptStarted; }

  // Watches the framework's error reports for the rest of the app's life (once; later calls do
  // nothing). An error marks the readiness failed and removes a receipt already written.
  void observeFrameworkErrors();

  // Called after each paint of the shell's content. The first content painted decides the
  // receipt, which is written once that frame is done: to a temporary file first, then renamed
  // into place, so a reader never sees half of it.
  void contentPainted(const std::string& content);

  // The receipt's text for `content` ("desktop-shell" or "required-update").
  std::string receiptJson(const std::string& content, qint64 pid) const;

  ~WindowsUpdateReadiness();

 private:
  struct State {
    std::string path;
    bool failed = false;
  };

  WindowsUpdateReadiness(std::string path, std::string nonce);
  static void _handleMessage(QtMsgType type, const QMessageLogContext& context,
                             const QString& message);

  std::string _path;
  std::string _nonce;
  std::shared_ptr<State> _state;
  bool _observing = false;
  bool _receiptStarted = false;
};

}  // namespace halvyn
