#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/async/clock.h"
#include "theme/halvyn_theme.h"

class QLayout;

namespace halvyn {

class MonoToastRecord;

// The window's one overlay: widgets laid over the pages of a root widget (menu panels, then
// sheets, the toast on top), placed again whenever the root changes size. Dialogs and the toast
// both live here, so a toast shown while a sheet is open appears above it, out of the way of the
// sheet's controls.
class OverlayHost final : public QObject {
  Q_OBJECT

 public:
  enum class Layer { sheet = 0, toast = 1 };
  // Where an entry goes for the root's present size.
  using Placement = std::function<QRect(const QSize& rootSize)>;

  OverlayHost(QWidget* root, TimerService* timers, HalvynTheme theme);
  ~OverlayHost() override;

  QWidget* root() const { return _root; }
  TimerService* timers() const { return _timers; }
  const HalvynTheme& theme() const { return _theme; }
  void setTheme(HalvynTheme theme);
  // A stable number for this overlay (part of the toast's de-duplication key).
  quintptr identity() const { return reinterpret_cast<quintptr>(this); }

  // Makes `entry` a child of the root, shows it in its layer and places it. Nothing above the
  // entries carries a style sheet: each gets the theme's sheet (before its own rules) for the
  // dialogs' and the toast's controls.
  void insert(QWidget* entry, Layer layer, Placement placement);
  // Takes `entry` out at once (hidden now, deleted once control returns to the event loop).
  void remove(QWidget* entry);
  bool contains(const QWidget* entry) const;
  // Places one entry again (after its size or animation changed). The toast is placed again by
  // itself whenever a sheet or anything in it moves, changes size, shows or hides.
  void place(QWidget* entry);
  // Where an entry of the toast layer whose card (without the room for its shadow) wants
  // `wanted` in a root of `rootSize` goes so that it hides no control (button, field, choice) of
  // an open sheet, keeping 8 px from it. It only moves straight up: it stays where it wants to
  // be when that covers no sheet, else goes to the nearest place above that covers no sheet
  // (above a dialog), else to the window's top when that covers no control (a dialog as tall as
  // the window has its title there), else to the nearest place that covers no control, else to
  // where it hides the least of the buttons, then of the other controls. Its top edge keeps at
  // least the distance its bottom edge wanted from the window's bottom. With no sheet open, it
  // keeps clear (by 8 px) of the page panels given to keepToastsClearOf, as far as they show, by
  // moving up just above them while that stays in the window.
  QRect clearOfSheets(const QRect& wanted, const QSize& rootSize) const;
  // Keeps the toast off `panel`, a part of a page whose controls report through the toast (a form
  // along the page's bottom, in the toast's corner), while it shows, until it is deleted.
  void keepToastsClearOf(QWidget* panel);
  // Keeps `panel`, a child of the root laid over the pages (a menu's panel), above the pages and
  // below the sheets and the toast, until it is deleted: a toast that comes while the panel is
  // open shows above it. The panel places and styles itself.
  void keepOverPages(QWidget* panel);

  // The overlay of the window that holds `context`, if there is one.
  static OverlayHost* find(const QWidget* context);

