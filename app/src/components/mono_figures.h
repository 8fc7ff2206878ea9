/*
 * Declares the pill, badge, card and progress bar widgets with the props structs that describe
 * them. Callers fill in a struct and pass it with a theme, and the widget keeps its own copy of
 * both; the tag takes plain colours instead. Child widgets are handed out as pointers that stay
 * owned by their Qt parent.
 */
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "theme/halvyn_theme.h"

namespace halvyn {

class ElidedLabel;

// A small pill label.
class MonoTag final : public QWidget {
  Q_OBJECT

 public:
  // Takes no theme: both colours are the caller's choice and stay as given.
  MonoTag(QString label, QColor backgroundColor, QColor textColor, QWidget* parent = nullptr);

  QString label() const { return _label; }
  QColor backgroundColor() const { return _background; }
  QColor textColor() const { return _text; }
  QSize sizeHint() const override;
  // The same as the size hint, so a layout is not told the text may be squeezed.
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString _label;
  QColor _background;
  QColor _text;
};

struct StatusBadgeProps {
  bool connected = false;
  std::string languageCode = "en";
  // May be empty; a click then does nothing.
  std::function<void()> onTap;
};

// The connection pill of the top bar ("mono-connection-status").
class StatusBadge final : public QAbstractButton {
  Q_OBJECT

 public:
  StatusBadge(StatusBadgeProps props, const HalvynTheme& theme, QWidget* parent = nullptr);

  struct Look {
    QColor background;
    QColor border;
    QColor foreground;
  };
  // Worked out anew from the props and theme on each call, so nothing cached can go stale.
  Look look() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  StatusBadgeProps _props;
  HalvynTheme _theme;
};

struct MonoKpiCardProps {
  QString label;
  QString value;
  QString caption;
  // Without a value the caption is muted; a given colour may be shifted to stay readable on the
  // card.
  std::optional<QColor> captionColor;
  // Without a value the figure takes the theme's onSurface colour; a given one is used unchanged.
  std::optional<QColor> valueColor;
  // Switches to the amber border, glow and tint, and changes the ground the caption's colour is
  // matched against.
  bool highlighted = false;
};

// A figure card: label, large value and caption.
class MonoKpiCard final : public QWidget {
  Q_OBJECT

 public:
  MonoKpiCard(MonoKpiCardProps props, const HalvynTheme& theme, QWidget* parent = nullptr);

  ElidedLabel* valueLabel() const { return _value; }
  ElidedLabel* captionLabel() const { return _caption; }
  QColor borderColor() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  MonoKpiCardProps _props;
  HalvynTheme _theme;
  ElidedLabel* _value = nullptr;
  ElidedLabel* _caption = nullptr;
};

struct MonoProgressBarProps {
  double value = 0;  // 0..1
  // The two keys become the object names of the track and the bar.
  QString trackKey;
  QString barKey;
  // Includes the track's border: 10 leaves 8 for the bar.
  int height = 10;
  QColor color;
};

// A rounded track with a bar; the track and the bar carry the given keys.
class MonoProgressBar final : public QWidget {
  Q_OBJECT

 public:
  MonoProgressBar(MonoProgressBarProps props, const HalvynTheme& theme, QWidget* parent = nullptr);

  // The clamped value, which may differ from the one passed in.
  double value() const { return _props.value; }
  QWidget* bar() const { return _bar; }
  QColor trackColor() const;
  QSize sizeHint() const override { return {120, _props.height}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  // Must run whenever the track's size changes, as the bar's width is a share of it.
  void _placeBar();

  MonoProgressBarProps _props;
  HalvynTheme _theme;
  QWidget* _bar = nullptr;
};

}  // namespace halvyn
