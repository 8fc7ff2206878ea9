// The review of a finished connection: after the third long session (and then at most once in 30
// days) a signed-in user is asked to rate it, and the answer goes to the backend.
#include "services/local_stores/connection_review_prompt.h"
#include "shell/desktop_shell.h"

namespace halvyn {

namespace {

// The dialog may outlive the shell: a submit after that fails like a closed client.
QCoro::Task<void> submitFeedbackThrough(QPointer<DesktopShell> self,
                                        ClientFeedbackSubmission submission) {
  if (!self) throw std::runtime_error("API client is closed");
  auto sending = self->_submitConnectionFeedback(std::move(submission));
  co_await std::move(sending);
}

}  // namespace

ConnectionReviewPromptController& DesktopShell::_loadConnectionReviewPromptController() {
  if (!_state._connectionReviewPromptController) {
    _state._connectionReviewPromptController = std::make_shared<ConnectionReviewPromptController>(
        _config.preferences.get(), _config.timers);
  }
  return *_state._connectionReviewPromptController;
}

QCoro::Task<void> DesktopShell::_maybeShowConnectionReview(ConnectionReviewSession session) {
  // Guests are never asked.
  const auto signedInWithToken = [this] {
    return mounted() && _state._authState.signedIn &&
           !_state._authState.accessToken.value_or("").empty();
  };
  if (!signedInWithToken() || !_config.preferences || !_config.ui) co_return;
  QPointer<DesktopShell> self(this);
  // The controller is kept alive by this step, also when the shell goes meanwhile.
  _loadConnectionReviewPromptController();
  std::shared_ptr<ConnectionReviewPromptController> controller =
      _state._connectionReviewPromptController;
  bool ask = false;
  try {
    auto recording = controller->recordCompletedSession(session.duration);
    ask = co_await std::move(recording);
  } catch (...) {
    // A store that refuses asks nothing.
    co_return;
  }
  if (!ask || !self || !signedInWithToken()) co_return;
  ShellUi::FeedbackSubmit submit = [self](ClientFeedbackSubmission submission) {
    return submitFeedbackThrough(self, std::move(submission));
  };
  auto showing =
      _config.ui->showConnectionReview(_config.languageCode, std::move(session), std::move(submit));
  co_await std::move(showing);
}

QCoro::Task<void> DesktopShell::_submitConnectionFeedback(ClientFeedbackSubmission submission) {
  auto api = _config.api;
  if (!api) throw std::runtime_error("API client is closed");
  QPointer<DesktopShell> self(this);
  auto sending = _withFreshAuth<void>([api, submission](std::string token) {
    return api->submitClientFeedback(std::move(token), submission);
  });
  co_await std::move(sending);
  if (self && self->mounted()) self->_showStateToast("Feedback sent", "success");
}

}  // namespace halvyn