  // The record of the toast on screen in this overlay.
  MonoToastRecord& toastRecord() { return *_toast; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Entry {
    QPointer<QWidget> widget;
    Layer layer;
    Placement placement;
    QString ownSheet;  // the entry's own rules, kept after the theme's sheet
  };

  void _restack();
  void _prune();
  void _placeLayer(Layer layer);
  void _watchSheetWidget(QWidget* widget);
  // The top at which the toast's card, wanting `wanted`, keeps `gap` clear above every kept-clear
  // panel in its way; nothing when none is in its way.
  std::optional<int> _clearOfPagePanels(const QRect& wanted, const QMargins& gap) const;

  QWidget* _root;
  TimerService* _timers;
  HalvynTheme _theme;
  std::vector<Entry> _entries;
  std::vector<QPointer<QWidget>> _overPages;  // raised before the entries
  std::vector<QPointer<QWidget>> _keptClear;  // page panels the toast keeps off
  std::unique_ptr<MonoToastRecord> _toast;
};

// A modal in-window dialog: a scrim over the whole window with `content` in its middle. Nothing
// waits in a nested event loop; callers await `finished` (or `awaitSheet`).
//
// The content opens centred; when it later asks for another size (an error line shown) it keeps
// its top edge and grows downwards, moving up only as far as it must to stay in the window, so
// its controls do not slide away under the pointer. A window of another size centres it again.
//
// The keyboard goes into the sheet when it opens: to the control the content focused before it
// was opened (its way of naming one), else its first text field that takes input, else its first
// control that Tab reaches, else the sheet itself. A content that moves the focus to a control
// once open keeps its choice; one that focuses its own frame from code has it passed on to its
// first text field, if it has one. The keyboard stays in the sheet while it is open (Tab goes
// round its controls) and goes back to the control that had it before once the sheet is gone;
// when that control is gone, hidden or disabled, to the control nearest to where it was (one of
// the same name first, like a row's button made again). Escape closes a sheet that a click
// outside closes.
class ModalSheet final : public QWidget {
  Q_OBJECT

 public:
  // Opens `content` on the overlay of `context`'s window; null when there is no overlay.
  static ModalSheet* open(const QWidget* context, QWidget* content,
                          bool dismissOnOutsideClick = false);
  ~ModalSheet() override;

  QWidget* content() const { return _content; }
  // Whether a click outside (and Escape) closes the sheet from now on: a dialog turns it off
  // while its request runs.
  void setDismissOnOutsideClick(bool dismiss) { _dismissOnOutsideClick = dismiss; }
  // Ends the sheet with `result` and takes it off the overlay. Later calls do nothing.
  void close(const QVariant& result = {});

 Q_SIGNALS:
  // Once per sheet: with the result of close(), or a null value when the sheet went otherwise.
  void finished(const QVariant& result);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool focusNextPrevChild(bool next) override;

 private:
  ModalSheet(OverlayHost* host, QWidget* content, bool dismissOnOutsideClick);
  // The control the sheet gives the keyboard to when the content chose none: its first field
  // to type in; null when it has none.
  QWidget* _firstField() const;
  void _takeFocus();
  void _giveFocusBack();
  QWidget* _standInForPreviousFocus() const;
  QRect _contentGeometry(const QSize& rootSize);

  OverlayHost* _host;
  QWidget* _content;
  QPointer<QWidget> _wantedFocus;    // the control the content chose before it was opened
  QPointer<QWidget> _previousFocus;  // the window's focus before the sheet opened
  // Where the previous focus was, to find a stand-in when it is gone by the time the sheet closes:
  // its parents (nearest first), its name, its class and its centre in the window.
  std::vector<QPointer<QWidget>> _previousParents;
  QString _previousName;
  QByteArray _previousClass;
  QPoint _previousCentre;
  bool _previousByKeyboard = false;  // its focus showed as the keyboard's
  // The top edge the content keeps while the window keeps `_anchorRoot` as its size; none until
  // the content has been shown and laid out at its real size.
  std::optional<int> _anchorTop;
  QSize _anchorRoot;
  bool _dismissOnOutsideClick;
  bool _finished = false;
};

// The result of `sheet` once it has finished.
QCoro::Task<QVariant> awaitSheet(QPointer<ModalSheet> sheet);

// One button of a question's answer row: its text and its object name.
struct SheetAnswer {
  QString text;
  QString key;
};

// Ends `column` (the layout of `content`) with a row of a text button answering no and a filled
// one answering yes, opens `content` as a modal sheet over `context` that a click beside it
// closes, and waits: true only for yes. `content` is deleted when no sheet can be opened.
QCoro::Task<bool> askInSheet(QPointer<QWidget> context, QWidget* content, QLayout* column,
                             SheetAnswer no, SheetAnswer yes);

}  // namespace halvyn
