/*
 * Shows the slides of a `TestAdState` as a banner with a close button. The state decides which
 * slide is current, loads its image and signals `changed`; `_onChanged` then shows or hides the
 * controls and starts the fade for a new slide. The fade's value, `_opacity`, drives both the
 * cross-fade and the sliding effect in `paintEvent`. The end of a transition and each drawn frame
 * are reported back to the state through queued calls.
 */
#include "components/test_ad_banner.h"

#include <QAbstractButton>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QToolButton>

#include "components/component_style.h"

namespace halvyn {

namespace {

constexpr double kNarrowRatio = 2.2;
constexpr double kWideRatio = 4.5;
constexpr int kRadius = 14;

// Matches by prefix, so "zh" and "zh-Hant" both count.
bool chinese(const std::string& language) { return language.rfind("zh", 0) == 0; }

// The slide's clickable area over the banner's drawing: it draws nothing itself.
class OpenArea final : public QAbstractButton {
 public:
  explicit OpenArea(QWidget* parent) : QAbstractButton(parent) {
    setObjectName(QStringLiteral("test-ad-open"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
  }

 protected:
  void paintEvent(QPaintEvent*) override {}
};

}  // namespace

// The close button must exist before `setTheme` and `setLanguage` run, as both change it. The last
// `_onChanged` call brings the widget in line with the state as it stands, without waiting for a
// first signal.
TestAdBanner::TestAdBanner(TestAdServices services, std::string baseUrl, std::string platform,
                           std::string languageCode, const HalvynTheme& theme, QWidget* parent)
    : QWidget(parent), _language(std::move(languageCode)), _theme(theme) {
  setObjectName(QStringLiteral("test-ad-banner"));
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  _state = new TestAdState(std::move(services), std::move(baseUrl), std::move(platform), this);
  _open = new OpenArea(this);
  connect(_open, &QAbstractButton::clicked, _state, [this] { _state->open(); });
  _media = new QWidget(_open);
  // Lies over the whole clickable area, so it has to let clicks through to `_open`.
  _media->setAttribute(Qt::WA_TransparentForMouseEvents);
  _close = new QToolButton(this);
  _close->setObjectName(QStringLiteral("test-ad-dismiss"));
  _close->setCursor(Qt::PointingHandCursor);
  _close->setAutoRaise(true);
  _close->setFixedSize(32, 32);
  connect(_close, &QToolButton::clicked, _state, [this] { _state->dismiss(); });
  _fade = new QVariantAnimation(this);
  _fade->setStartValue(0.0);
  _fade->setEndValue(1.0);
  connect(_fade, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    _opacity = value.toDouble();
    update();
  });
  connect(_fade, &QVariantAnimation::finished, this, [this] {
    // The serial is taken now and travels with the queued call, so the state is told which slide's
    // fade ended even if `_shownSerial` has moved on by the time the call runs.
    const std::int64_t serial = _shownSerial;
    QMetaObject::invokeMethod(
        this, [this, serial] { _state->transitionFinished(serial); }, Qt::QueuedConnection);
  });
  connect(_state, &TestAdState::changed, this, &TestAdBanner::_onChanged);
  setTheme(theme);
  setLanguage(_language);
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    // Active and inactive (not focused) windows are in front; only a hidden or suspended app
    // is not.
    const Qt::ApplicationState state = app->applicationState();
    _state->setResumed(state != Qt::ApplicationSuspended && state != Qt::ApplicationHidden);
    connect(
        app, &QGuiApplication::applicationStateChanged, _state, [this](Qt::ApplicationState state) {
          _state->setResumed(state != Qt::ApplicationSuspended && state != Qt::ApplicationHidden);
        });
  }
  _onChanged();
}

void TestAdBanner::setLanguage(std::string languageCode) {
  _language = std::move(languageCode);
  _close->setToolTip(chinese(_language) ? QStringLiteral("关闭广告")
                                        : QStringLiteral("Close advertisement"));
  _close->setAccessibleName(_close->toolTip());
  update();
}

void TestAdBanner::setTheme(const HalvynTheme& theme) {
  _theme = theme;
  _close->setIcon(QIcon(iconPixmap(QStringLiteral("close"), _theme.colors.onSurface, 18, this)));
  _close->setStyleSheet(
      QStringLiteral("QToolButton { background: %1; border: none; "
                     "border-radius: 16px; }")
          .arg(cssColor(withOpacity(_theme.colors.surfaceContainerHighest, 0.9))));
  update();
}

QString TestAdBanner::placeholderText() const {
  const TestAdItem* slide = _state->current();
  if (slide && !slide->altText.empty()) return QString::fromStdString(slide->altText);
  return chinese(_language) ? QStringLiteral("广告") : QStringLiteral("Advertisement");
}

// True once the current slide's image has either loaded or failed. While it is still loading the
// banner stays hidden; after a failure it appears with the text in place of the picture.
bool TestAdBanner::slideReady() const {
  const TestAdItem* slide = _state->current();
  return _state->visible() && slide &&
         (_state->image(slide->mediaUrl) || _state->imageFailed(slide->mediaUrl));
}

// Zero height while nothing is ready, so the banner takes no room in the page. Otherwise the ratio
// is width to height: at the wide ratio, 900 gives 200 plus `kTopGap`.
int TestAdBanner::heightForWidth(int width) const {
  if (!slideReady()) return 0;
  const double ratio = width < kNarrowWidth ? kNarrowRatio : kWideRatio;
  return kTopGap + static_cast<int>(width / ratio);
}

QSize TestAdBanner::sizeHint() const { return {400, heightForWidth(qMax(width(), 400))}; }

QRect TestAdBanner::_area() const { return rect().adjusted(0, kTopGap, 0, 0); }

// Runs on every change of the state, so each step must bear being repeated for the same slide.
void TestAdBanner::_onChanged() {
  const bool shown = slideReady();
  _close->setVisible(shown);
  _open->setVisible(shown);
  if (const TestAdItem* slide = _state->current(); slide && shown) {
    _media->setObjectName(
        QStringLiteral("test-ad-media-%1-%2").arg(slide->id).arg(_state->slideSerial()));
    _media->setAccessibleName(QString::fromStdString(slide->altText));
  }
  // The serial marks a new turn of a slide, so other changes during a fade do not restart it. The
  // shown URL and text are saved as the previous ones before they are overwritten, because the
  // outgoing slide is painted from them.
  if (shown && _state->slideSerial() != _shownSerial) {
    _shownSerial = _state->slideSerial();
    _previousUrl = _shownUrl;
    _previousText = _shownText;
    _shownUrl = _state->current()->mediaUrl;
    _shownText = placeholderText();
    // Stopping a fade before its end emits no `finished`, so an interrupted one reports nothing.
    _fade->stop();
    const int duration = static_cast<int>(_state->transitionTime().count());
    if (duration > 0 && _state->transitioning()) {
      _fade->setDuration(duration);
      _opacity = 0;
      _fade->start();
    } else {
      _opacity = 1;
      // No animation will run to report the end, so it is reported directly. `_shownSerial` is
      // already set, which keeps a `changed` signal raised by this call from entering the block
      // again.
      if (_state->transitioning()) _state->transitionFinished(_shownSerial);
    }
  }
  // The height switches between zero and full only when visibility flips, so only then must the
  // parent lay out again.
  if (shown != _wasVisible) {
    _wasVisible = shown;
    updateGeometry();
  }
  update();
}

void TestAdBanner::resizeEvent(QResizeEvent*) {
  _open->setGeometry(_area());
  // `_media` is a child of `_open`, so it takes the area's size in local coordinates, starting at
  // 0, 0.
  _media->setGeometry(_open->rect());
  _close->move(width() - _close->width() - 10, kTopGap + 10);
  // `_open` covers the same corner, and the close button must stay above it to get its clicks.
  _close->raise();
}

void TestAdBanner::showEvent(QShowEvent*) { _state->setAnimationsEnabled(true); }

void TestAdBanner::hideEvent(QHideEvent*) { _state->setAnimationsEnabled(false); }

// Relies on the caller for the rounded clip and for saving the painter, whose font and pen it
// changes.
void TestAdBanner::_paintSlide(QPainter& painter, const QRectF& area, const QUrl& url,
                               const QString& placeholder) const {
  if (const QImage* image = _state->image(url)) {
    // Covers the area, cut to it, centred.
    const QSizeF scaled = QSizeF(image->size()).scaled(area.size(), Qt::KeepAspectRatioByExpanding);
    const QRectF target(area.center().x() - scaled.width() / 2,
                        area.center().y() - scaled.height() / 2, scaled.width(), scaled.height());
    painter.drawImage(target, *image);
    return;
  }
  if (!_state->imageFailed(url)) return;  // an outgoing slide that never loaded
  // The alternative text, centred, at most four lines, clear of the close button on the right.
  const QRectF box = area.adjusted(12, 12, -56, -12);
  const QFont font = componentFont(this, 14, kWeightBold);
  painter.setFont(font);
  painter.setPen(_theme.colors.onSurface);
  const QFontMetricsF metrics(font);
  // Only whole lines count, but at least one is drawn: a box 70 high with a line spacing of 20
  // gets 3.
  const int maxLines =
      std::max(1, std::min(4, static_cast<int>(box.height() / metrics.lineSpacing())));
  QTextLayout layout(placeholder, font);
  QTextOption option(Qt::AlignHCenter);
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  std::vector<QString> lines;
  int used = 0;
  while (static_cast<int>(lines.size()) < maxLines) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(box.width());
    lines.push_back(placeholder.mid(line.textStart(), line.textLength()));
    used = line.textStart() + line.textLength();
  }
  layout.endLayout();
  // Text is left over after the last permitted line, so all of it is joined to that line and cut
  // with an ellipsis at the box's width.
  if (used < placeholder.size() && !lines.empty()) {
    lines.back() =
        metrics.elidedText(lines.back() + placeholder.mid(used), Qt::ElideRight, box.width());
  }
  double y = box.center().y() - lines.size() * metrics.lineSpacing() / 2;
  for (const auto& line : lines) {
    // Trimming drops the space left at a wrap, which would shift the centred line.
    painter.drawText(QRectF(box.left(), y, box.width(), metrics.lineSpacing()),
                     Qt::AlignHCenter | Qt::AlignVCenter, line.trimmed());
    y += metrics.lineSpacing();
  }
}

