/*
 * Changes what Qt's accessibility reports for chosen widgets. The announcing functions store a
 * kind, and for some kinds a value or state, as dynamic properties of the widget. A factory
 * registered with Qt at the first mark reads the kind and builds the interface, which looks the
 * other properties up again on each question, so a new value needs no new interface. Where a value
 * or state differs from the stored one, an event tells listening clients to ask again.
 */
#include "components/accessible_roles.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QPointer>

namespace halvyn {

namespace {

// Stored in a widget property as an int. `none` has to stay 0: a widget without the property
// converts to 0 and so counts as unmarked.
enum class Kind { none = 0, hidden, image, container, live, link, menuButton, choice };

constexpr const char* kKind = "halvynAccessibleKind";
constexpr const char* kValue = "halvynAccessibleValue";
constexpr const char* kExpanded = "halvynAccessibleExpanded";
constexpr const char* kChecked = "halvynAccessibleChecked";
constexpr const char* kPressTarget = "halvynAccessiblePressTarget";

QAccessible::Role roleOf(Kind kind) {
  switch (kind) {
    case Kind::container:
      return QAccessible::Grouping;
    case Kind::live:
      return QAccessible::AlertMessage;
    case Kind::link:
      return QAccessible::Link;
    case Kind::menuButton:
      return QAccessible::Button;
    case Kind::choice:
      return QAccessible::RadioButton;
    // `none` is turned away by the factory before it gets here. `hidden` shares the image's role
    // and differs from it by its invisible state and empty texts.
    case Kind::none:
    case Kind::hidden:
    case Kind::image:
      break;
  }
  return QAccessible::Graphic;
}

// The account of a marked widget, read from its marks each time it is asked.
class MarkedAccessible final : public QAccessibleWidget {
 public:
  MarkedAccessible(QWidget* widget, Kind kind)
      : QAccessibleWidget(widget, roleOf(kind)), _kind(kind) {}

  // The four child queries must agree on a leaf: if one still gave out an inner widget, a client
  // could reach by position, say, what the count denies.
  int childCount() const override { return _leaf() ? 0 : QAccessibleWidget::childCount(); }
  QAccessibleInterface* child(int index) const override {
    return _leaf() ? nullptr : QAccessibleWidget::child(index);
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    return _leaf() ? -1 : QAccessibleWidget::indexOfChild(child);
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    return _leaf() ? nullptr : QAccessibleWidget::childAt(x, y);
  }

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    switch (_kind) {
      case Kind::hidden:
        state.invisible = true;
        break;
      case Kind::menuButton: {
        const bool open = widget()->property(kExpanded).toBool();
        state.hasPopup = true;
        state.expandable = true;
        // Exactly one of the two is set, so a closed menu is told as collapsed and not merely as
        // lacking the expanded state.
        state.expanded = open;
        state.collapsed = !open;
        break;
      }
      case Kind::choice:
        state.checkable = true;
        state.checked = widget()->property(kChecked).toBool();
        break;
      case Kind::link:
        state.linked = true;
        break;
      default:
        break;
    }
    return state;
  }

  QString text(QAccessible::Text kind) const override {
    if (_kind == Kind::hidden) return {};
    if (kind == QAccessible::Value && _kind == Kind::menuButton) {
      return widget()->property(kValue).toString();
    }
    const QString text = QAccessibleWidget::text(kind);
    // A button without a name of its own is named by its text, as Qt names buttons.
    if (kind == QAccessible::Name && text.isEmpty()) {
      if (const auto* button = qobject_cast<const QAbstractButton*>(widget())) {
        // The ampersand marks the shortcut letter and is not part of the name: "&Save" is named
        // "Save".
        return QString(button->text()).remove(QLatin1Char('&'));
      }
    }
    return text;
  }

  QStringList actionNames() const override {
    QStringList names = QAccessibleWidget::actionNames();
    // Added here because a marked link or choice may be a plain widget, for which Qt offers no
    // press of its own.
    if (_pressTarget()) names.prepend(pressAction());
    return names;
  }

  void doAction(const QString& action) override {
    if (action == pressAction()) {
      // A press on a disabled or absent target ends here without a click and is not handed on to
      // the base class.
      if (QAbstractButton* button = _pressTarget(); button && button->isEnabled()) {
        button->click();
      }
      return;
    }
    QAccessibleWidget::doAction(action);
  }

 private:
  // An image, a choice and hidden decoration are one node: what is inside is not announced apart.
  bool _leaf() const {
    return _kind == Kind::hidden || _kind == Kind::image || _kind == Kind::choice;
  }

  // The widget that a press clicks: the stored target if it is a button, else the marked widget
  // itself if that is one, else null. A link or menu button has no target stored by its announcing
  // function, so it relies on the second case.
  QAbstractButton* _pressTarget() const {
    if (_kind != Kind::link && _kind != Kind::menuButton && _kind != Kind::choice) return nullptr;
    auto* target =
        qobject_cast<QAbstractButton*>(widget()->property(kPressTarget).value<QObject*>());
    return target ? target : qobject_cast<QAbstractButton*>(widget());
  }

