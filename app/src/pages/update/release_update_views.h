#pragma once

#include <QScrollArea>
#include <QWidget>
#include <functional>

#include "shell/screen_props.h"
#include "theme/halvyn_theme.h"

class QBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace halvyn {

// A short preview of the release notes: the summary cut to `maxLines` with an ellipsis, and the
// "View more" button. Nothing at all when the summary is empty.
class CompactReleaseNotes final : public QWidget {
  Q_OBJECT

 public:
  CompactReleaseNotes(const std::string& notes, const std::string& languageCode,
                      std::function<void()> onViewMore, int maxLines, const HalvynTheme& theme,
                      QWidget* parent = nullptr);

  QString summary() const { return _summary; }
  // The lines as they fit the present width, the last one cut when the notes go on.
  QStringList shownLines() const;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QStringList _lines(int width) const;
  QFont _font() const;

  QString _summary;
  int _maxLines;
  QColor _color;
  QPushButton* _more = nullptr;
};

// The only screen while a required update is pending: logo, title, the two versions, the notes,
// the install's progress and error, and the check, download and install buttons.
class RequiredReleaseUpdatePage final : public QScrollArea {
  Q_OBJECT

 public:
  RequiredReleaseUpdatePage(const HalvynTheme& theme, QWidget* parent = nullptr);

  void setProps(RequiredReleaseUpdatePageProps props, const HalvynTheme& theme);
  const RequiredReleaseUpdatePageProps& props() const { return _props; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _rebuild();

  RequiredReleaseUpdatePageProps _props;
  HalvynTheme _theme;
  QString _signature;
  QWidget* _content = nullptr;
  QString _focusKey;  // the control that gets the keyboard back once a rebuild shows it on
};

// The amber strip under the title bar that offers a recommended update: the message and the
// notes preview beside (from 700 wide) or above the download, install and dismiss or cancel
// buttons. It is rebuilt only when what it shows changed.
class RecommendedReleaseUpdateBanner final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kOneRowWidth = 700;

  explicit RecommendedReleaseUpdateBanner(const HalvynTheme& theme, QWidget* parent = nullptr);

  void setProps(RecommendedReleaseUpdateBannerProps props, const HalvynTheme& theme);
  const RecommendedReleaseUpdateBannerProps& props() const { return _props; }
  // True when the message and the actions share one row.
  bool actionsBesideMessage() const;
  int builds() const { return _builds; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _rebuild();
  void _arrange(int width);

  RecommendedReleaseUpdateBannerProps _props;
  HalvynTheme _theme;
  QString _signature;
  QWidget* _content = nullptr;
  QBoxLayout* _row = nullptr;
  QLayout* _actions = nullptr;
  int _builds = 0;
  QString _focusKey;  // the control that gets the keyboard back once a rebuild shows it on
};

}  // namespace halvyn
