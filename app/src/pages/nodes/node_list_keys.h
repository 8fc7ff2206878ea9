#pragma once

#include <QObject>
#include <string>

class QListView;
class QScrollArea;

namespace halvyn {

class NodeListModel;
class NodeRowDelegate;

// The node list from the keyboard: the list is one Tab stop; Up and Down go from node to node
// (Home and End to the first and last), Left and Right from the tile to its star and test
// button, Enter or Space does what a click there does. The row keeps the keyboard while the
// rows are made again, and the page scrolls it into view.
class NodeListKeys final : public QObject {
  Q_OBJECT

 public:
  NodeListKeys(QListView* list, NodeListModel* model, NodeRowDelegate* delegate,
               QScrollArea* page);

  // The node the keyboard is on ("" before the list had the keyboard).
  const std::string& nodeId() const { return _nodeId; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _moveTo(int row);
  int _nodeRow(int from, int step) const;
  void _showRow(int row);
  void _restore();

  QListView* _list;
  NodeListModel* _model;
  NodeRowDelegate* _delegate;
  QScrollArea* _page;
  std::string _nodeId;
};

}  // namespace halvyn