  Kind _kind;
};

// Null means that this factory has no answer, and Qt goes on to its other ways of making an
// interface. One that is returned belongs to Qt's cache from then on.
QAccessibleInterface* markedAccessible(const QString&, QObject* object) {
  if (!object || !object->isWidgetType()) return nullptr;
  const auto kind = static_cast<Kind>(object->property(kKind).toInt());
  if (kind == Kind::none) return nullptr;
  return new MarkedAccessible(static_cast<QWidget*>(object), kind);
}

// Reads a live region's text out each time it shows.
class LiveRegionWatch final : public QObject {
 public:
  // A child of the region, so it is destroyed with it and needs no other owner.
  explicit LiveRegionWatch(QWidget* region) : QObject(region), _region(region) {
    region->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == _region && event->type() == QEvent::Show && QAccessible::isActive()) {
      QAccessibleEvent alert(_region, QAccessible::Alert);
      QAccessible::updateAccessibility(&alert);
    }
    return false;
  }

 private:
  QWidget* _region;
};

void mark(QWidget* widget, Kind kind) {
  // The static's initializer runs once in the process, so the factory is registered a single time
  // however many widgets are marked.
  static const bool installed = [] {
    QAccessible::installFactory(markedAccessible);
    return true;
  }();
  (void)installed;
  // Repeated calls with the same kind, as on each change of a menu button, keep the interface that
  // clients may already be using.
  if (static_cast<Kind>(widget->property(kKind).toInt()) == kind) return;
  // Set before the query below, which may itself build the interface through the factory and needs
  // to find the kind there. An interface built that way is a marked one and is kept.
  widget->setProperty(kKind, static_cast<int>(kind));
  // Qt may have made the widget's account already (a widget that tells a change while it is
  // being made, as a button setting its text, has one): that one goes, so that the next question
  // gets the marked one.
  QAccessibleInterface* made = QAccessible::queryAccessibleInterface(widget);
  if (made && !dynamic_cast<MarkedAccessible*>(made)) {
    QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
  }
}

}  // namespace

void hideFromAccessibility(QWidget* widget) { mark(widget, Kind::hidden); }

void announceAsImage(QWidget* widget, const QString& name) {
  mark(widget, Kind::image);
  widget->setAccessibleName(name);
}

void announceAsContainer(QWidget* widget, const QString& name) {
  mark(widget, Kind::container);
  widget->setAccessibleName(name);
}

void announceAsLiveRegion(QWidget* widget, const QString& name) {
  // Asked before mark() stores the kind. A second call thus only renames the region; a second
  // watch would make it alert twice at each show.
  const bool first = static_cast<Kind>(widget->property(kKind).toInt()) != Kind::live;
  mark(widget, Kind::live);
  widget->setAccessibleName(name);
  if (first) new LiveRegionWatch(widget);
}

void announceAsLink(QWidget* widget, const QString& name) {
  mark(widget, Kind::link);
  widget->setAccessibleName(name);
}

void announceMenuButton(QWidget* button, const QString& value, bool expanded) {
  mark(button, Kind::menuButton);
  // Compared before the properties are overwritten. On the first call they are missing and read as
  // an empty value and closed, so a button that starts closed sends no state event.
  const bool valueChanged = button->property(kValue).toString() != value;
  const bool openChanged = button->property(kExpanded).toBool() != expanded;
  button->setProperty(kValue, value);
  button->setProperty(kExpanded, expanded);
  // The properties are stored by now, so a client that starts later still reads the current value
  // and state.
  if (!QAccessible::isActive()) return;
  if (valueChanged) {
    QAccessibleValueChangeEvent event(button, value);
    QAccessible::updateAccessibility(&event);
  }
  if (openChanged) {
    // The flags name what changed, not the new values: both are set whether the menu opened or
    // closed, and the client reads the outcome from state().
    QAccessible::State changed;
    changed.expanded = true;
    changed.collapsed = true;
    QAccessibleStateChangeEvent event(button, changed);
    QAccessible::updateAccessibility(&event);
  }
}

void announceAsChoice(QWidget* widget, const QString& name, bool checked, QWidget* pressTarget) {
  mark(widget, Kind::choice);
  widget->setAccessibleName(name);
  // A missing property reads as unchecked, so a choice first announced as unchecked sends no
  // event, while one first announced as checked does.
  const bool changed = widget->property(kChecked).toBool() != checked;
  widget->setProperty(kChecked, checked);
  widget->setProperty(kPressTarget, QVariant::fromValue<QObject*>(pressTarget));
  if (changed && QAccessible::isActive()) {
    QAccessible::State states;
    states.checked = true;
    QAccessibleStateChangeEvent event(widget, states);
    QAccessible::updateAccessibility(&event);
  }
}

}  // namespace halvyn
