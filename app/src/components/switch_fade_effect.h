#pragma once

#include <QGraphicsEffect>
#include <QPixmap>

namespace halvyn {

// The change from one content of a widget to the next: the new content fades in and slides in
// from the right by a share of its width (ease-out cubic), over a still picture of the old
// content that fades and slides out the same way backwards (ease-in cubic). `progress` runs
// from 0 (the old content) to 1 (the new one).
class SwitchFadeEffect final : public QGraphicsEffect {
  Q_OBJECT

 public:
  SwitchFadeEffect(QPixmap outgoing, double slideShare, QObject* parent = nullptr);

  void setProgress(double progress);
  double progress() const { return _progress; }
  double incomingOpacity() const;
  // How far right of its place the new content stands, in pixels of a `width` wide content.
  double incomingOffset(double width) const;
  double outgoingOpacity() const;
  double outgoingOffset(double width) const;

 protected:
  void draw(QPainter* painter) override;

 private:
  QPixmap _outgoing;
  double _slideShare;
  double _progress = 0;
};

}  // namespace halvyn
