/*
 * Creates the nodes page or the sign-in page when the screen calls for it, refreshes its theme and
 * data on each call, and tells the caller whether either one fills the page area.
 */
#include "widgets/frame_pages.h"

namespace halvyn {

bool FramePages::show(const ShellScreen& screen, const HalvynTheme& theme) {
  const bool navigation = !screen.requiredUpdate;
  const AuthState& auth = screen.account.auth;
  const bool nodes = navigation && screen.pageOnScreen == MonoPageId::nodes;
  const bool signIn =
      navigation && screen.pageOnScreen == MonoPageId::account && !auth.user && !auth.signedIn;
  // A page's own view state lives only while it is on screen.
  if (!nodes && _nodes) delete _nodes;
  if (!signIn && _signIn) delete _signIn;
  if (nodes) {
    if (!_nodes) {
      _nodes = new NodesPage(_preferences, _ui, theme, _frame);
      // Goes in ahead of the column's last item: with three items the index is 2. An empty column
      // gives -1, which Qt takes as an append.
      _column->insertWidget(_column->count() - 1, _nodes, 1);
    }
    _nodes->setTheme(theme);
    _nodes->setProps(screen.nodes);
  }
  if (signIn) {
    if (!_signIn) {
      SignInFlowServices services;
      services.timers = _timers;
      _signIn = new SignInPage(std::move(services), theme, _frame);
      _column->insertWidget(_column->count() - 1, _signIn, 1);
    }
    _signIn->setTheme(theme);
    _signIn->setProps(screen.account);
  }
  return nodes || signIn;
}

}  // namespace halvyn
