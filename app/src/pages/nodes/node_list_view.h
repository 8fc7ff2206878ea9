#pragma once

#include <QAbstractListModel>
#include <QPointer>
#include <QFont>
#include <QStyledItemDelegate>
#include <set>
#include <string>
#include <vector>

#include "components/texts/node_texts.h"
#include "models/node_info.h"
#include "theme/halvyn_theme.h"

class QListView;

namespace halvyn {

class SpinnerTurn;

// One row of the node list: a card's header, a node of the card, or the gap between cards. The
// cards are drawn by the rows themselves, so the list needs no widget per node.
struct NodeListRow {
  enum class Kind { header, node, gap };

  Kind kind = Kind::node;
  // Header: the card's region ("" for the ungrouped list), its flag code and node count; a
  // title replaces the region line when set (the imported nodes' card).
  std::string region;
  std::string countryCode;
  std::string title;
  int count = 0;
  // The imported nodes' card: its header carries the "Ultra" tag and leaves its end free for the
  // card's own buttons, which the page lays over it.
  bool ownNodes = false;
  // Node: the node and how it is shown.
  NodeInfo node;
  bool preferCity = false;
  bool selected = false;
  bool testing = false;
  bool testBusy = false;
  bool favorite = false;
  bool lastInCard = false;
  // A private node's age and days left, as of when the rows were made.
  PrivateNodeLifetimeInfo lifetime;
};

// The rows of the current page. Roles: DisplayRole the node's name or the header's text,
// KeyRole the row's key ("node-tile-" + id, "node-group-" + region, ...), NodeIdRole the id,
// AccessibleDescriptionRole a node's latency as its tile shows it ("Testing speed..." during
// its test), then a private node's lifetime line; LifetimeRole that line alone.
class NodeListModel final : public QAbstractListModel {
  Q_OBJECT

 public:
  enum Role { KeyRole = Qt::UserRole + 1, NodeIdRole, LifetimeRole };

  explicit NodeListModel(QObject* parent = nullptr);

  void setRows(std::vector<NodeListRow> rows, std::string language);
  const NodeListRow& rowAt(int row) const { return _rows[static_cast<std::size_t>(row)]; }
  const std::string& language() const { return _language; }
  // The row of the node with this id, or -1.
  int rowOfNode(const std::string& nodeId) const;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  // Only node rows are items of their own; headers and gaps are not (the keyboard skips them).
  Qt::ItemFlags flags(const QModelIndex& index) const override;

 private:
  std::vector<NodeListRow> _rows;
  std::string _language = "en";
};

// Paints the rows of NodeListModel as cards of node tiles and turns clicks into the tile's three
// actions.
class NodeRowDelegate final : public QStyledItemDelegate {
  Q_OBJECT

 public:
  static constexpr int kHeaderHeight = 60;
  static constexpr int kNodeHeight = 58;
  static constexpr int kLastNodeHeight = 68;
  static constexpr int kGapHeight = 18;
  static constexpr int kCardInset = 20;
  // The room the own nodes' header keeps free at its end for its two buttons.
  static constexpr int kOwnHeaderActionsWidth = 68;

  // The parts of a node row the keyboard goes to: the tile (choose), its star, its test.
  enum class Part { tile, favorite, test };

  explicit NodeRowDelegate(QObject* parent = nullptr);

  void setTheme(const HalvynTheme& theme) { _theme = theme; }
  // Turns the rings of the rows under test in `list`, which shows `model`: those rows repaint
  // their test button while a test runs and the list is on screen, and nothing ticks otherwise.
  void turnTestRings(QListView* list, NodeListModel* model);
  bool testRingsTurning() const;
  // The width and font the rows are measured in (the list's): a private node's row grows where
  // its lifetime line wraps.
  void setRowMeasure(int width, const QFont& font);
  int rowWidth() const { return _rowWidth; }
  // The height of all rows of `model` at the row width.
  int listHeight(const NodeListModel& model) const;
  // The part the keyboard is on in the list's current row (its ring shows while the list has
  // the keyboard).
  void setKeyPart(Part part) { _keyPart = part; }
  Part keyPart() const { return _keyPart; }
  // The parts a row offers: the tile alone for a guest-locked node.
  static std::vector<Part> parts(const NodeListRow& row);
  // Does what a click on `part` does.
  void press(const NodeListRow& row, Part part);

