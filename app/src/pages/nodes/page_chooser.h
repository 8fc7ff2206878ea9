#pragma once

#include <QAbstractListModel>
#include <QComboBox>
#include <QImage>
#include <string>

class QFontMetrics;

namespace halvyn {

// The pager's choices, "Page {page} of {total}", made when the drop-down asks for them: a list
// of thousands of pages costs nothing until it is opened.
class PageChoices final : public QAbstractListModel {
 public:
  using QAbstractListModel::QAbstractListModel;

  // Whether the choices changed (another count of pages or another language).
  bool set(int pageCount, std::string language);
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  // The choice that `metrics` draws widest: the last page's, with each digit of its page number
  // taken at its widest.
  QString widestText(const QFontMetrics& metrics) const;

 private:
  int _pageCount = 0;
  std::string _language;
};

// The pager's drop-down of PageChoices: the style sheet draws the rounded box, and the chevron
// is drawn here in the theme's ink. Its list opens below the box, or above it where the window
// has no room below, and stays inside the window; its items are drawn by the style sheet like
// the other lists.
class PageChooser final : public QComboBox {
 public:
  static constexpr int kLeastWidth = 142;

  explicit PageChooser(QWidget* parent);

  PageChoices* choices() const { return _choices; }
  // Sets the choices and the current page (1-based) without reporting a choice.
  void showPage(int page, int pageCount, const std::string& language);
  void setArrowColor(const QColor& color);

  // Room for the widest choice in the current font and language, and kLeastWidth at least; also
  // its least size. QComboBox keeps the width it measured when it was first shown, so the texts
  // of another language or a longer count of pages would be cut.
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  void showPopup() override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  PageChoices* _choices;
  QImage _arrow;
};

}  // namespace halvyn
