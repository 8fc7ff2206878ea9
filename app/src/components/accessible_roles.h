#pragma once

#include <QString>
#include <QWidget>

// What assistive technology (screen readers) is told of a widget beyond Qt's own account of it:
// decoration it skips, a group of widgets it hears as one image, a named container, a region
// whose text it reads out when it shows, a link, and the value and open state of a button that
// opens a menu. Qt's accessibility asks for a widget's account the first time it needs it: mark
// a widget right after it is made.

namespace halvyn {

// Decoration: left out of what is announced (an icon beside a text that says it all).
void hideFromAccessibility(QWidget* widget);

// The widget and everything in it announced as one image named `name`.
void announceAsImage(QWidget* widget, const QString& name);

// A container named `name`; its contents are announced inside it.
void announceAsContainer(QWidget* widget, const QString& name);

// A container whose text is read out when it shows (a notice that comes by itself).
void announceAsLiveRegion(QWidget* widget, const QString& name);

// A link named `name`; pressing it follows it (a button's click).
void announceAsLink(QWidget* widget, const QString& name);

// A button that opens a menu or panel: its value (the choice in force) and whether it is open.
// Call again whenever either changes.
void announceMenuButton(QWidget* button, const QString& value, bool expanded);

// One choice of a group (a radio button): named `name`, checked while `checked`, pressing it
// clicks `pressTarget` (a button inside it, or the widget itself when it is one). The widgets
// inside it are not announced apart. Call again when `checked` changes.
void announceAsChoice(QWidget* widget, const QString& name, bool checked,
                      QWidget* pressTarget = nullptr);

}  // namespace halvyn
