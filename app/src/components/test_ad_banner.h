#pragma once

#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>
#include <string>

#include "components/test_ad_state.h"
#include "theme/halvyn_theme.h"

class QAbstractButton;
class QPainter;
class QToolButton;

namespace halvyn {

// The promotion banner under the network test page: one image at a time, clickable, with a close
// button. It is active only while shown and while the app is in front; without a slide, or while
// the slide's image is still on its way, it takes no room at all.
class TestAdBanner final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kTopGap = 18;
  static constexpr int kNarrowWidth = 600;

  TestAdBanner(TestAdServices services, std::string baseUrl, std::string platform,
               std::string languageCode, const HalvynTheme& theme, QWidget* parent = nullptr);

  TestAdState* state() const { return _state; }
  void setBaseUrl(std::string baseUrl) { _state->setBaseUrl(std::move(baseUrl)); }
  void setLanguage(std::string languageCode);
  void setTheme(const HalvynTheme& theme);
  // A slide is current and its image has loaded or has failed (its text is shown then).
  bool slideReady() const;
  // The text shown when the image cannot be drawn.
  QString placeholderText() const;
  QToolButton* closeButton() const { return _close; }
  // The clickable area ("test-ad-open") and the current slide's image inside it
  // ("test-ad-media-<id>-<serial>", a new key for every slide shown).
  QAbstractButton* openArea() const { return _open; }
  QWidget* media() const { return _media; }
  double slideOpacity() const { return _opacity; }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _onChanged();
  void _paintSlide(QPainter& painter, const QRectF& area, const QUrl& url,
                   const QString& placeholder) const;
  QRect _area() const;

  TestAdState* _state;
  std::string _language;
  HalvynTheme _theme;
  QToolButton* _close = nullptr;
  QAbstractButton* _open = nullptr;
  QWidget* _media = nullptr;
  QVariantAnimation* _fade = nullptr;
  double _opacity = 1;
  std::int64_t _shownSerial = -1;
  QUrl _shownUrl;  // the slide of that serial, and the one before it
  QString _shownText;
  QUrl _previousUrl;
  QString _previousText;
  bool _wasVisible = false;
};

}  // namespace halvyn