  // Where the parts of a node row lie, for a row drawn in `rect`. The tile's first line (48
  // high) holds all of them; a private node's lifetime may make the tile taller.
  static QRect tileRect(const QRect& rect);
  // The whole tile of a node row drawn in `rect`, its lifetime line included.
  static QRect tileBox(const QRect& rect, const NodeListRow& row);
  static QRect favoriteRect(const QRect& rect);
  static QRect testRect(const QRect& rect);
  // Where a node row's flag, place and name go, and what of the place and the name fits.
  struct NodeLineLayout {
    std::string flagCode;  // empty: no flag
    int flagX = 0;
    QString place;
    QString shownPlace;
    int placeX = 0;
    int placeWidth = 0;
    QString name;
    QString shownName;
    int nameX = 0;
    int nameWidth = 0;
    QRect load;  // the load indicator after the name; empty where the row shows none
  };
  static NodeLineLayout lineLayout(const QRect& rect, const NodeListRow& row,
                                   const std::string& language, const QFont& base);
  // Where a private node's lifetime line goes in a row of `width`: beside the first line where
  // the information has 700 pixels (3 parts to 2, 12 between), else under it (6 between); its
  // items wrap in their room, 10 apart and 4 between lines.
  struct LifetimePiece {
    QString text;
    bool soon = false;
    QRect box;  // relative to the row's top left corner
  };
  struct LifetimeLayout {
    bool beside = false;
    int lineRight = 0;  // where the first line's information ends (row coordinates)
    std::vector<LifetimePiece> pieces;
    int bottom = 0;  // below the last line of items
  };
  static LifetimeLayout lifetimeLayout(int width, const NodeListRow& row,
                                       const std::string& language, const QFont& base);
  // The height of a node row of `width`: the tile, grown for a lifetime line, and its gap.
  static int nodeRowHeight(int width, const NodeListRow& row, const std::string& language,
                           const QFont& base);
  // Whether a tile reacts to a click: available, or locked for guests.
  static bool selectable(const NodeInfo& node);
  static bool guestLocked(const NodeInfo& node);

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override;

 Q_SIGNALS:
  void selectRequested(QString nodeId);
  void favoriteRequested(QString nodeId);
  void testRequested(QString nodeId);

 private:
  void paintCard(QPainter* painter, const QRect& rect, const NodeListRow& row) const;
  void paintHeader(QPainter* painter, const QRect& rect, const NodeListRow& row,
                   const std::string& language) const;
  void paintNode(QPainter* painter, const QRect& rect, const NodeListRow& row,
                 const std::string& language, bool hovered) const;

  void paintKeyRing(QPainter* painter, const QRect& rect, const NodeListRow& row) const;

  void paintLifetime(QPainter* painter, const QRect& rect, const NodeListRow& row,
                     const std::string& language) const;

  HalvynTheme _theme;
  Part _keyPart = Part::tile;
  SpinnerTurn* _testTurn = nullptr;
  QPointer<QListView> _testList;
  std::vector<int> _testingRows;
  int _rowWidth = 0;
  QFont _rowFont;
};

// Keeps a list of node rows as tall as its rows at its own width: a new width (a private
// node's lifetime line wrapping or not) lays the rows out again and sets the list's height.
class NodeListFit final : public QObject {
  Q_OBJECT

 public:
  NodeListFit(QListView* list, NodeListModel* model, NodeRowDelegate* delegate);
  // Measures the rows again (new rows, or a new width) and fits the list's height to them.
  void refit();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QListView* _list;
  NodeListModel* _model;
  NodeRowDelegate* _delegate;
};

}  // namespace halvyn