void TestAdBanner::paintEvent(QPaintEvent*) {
  const TestAdItem* slide = _state->current();
  if (!slideReady() || !slide) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF area = _area();
  QPainterPath clip;
  clip.addRoundedRect(area, kRadius, kRadius);
  painter.setClipPath(clip);
  painter.fillPath(clip, _theme.colors.surfaceContainerHighest);
  const bool sliding = _state->rotation().effect == TestAdEffect::slide;
  // The first slide has no previous URL and comes in over the plain background.
  if (_opacity < 1 && _previousUrl.isValid()) {
    // The outgoing slide underneath, running the transition backwards: it fades out, or slides
    // back out to the right edge as the new one comes in from it.
    painter.save();
    if (sliding) {
      painter.translate(_opacity * area.width(), 0);
    } else {
      painter.setOpacity(1 - _opacity);
    }
    _paintSlide(painter, area, _previousUrl, _previousText);
    painter.restore();
  }
  painter.save();
  if (sliding) {
    // At `_opacity` 0.25 and a width of 800 the new slide stands 600 to the right and the old one
    // 200.
    painter.translate((1 - _opacity) * area.width(), 0);
  } else {
    painter.setOpacity(_opacity);
  }
  _paintSlide(painter, area, slide->mediaUrl, placeholderText());
  painter.restore();
  painter.end();
  // Impressions count slides that were actually drawn.
  QMetaObject::invokeMethod(
      _state,
      [state = QPointer<TestAdState>(_state)] {
        // Queued, so that the state reacts after painting is over and not inside the paint event.
        if (state) state->frameDrawn();
      },
      Qt::QueuedConnection);
}

}  // namespace halvyn
