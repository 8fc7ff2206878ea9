#include "pages/nodes/node_list_keys.h"

#include <QKeyEvent>
#include <QListView>
#include <QScrollArea>
#include <QTimer>
#include <algorithm>

#include "components/key_repeats.h"
#include "pages/nodes/node_list_view.h"

namespace halvyn {

NodeListKeys::NodeListKeys(QListView* list, NodeListModel* model, NodeRowDelegate* delegate,
                           QScrollArea* page)
    : QObject(list), _list(list), _model(model), _delegate(delegate), _page(page) {
  _list->setFocusPolicy(Qt::TabFocus);
  _list->installEventFilter(this);
  connect(_model, &QAbstractItemModel::modelReset, this, [this] { _restore(); });
}

int NodeListKeys::_nodeRow(int from, int step) const {
  for (int row = from; row >= 0 && row < _model->rowCount(); row += step) {
    if (_model->rowAt(row).kind == NodeListRow::Kind::node) return row;
  }
  return -1;
}

void NodeListKeys::_moveTo(int row) {
  if (row < 0) return;
  _nodeId = _model->rowAt(row).node.id;
  // Another row starts on its tile, unless it offers the part the keyboard was on.
  const auto parts = NodeRowDelegate::parts(_model->rowAt(row));
  if (std::find(parts.begin(), parts.end(), _delegate->keyPart()) == parts.end()) {
    _delegate->setKeyPart(NodeRowDelegate::Part::tile);
  }
  _list->setCurrentIndex(_model->index(row));
  _list->viewport()->update();
  _showRow(row);
}

void NodeListKeys::_showRow(int row) {
  // The list is as tall as its rows; the page scrolls it.
  QWidget* content = _page ? _page->widget() : nullptr;
  if (!content || !content->isAncestorOf(_list)) return;
  const QRect box = _list->visualRect(_model->index(row));
  const QPoint centre = _list->viewport()->mapTo(content, box.center());
  _page->ensureVisible(centre.x(), centre.y(), 0, box.height() / 2 + 8);
}

void NodeListKeys::_restore() {
  // The rows were made again: the keyboard stays on its node where it is still listed.
  if (_nodeId.empty()) return;
  const int row = _model->rowOfNode(_nodeId);
  if (row < 0) return;
  _list->setCurrentIndex(_model->index(row));
}

bool NodeListKeys::eventFilter(QObject* watched, QEvent* event) {
  if (watched != _list) return false;
  if (event->type() == QEvent::Resize && _list->hasFocus()) {
    // Another width sets the page out anew: the keyboard's row comes back into view after it.
    QTimer::singleShot(0, this, [this] {
      if (_list->hasFocus() && _list->currentIndex().isValid()) {
        _showRow(_list->currentIndex().row());
      }
    });
    return false;
  }
  if (event->type() == QEvent::FocusIn) {
    // Before the page brings the list into view (it shows the current row): the node the
    // keyboard was on, else the chosen node, else the first.
    int row = _nodeId.empty() ? -1 : _model->rowOfNode(_nodeId);
    for (int i = 0; row < 0 && i < _model->rowCount(); ++i) {
      if (_model->rowAt(i).kind == NodeListRow::Kind::node && _model->rowAt(i).selected) row = i;
    }
    if (row < 0) row = _nodeRow(0, 1);
    if (row >= 0) {
      _nodeId = _model->rowAt(row).node.id;
      _list->setCurrentIndex(_model->index(row));
    }
    return false;
  }
  if (event->type() != QEvent::KeyPress) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
  const int current = _list->currentIndex().isValid() ? _list->currentIndex().row() : -1;
  switch (key->key()) {
    case Qt::Key_Up:
      _moveTo(_nodeRow(current - 1, -1));
      return true;
    case Qt::Key_Down:
      _moveTo(_nodeRow(current + 1, 1));
      return true;
    case Qt::Key_Home:
      _moveTo(_nodeRow(0, 1));
      return true;
    case Qt::Key_End:
      _moveTo(_nodeRow(_model->rowCount() - 1, -1));
      return true;
    case Qt::Key_Left:
    case Qt::Key_Right: {
      if (current < 0) return true;
      const auto parts = NodeRowDelegate::parts(_model->rowAt(current));
      auto at = std::find(parts.begin(), parts.end(), _delegate->keyPart());
      if (parts.empty()) return true;
      if (at == parts.end()) at = parts.begin();
      const bool right = key->key() == Qt::Key_Right;
      if (right && at + 1 != parts.end()) ++at;
      if (!right && at != parts.begin()) --at;
      _delegate->setKeyPart(*at);
      _list->viewport()->update();
      _showRow(current);
      return true;
    }
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
      // Once per press, as a button takes it.
      if (current >= 0 && !isKeyRepeat(key)) {
        _delegate->press(_model->rowAt(current), _delegate->keyPart());
      }
      return true;
    default:
      return false;
  }
}

}  // namespace halvyn
