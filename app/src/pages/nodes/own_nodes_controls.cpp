/*
 * Puts the import, refresh and removal of a user's own nodes behind buttons on the nodes page. A
 * click starts a coroutine kept in `_tasks`; it runs a callback taken from the page state's props
 * and turns the outcome into a toast, or after a failed import into another round of the dialog.
 * The props are read afresh after a wait, since they may have changed meanwhile. After a wait the
 * coroutines check through a QPointer that this object still exists before they touch a member,
 * and results are reported only while the page is visible.
 */
#include "pages/nodes/own_nodes_controls.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>

#include "components/busy_spinner.h"
#include "components/component_style.h"
#include "components/hover_tip.h"
#include "l10n/runtime_error_text.h"
#include "l10n/translations.h"
#include "services/own_nodes/own_node_errors.h"
#include "theme/halvyn_icons.h"

namespace halvyn {

namespace {

// `{imported}` receives a sentence that importedText() has already translated, so this template
// adds only what follows it.
constexpr const char* kConnectionStopped =
    "{imported}. The connection through your own node was stopped: connect again to use the new "
    "nodes.";

// "Imported 1 node", "Imported 3 nodes"; with the word that the connection through an own node
// was stopped for it, when it was.
std::string importedText(const std::string& language, int count, bool connectionStopped) {
  // Only exactly 1 takes the singular key; 0 gives "Imported 0 nodes".
  std::string text = t(language, count == 1 ? "Imported {count} node" : "Imported {count} nodes",
                       {{"count", count}});
  if (!connectionStopped) return text;
  return t(language, kConnectionStopped, {{"imported", text}});
}

constexpr int kOwnHeaderButton = 30;
constexpr int kOwnHeaderInset = 20;  // the card's inner margin

QString ownControlTx(const std::string& language, std::string_view key,
                     const TranslationArgs& args = {}) {
  return QString::fromStdString(t(language, key, args));
}

QToolButton* ownHeaderButton(const char* key, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setObjectName(key);
  button->setFixedSize(kOwnHeaderButton, kOwnHeaderButton);
  button->setIconSize(QSize(17, 17));
  button->setAutoRaise(true);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

}  // namespace

OwnNodesControls::OwnNodesControls(NodesPageState* state, ShellUi* ui, QWidget* page,
                                   QWidget* toolbar, QWidget* header)
    : QObject(page), _state(state), _ui(ui), _page(page) {
  // Only the default: setFilePicker() can replace it, and the dialog is given the current picker
  // each time it opens.
  _picker = nativeOpenTextFilePicker(QPointer<QWidget>(page));
  _import = new QPushButton(toolbar);
  _import->setObjectName("own-node-import-action");
  _import->setProperty("variant", "action");
  _import->setCursor(Qt::PointingHandCursor);
  _import->setFocusPolicy(Qt::TabFocus);  // as the toolbar's other buttons
  setHoverTip(_import, {.delay = Millis(350), .maxWidth = 320});
  // One button does three jobs, chosen from the props at the moment of the click. The running
  // operation is tested first, so it can still be cancelled when own nodes are no longer allowed.
  connect(_import, &QPushButton::clicked, this, [this] {
    const NodesPageProps& props = _state->props();
    if (props.importingOwnNodes) {
      if (props.onCancelOwnNodeImport) props.onCancelOwnNodeImport();
    } else if (props.ownNodesAllowed) {
      _tasks.start(showImportDialog(), "own-node-import");
    } else {
      showPlanRequiredToast();
    }
  });

  _header = header;
  // The button group is placed by hand rather than by a layout of the header, so the header's
  // resize events have to be watched to keep it at the right edge.
  _header->installEventFilter(this);
  _headerActions = new QWidget(header);
  _headerActions->setObjectName("own-nodes-header-actions");
  auto* row = new QHBoxLayout(_headerActions);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  _refresh = ownHeaderButton("own-nodes-refresh", _headerActions);
  _remove = ownHeaderButton("own-nodes-remove", _headerActions);
  // A small ring turns in place of the refresh symbol while the imported nodes are fetched.
  _refreshSpinner = new ButtonSpinner(_refresh, QColor(), 17, 2);
  row->addWidget(_refresh);
  row->addWidget(_remove);
  _headerActions->hide();
  connect(_refresh, &QToolButton::clicked, this,
          [this] { _tasks.start(refresh(), "own-nodes-refresh"); });
  connect(_remove, &QToolButton::clicked, this,
          [this] { _tasks.start(clear(), "own-nodes-remove"); });
}

void OwnNodesControls::render(const HalvynTheme& theme) {
  const NodesPageProps& props = _state->props();
  const std::string& language = props.language;
  const QColor ink = theme.colors.onSurface;
  _import->setToolTip(
      plainToolTip(ownControlTx(language,
                                "Import existing nodes and subscriptions. Supports VMess, VLESS, "
                                "Shadowsocks, ShadowsocksR, Trojan, Hysteria2, and WireGuard.")));
  // This one flag turns import into Cancel, disables refresh and remove, and spins the ring, so a
  // second operation can't be started from these buttons while one runs.
  const bool busy = props.importingOwnNodes;
  _import->setText(ownControlTx(language, busy ? "Cancel" : "Import nodes"));
  // Busy wins over the lock, in the same order as the click handler tests them, so symbol and
  // action agree.
  const QString symbol = busy                    ? QStringLiteral("close")
                         : props.ownNodesAllowed ? QStringLiteral("arrow-up")
                                                 : QStringLiteral("lock");
  // The symbols are drawn again only when they change: the page renders at every latency result.
  const QString iconKey =
      symbol + ink.name() + theme.colors.primary.name() + theme.colors.secondaryText.name();
  // The key must hold everything the drawing below depends on: a further colour used here but left
  // out of the key would stay stale after a theme change. `_iconKey` starts empty, so the first
  // render always draws, which also gives the spinner its first valid colour.
  if (iconKey != _iconKey) {
    _iconKey = iconKey;
    _import->setIcon(tintedIcon(symbol, ink));
    _refreshSpinner->setColor(theme.colors.primary);
    _refreshSpinner->setIdleIcon(tintedIcon(QStringLiteral("refresh"), theme.colors.secondaryText));
    _remove->setIcon(tintedIcon(QStringLiteral("delete"), theme.colors.secondaryText));
  }

  const bool refreshable = props.ownNodeImport && props.ownNodeImport->canRefresh();
  _refresh->setVisible(refreshable);
  _refresh->setEnabled(!busy);
  _refreshSpinner->setSpinning(busy);
  _refresh->setToolTip(ownControlTx(language, "Refresh imported nodes"));
  _remove->setEnabled(!busy);
  _remove->setToolTip(ownControlTx(language, "Remove imported nodes"));
}

// The wish is remembered because a later resize places the buttons again and must not bring hidden
// ones back.
void OwnNodesControls::setHeaderShown(bool shown) {
  _headerShown = shown;
  _placeHeaderActions();
}

void OwnNodesControls::_placeHeaderActions() {
  if (!_headerShown) {
    _headerActions->hide();
    return;
  }
  const QSize size = _headerActions->sizeHint();
  // Places the group by its right edge and vertical centre. With both buttons the hint is 64 by 30
  // (30 + 4 + 30), so in a header 600 wide x is 600 - 20 - 64 + 6 = 522 and the group ends at 586;
  // y is 20 + 12 - 15 = 17, centred on 32. With refresh hidden the group is 30 wide and still ends
  // at 586.
  _headerActions->setGeometry(_header->width() - kOwnHeaderInset - size.width() + 6,
                              kOwnHeaderInset + 12 - size.height() / 2, size.width(),
                              size.height());
  _headerActions->show();
  // Keeps the group above sibling widgets in the header that would otherwise cover it.
  _headerActions->raise();
}

bool OwnNodesControls::eventFilter(QObject* watched, QEvent* event) {
  // The event is only observed, not consumed: the base result is returned, so the header still
  // handles its own resize.
  if (watched == _header && event->type() == QEvent::Resize) _placeHeaderActions();
  return QObject::eventFilter(watched, event);
}

// `_page` is a QPointer and turns null when the page is destroyed, so this is also false for a
// deleted page.
bool OwnNodesControls::_pageShown() const { return _page && _page->isVisible(); }

void OwnNodesControls::_toast(const std::string& message, const std::string& key,
                              const std::string& tone) {
  if (_ui) _ui->showToast(message, key, tone);
}

void OwnNodesControls::showPlanRequiredToast() {
  // No plan to upgrade without an account: the way to own nodes starts with signing in.
  if (!_state->props().signedIn) {
    _toast(t(_state->props().language, "Sign in to import your own nodes"),
           "own-node-sign-in-required", "warning");
    return;
  }
  _toast(t(_state->props().language,
           "Your current plan does not support importing nodes. Upgrade to a higher-tier plan."),
         "own-node-plan-required", "warning");
}

std::optional<std::string> OwnNodesControls::_reportFailure(std::exception_ptr failure,
                                                            const char* title, const char* key) {
  try {
    // Rethrowing is how the stored exception's type is found out. `failure` must not be null,
    // which the callers ensure by testing it first. A cancellation returns without a toast; any
    // other exception falls through to be reported.
    std::rethrow_exception(failure);
  } catch (const OwnNodeImportCancelledException&) {
    return std::nullopt;
  } catch (...) {
  }
  if (!_pageShown()) return std::nullopt;
  // The text is both shown and returned, so the import dialog can repeat the same reason in its
  // error line.
  std::string message = t(_state->props().language, title) + ": " + formatRuntimeError(failure);
  _toast(message, key, "error");
  return message;
}

QCoro::Task<void> OwnNodesControls::showImportDialog() {
  QPointer<OwnNodesControls> self(this);
  // A failed import opens the dialog again with what the user typed and the reason under it.
  std::optional<OwnNodeImportDraft> previous;
  // Each round is one attempt. The loop ends on success, cancellation, a closed dialog or a hidden
  // page, and also when own nodes stop being allowed between attempts.
  while (self && _state->props().ownNodesAllowed) {
    const auto& imported = _state->props().ownNodeImport;
    // Counted again each round, so a reopened dialog names the nodes held now; 0 when nothing has
    // been imported.
    const int replaced = imported ? static_cast<int>(imported->nodes.size()) : 0;
    auto asking = showOwnNodeImportDialog(_page, _state->props().language, _picker, previous,
                                          replaced, _state->props().connectedThroughOwnNode);
    std::optional<OwnNodeImportAnswer> answer = co_await std::move(asking);
    // `self` has to be tested first, because _pageShown() reads a member of this object.
    if (!self || !answer || !_pageShown()) co_return;
    // A copy, not a reference: the callback must stay alive through the wait below even if the
    // props are replaced meanwhile.
    const auto importOwnNodes = _state->props().onImportOwnNodes;
    if (!importOwnNodes) co_return;
    // Read before the import because the import itself may end the connection. True here and false
    // afterwards adds the "was stopped" sentence; true both times gives the plain count.
    const bool throughOwnNode = _state->props().connectedThroughOwnNode;
    std::exception_ptr failure;
    int count = 0;
    try {
      // Only the request is moved out; the answer's draft stays intact for reopening the dialog
      // after a failure.
      count = co_await importOwnNodes(std::move(answer->request));
    } catch (...) {
      // The handler only stores the exception, so the check of `self` comes before any reporting.
      failure = std::current_exception();
    }
    if (!self) co_return;
    if (!failure) {
      if (!_pageShown()) co_return;
      _toast(importedText(_state->props().language, count,
                          throughOwnNode && !_state->props().connectedThroughOwnNode),
             "own-nodes-imported", "success");
      co_return;
    }
    const std::optional<std::string> reported =
        _reportFailure(failure, "Import failed", "own-nodes-import-failed");
    if (!reported) co_return;  // cancelled, or the page is gone
    previous = std::move(answer->draft);
    previous->error = *reported;
  }
}

// Works like one round of the import without a dialog: a failure gives a toast and ends it, with
// no further try.
QCoro::Task<void> OwnNodesControls::refresh() {
  const auto refreshOwnNodes = _state->props().onRefreshOwnNodes;
  if (!refreshOwnNodes) co_return;
  QPointer<OwnNodesControls> self(this);
  const bool throughOwnNode = _state->props().connectedThroughOwnNode;
  std::exception_ptr failure;
  int count = 0;
  try {
    count = co_await refreshOwnNodes();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure) {
    _reportFailure(failure, "Refresh failed", "own-nodes-refresh-failed");
    co_return;
  }
  if (!_pageShown()) co_return;
  _toast(importedText(_state->props().language, count,
                      throughOwnNode && !_state->props().connectedThroughOwnNode),
         "own-nodes-refreshed", "success");
}

QCoro::Task<void> OwnNodesControls::clear() {
  QPointer<OwnNodesControls> self(this);
  auto asking = confirmOwnNodeRemoval(_page, _state->props().language);
  const bool confirmed = co_await std::move(asking);
  // Closing the question without confirming ends here, before the callback is even looked up; it
  // is read after the answer so that the current one is used.
  if (!self || !confirmed) co_return;
  const auto clearOwnNodes = _state->props().onClearOwnNodes;
  if (!clearOwnNodes) co_return;
  std::exception_ptr failure;
  try {
    co_await clearOwnNodes();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure) {
    _reportFailure(failure, "Remove failed", "own-nodes-remove-failed");
    co_return;
  }
  if (!_pageShown()) co_return;
  _toast(t(_state->props().language, "Imported nodes removed"), "own-nodes-removed", "success");
}

}  // namespace halvyn
