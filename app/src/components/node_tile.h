#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QPixmap>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "components/texts/node_texts.h"
#include "models/node_info.h"
#include "theme/halvyn_theme.h"

class QBoxLayout;
class QLabel;

namespace halvyn {

class ElidedLabel;
class MonoTag;
class SpinnerTurn;

QColor latencyStatusColor(const HalvynTheme& theme, LatencyStatus status);
// The "Current" tag on the chosen node: a green fill of the theme's brightness (pale in the light
// theme, deep in the dark one) and a green ink that reads on it.
struct TagColors {
  QColor fill;
  QColor ink;
};
TagColors currentTagColors(const HalvynTheme& theme);
// A state colour as text on a node tile, taken towards readable on the tile's grounds.
QColor nodeTileInk(const QColor& ink, const HalvynTheme& theme);
QColor nodeLoadColor(const HalvynTheme& theme, std::int64_t loadPercent);

// The flag image of an ISO 3166 code (upper or lower case) at `size`, cropped to fill it; a null
// pixmap when the app has no flag for the code.
QPixmap regionFlagPixmap(const QString& code, const QSize& size, qreal devicePixelRatio);

// Four bars, the quality of a node's latency.
class LatencyBars final : public QWidget {
  Q_OBJECT

 public:
  LatencyBars(std::int64_t latencyMs, bool available, const HalvynTheme& theme,
              QWidget* parent = nullptr);

  int litBars() const;
  QColor litColor() const;
  QSize sizeHint() const override { return {20, 14}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::int64_t _latencyMs;
  bool _available;
  HalvynTheme _theme;
};

// The server glyph of the load indicator: two stacked racks in one colour.
class ServerLoadGlyph final : public QWidget {
  Q_OBJECT

 public:
  explicit ServerLoadGlyph(QColor color, QWidget* parent = nullptr);
  QColor color() const { return _color; }
  QSize sizeHint() const override { return {16, 16}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor _color;
};

// A node's server load as a glyph and a percentage ("node-load-<id>").
class NodeLoadIndicator final : public QWidget {
  Q_OBJECT

 public:
  NodeLoadIndicator(const QString& nodeId, const std::string& languageCode,
                    std::int64_t loadPercent, const HalvynTheme& theme, QWidget* parent = nullptr);

  ElidedLabel* textLabel() const { return _text; }
  ServerLoadGlyph* glyph() const { return _glyph; }

 private:
  ElidedLabel* _text = nullptr;
  ServerLoadGlyph* _glyph = nullptr;
};

// What assistive technology hears of a flag: its code and " flag" ("JP flag").
QString regionFlagLabel(const QString& code);

// A node's flag ("region-flag-<code>"), from its country code or else its region; nothing when
// neither names a region. A code without an image shows a neutral plate.
class RegionFlagIcon final : public QWidget {
  Q_OBJECT

 public:
  RegionFlagIcon(const std::string& region, const std::string& countryCode, double width,
                 double height, const HalvynTheme& theme, QWidget* parent = nullptr);

  QString code() const { return _code; }
  bool hasImage() const { return _hasImage; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString _code;
  double _width;
  double _height;
  HalvynTheme _theme;
  bool _hasImage = false;
};

// The ink of a private node's "Expires soon".
QColor privateNodeSoonColor(const HalvynTheme& theme);

// The age and days left of a private node ("private-node-lifetime-<id>"): its items in a line
// that wraps where the room runs out.
class PrivateNodeLifetime final : public QWidget {
  Q_OBJECT

 public:
  PrivateNodeLifetime(const NodeInfo& node, const std::string& languageCode, std::int64_t nowMs,
                      const HalvynTheme& theme, QWidget* parent = nullptr);
  PrivateNodeLifetimeInfo info() const { return _info; }
  // The items shown, a blank apart.
  QString text() const;

 private:
  PrivateNodeLifetimeInfo _info;
  std::vector<QLabel*> _labels;
};

struct NodeTileProps {
  std::string languageCode = "en";
  NodeInfo node;
  bool selected = false;
  std::function<void()> onSelect;
  bool compact = false;
  bool preferCity = false;
  bool testing = false;
  bool testBusy = false;
  bool favorite = false;
  std::function<void()> onToggleFavorite;  // none: no favourite button
  std::function<void()> onTest;            // none: no test button
  // The present moment for a private node's lifetime; none reads the system clock.
  std::optional<std::int64_t> nowMs;
};

// A small square icon button of the tile (favourite, latency test).
class TileIconButton final : public QAbstractButton {
  Q_OBJECT

 public:
  TileIconButton(QString icon, QColor color, int iconSize, const HalvynTheme& theme,
                 QWidget* parent = nullptr);
  QString icon() const { return _icon; }
  void setSpinning(bool spinning);
  bool spinningShown() const { return _spinning; }
  bool spinnerTurning() const;
  QSize sizeHint() const override { return {32, 32}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  QString _icon;
  QColor _color;
  int _iconSize;
  HalvynTheme _theme;
  bool _hovered = false;
  bool _spinning = false;
  SpinnerTurn* _turn = nullptr;
};

// One selectable node row: flag, place, name, tags, load, latency and the optional buttons.
class NodeTile final : public QWidget {
  Q_OBJECT

 public:
  NodeTile(NodeTileProps props, const HalvynTheme& theme, QWidget* parent = nullptr);

  const NodeTileProps& props() const { return _props; }
  bool guestLocked() const { return _guestLocked; }
  bool clickable() const;
  QColor borderColor() const;
  QColor backgroundColor() const;
  ElidedLabel* placeLabel() const { return _place; }
  ElidedLabel* nameLabel() const { return _name; }
  ElidedLabel* latencyText() const { return _latency; }
  LatencyBars* latencyBars() const { return _bars; }
  TileIconButton* favoriteButton() const { return _favorite; }
  TileIconButton* testButton() const { return _test; }
  PrivateNodeLifetime* lifetime() const { return _lifetime; }
  // Whether the lifetime stands beside the row (wide) or under it.
  bool lifetimeBeside() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QWidget* _buildInfo();

  NodeTileProps _props;
  HalvynTheme _theme;
  bool _guestLocked = false;
  bool _keyFocus = false;
  QWidget* _info = nullptr;
  QBoxLayout* _infoLayout = nullptr;
  ElidedLabel* _place = nullptr;
  ElidedLabel* _name = nullptr;
  ElidedLabel* _latency = nullptr;
  LatencyBars* _bars = nullptr;
  TileIconButton* _favorite = nullptr;
  TileIconButton* _test = nullptr;
  PrivateNodeLifetime* _lifetime = nullptr;
};

}  // namespace halvyn
