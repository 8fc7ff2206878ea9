/*
 * Builds the sharing card: a title row with the link count, a Create button, and a row for each
 * link with its tags, details and actions. Everything is made once in the constructor from the
 * props, and clicks go out through callbacks copied from them; no link is changed here, so new
 * data needs a new panel. There are two Create buttons, one in the header and one above the rows,
 * and _place shows one of them by width. _place also arranges the rows, first at the end of the
 * constructor, once the pointers it uses are set, and again on each resize.
 */
#include "pages/account/shared_links_panel.h"

#include <QBoxLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include "components/component_style.h"
#include "components/mono_buttons.h"
#include "components/mono_figures.h"
#include "components/page_frame.h"
#include "components/texts/share_link_texts.h"
#include "l10n/translations.h"
#include "pages/account/share_link_menu.h"

namespace halvyn {

namespace {

// A status tag's fill: its pale colour in the light theme, the text's own colour thinly laid over
// the card in the dark one (a pale pill there leaves pale text unreadable).
QColor tagFill(const HalvynTheme& theme, QRgb lightFill, const QColor& text) {
  // lightFill counts only in the light theme. In the dark one the valid tag, for example, ignores
  // its 0xFFDDFBEA and gets its text's green at 0.16.
  return theme.brightness == Brightness::dark ? withOpacity(text, 0.16)
                                              : QColor::fromRgba(lightFill);
}

QString linkText(std::string_view language, std::string_view key) {
  return QString::fromStdString(t(language, key));
}

// A tinted box for one link.
class LinkRowBox : public QWidget {
 public:
  LinkRowBox(QColor fill, QWidget* parent) : QWidget(parent), _fill(fill) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintBox(p, QRectF(rect()), 8, _fill, Qt::transparent);
  }

 private:
  QColor _fill;
};

// One link: info (title, tags, details) and actions (Copy, More), side by side from 780 on.
class LinkRow final : public LinkRowBox {
 public:
  // Starts side by side; placeFor sets the real direction once the panel has a width to give. The
  // handlers made here copy what they need, so they do not depend on props or link outliving the
  // constructor.
  LinkRow(const SharedLinksPanelProps& props, const SubscriptionLinkInfo& link,
          const HalvynTheme& theme, QWidget* parent)
      : LinkRowBox(theme.colors.surfaceContainerHighest, parent) {
    const std::string& language = props.languageCode;
    // Ends the object names in this row: link 42 gives share-link-row-42 and share-link-copy-42.
    // Two links with one id could not be told apart by name.
    const QString id = QString::number(link.id);
    setObjectName(QStringLiteral("share-link-row-") + id);
    _layout = new QBoxLayout(QBoxLayout::LeftToRight, this);
    _layout->setContentsMargins(14, 12, 14, 12);
    _layout->setSpacing(12);

    auto* info = new QWidget(this);
    auto* infoColumn = new QVBoxLayout(info);
    infoColumn->setContentsMargins(0, 0, 0, 0);
    infoColumn->setSpacing(5);
    auto* firstLine = new QHBoxLayout();
    firstLine->setSpacing(6);
    const QString title = QString::fromStdString(shareLinkTitle(language, link));
    auto* titleLabel = new ElidedLabel(title, theme.colors.onSurface, 14, kWeightBold, info);
    titleLabel->setObjectName(QStringLiteral("share-link-title-") + id);
    // The label may cut the title short, so the tooltip carries it whole.
    titleLabel->setToolTip(plainToolTip(title));
    firstLine->addWidget(titleLabel, 1);
    // Judged once, against the time in the props. The tag does not change by itself as time
    // passes; that takes a new row.
    const bool valid = link.valid(props.nowMs);
    const QColor green = QColor::fromRgba(kStateGreen);
    const QColor blue = QColor::fromRgba(kStateBlue);
    const QColor muted = mutedText(theme);
    auto* validTag = valid ? new MonoTag(linkText(language, "Valid"),
                                         tagFill(theme, 0xFFDDFBEA, green), green, info)
                           : new MonoTag(linkText(language, "Invalid"),
                                         tagFill(theme, 0xFFF4F4F5, muted), muted, info);
    validTag->setObjectName(QStringLiteral("share-link-valid-") + id);
    firstLine->addWidget(validTag);
    // Chosen apart from validity, so a row has exactly two tags, one from each pair.
    auto* usedTag = link.used() ? new MonoTag(linkText(language, "Used"),
                                              tagFill(theme, 0xFFE0EAFF, blue), blue, info)
                                : new MonoTag(linkText(language, "Unused"),
                                              tagFill(theme, 0xFFF4F4F5, muted), muted, info);
    firstLine->addWidget(usedTag);
    firstLine->addStretch(0);
    infoColumn->addLayout(firstLine);
    auto* meta = new ElidedLabel(QString::fromStdString(shareLinkMeta(language, link)),
                                 withOpacity(mutedText(theme), 0.78), 12, 400, info);
    meta->setObjectName(QStringLiteral("share-link-meta-") + id);
    infoColumn->addWidget(meta);
    _layout->addWidget(info, 1);

    auto* actions = new QWidget(this);
    auto* actionRow = new QHBoxLayout(actions);
    actionRow->setContentsMargins(0, 0, 0, 0);
    actionRow->setSpacing(7);
    // The handler keeps copies of the callback and the address. An unset callback leaves the
    // button in place, but a click then does nothing.
    auto* copy = new MonoActionButton(
        {linkText(language, "Copy"),
         [onCopy = props.onCopy, url = link.url] {
           if (onCopy) onCopy(url);
         },
         QStringLiteral("copy"), MonoActionTone::neutral, withOpacity(mutedText(theme), 0.78)},
        theme, actions);
    copy->setObjectName(QStringLiteral("share-link-copy-") + id);
    actionRow->addWidget(copy);
    // Each entry runs with this link.
    const auto bound = [&link](const std::function<void(SubscriptionLinkInfo)>& action) {
      // The outer lambda refers to link and is called only within this constructor. The inner one
      // copies the whole link, because it runs at a later click, when the reference may be gone;
      // the action therefore gets the link as it was when the row was built.
      return [action, link] {
        if (action) action(link);
      };
    };
    // The toggle entry names what a click will do, not the present state: an enabled link reads
    // "Disable". Delete is the one danger entry and stays last, so that the menu's line falls
    // directly above it.
    std::vector<ShareLinkMoreButton::Entry> entries = {
        {QStringLiteral("share-link-qr-") + id, linkText(language, "View QR code"), false,
         bound(props.onShowQr)},
        {QStringLiteral("share-link-edit-") + id, linkText(language, "Edit"), false,
         bound(props.onEdit)},
        {QStringLiteral("share-link-toggle-") + id,
         linkText(language, link.enabled() ? "Disable" : "Enable"), false, bound(props.onToggle)},
        {QStringLiteral("share-link-reset-") + id, linkText(language, "Reset link"), false,
         bound(props.onReset)},
        // It deletes at once, without a question: it stands apart, in red.
        {QStringLiteral("share-link-delete-") + id, linkText(language, "Delete"), true,
         bound(props.onDelete)},
    };
    auto* more = new ShareLinkMoreButton(QStringLiteral("share-link-menu-") + id,
                                         std::move(entries), theme, actions);
    more->setObjectName(QStringLiteral("share-link-more-") + id);
    more->setToolTip(linkText(language, "More"));
    actionRow->addWidget(more);
    _actions = actions;
    _layout->addWidget(actions, 0, Qt::AlignVCenter);
  }

  // Takes the width of the row, not of the panel. A width equal to the threshold already counts as
  // wide; below it the actions move under the info, to the right edge, with a gap of 10 in place
  // of 12.
  void placeFor(int width) {
    const bool wide = width >= SharedLinksPanel::kRowSideBySideWidth;
    _layout->setDirection(wide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    _layout->setSpacing(wide ? 12 : 10);
    // The alignment is found by widget, so _actions must stay a direct item of _layout.
    _layout->setAlignment(_actions, wide ? Qt::AlignVCenter : Qt::AlignRight);
  }

 private:
  QBoxLayout* _layout = nullptr;
  QWidget* _actions = nullptr;
};

}  // namespace

SharedLinksPanel::SharedLinksPanel(SharedLinksPanelProps props, const HalvynTheme& theme,
                                   QWidget* parent)
    : QWidget(parent), _props(std::move(props)), _theme(theme) {
  setObjectName("shared-links-panel");
  const std::string& language = _props.languageCode;
  // Called once for the body and once for the header. Both buttons get the same object name, so a
  // search by name can return the hidden one. The helper captures by reference and must stay
  // within the constructor, while the click handler keeps its own copy of onCreate.
  const auto makeCreate = [&](QWidget* owner) {
    auto* create = new QPushButton(
        QIcon(iconPixmap(QStringLiteral("add-link"), theme.colors.onPrimary, 16, owner)),
        linkText(language, "Create share link"), owner);
    create->setObjectName("share-link-create");
    markFilledButton(create);
    create->setEnabled(_props.canCreate);
    connect(create, &QPushButton::clicked, create, [onCreate = _props.onCreate] {
      if (onCreate) onCreate();
    });
    return create;
  };

  auto* body = new QWidget(this);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // The holder carries the margin of 14 under the button, so hiding the holder removes the gap
  // along with the button.
  _createInBody = new QWidget(body);
  auto* createRow = new QHBoxLayout(_createInBody);
  createRow->setContentsMargins(0, 0, 0, 14);
  createRow->addStretch(1);
  createRow->addWidget(makeCreate(_createInBody));
  column->addWidget(_createInBody);
  if (_props.links.empty()) {
    auto* empty =
        makeTextLabel(linkText(language, "No share links"), mutedText(theme), 13, 400, body);
    empty->setObjectName("share-links-empty");
    empty->setContentsMargins(0, 14, 0, 14);
    column->addWidget(empty);
  }
  // The column's own spacing is 0, so each row brings a gap of 10 after it, the last one too.
  // _rows only borrows the rows; body owns them as their parent.
  for (const auto& link : _props.links) {
    auto* row = new LinkRow(_props, link, theme, body);
    _rows.push_back(row);
    column->addWidget(row);
    column->addSpacing(10);
  }

  // The count comes from linkCount, not from the number of rows. Three links with a limit of 10
  // read "3 / 10", and with no limit set "3 / --".
  const QString count =
      QString::number(_props.linkCount) + QStringLiteral(" / ") +
      (_props.linkLimit ? QString::number(*_props.linkLimit) : QStringLiteral("--"));
  // The row is made without a parent, so whoever calls this has to place it. A null refresh leaves
  // out both the widget and its spacing.
  const auto titleRow = [this, count, language, &theme](QWidget* refresh) {
    auto* row = new QWidget();
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    auto* icon = makePlainLabel(row);
    icon->setPixmap(iconPixmap(QStringLiteral("share"), theme.colors.primary, 18, row));
    layout->addWidget(icon);
    layout->addWidget(new ElidedLabel(linkText(language, "Traffic sharing"), theme.colors.onSurface,
                                      16, kWeightExtraBold, row));
    auto* countLabel = makeTextLabel(count, mutedText(theme), 13, kWeightBold, row);
    countLabel->setObjectName("share-links-count");
    layout->addWidget(countLabel);
    if (refresh) {
      // 8 - 10 is -2, taken off the layout's spacing of 10 to leave 8 between the count and the
      // refresh widget.
      layout->addSpacing(8 - 10);
      layout->addWidget(refresh);
    }
    layout->addStretch(1);
    return row;
  };
  _createInHeader = makeCreate(this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // With a refresh callback the card is handed the title builder itself, so that a refresh widget
  // can be passed in. Without one the title row is built here at once, with none.
  if (_props.onRefresh) {
    HoverRefreshCardPanelProps card;
    card.panelId = QStringLiteral("sharing");
    card.languageCode = language;
    card.headerBuilder = titleRow;
    card.child = body;
    card.onRefresh = _props.onRefresh;
    card.trailing = _createInHeader;
    layout->addWidget(new HoverRefreshCardPanel(std::move(card), theme, this));
  } else {
    layout->addWidget(
        new CardPanel({QString(), body, titleRow(nullptr), _createInHeader}, theme, this));
  }
  _place();
}

void SharedLinksPanel::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _place();
}

// The Create button is chosen by the panel's full width, but the rows are narrower by the card's
// inset on both sides, so the two can switch at different panel widths.
void SharedLinksPanel::_place() {
  const bool wide = width() >= kHeaderButtonWidth;
  _createInHeader->setVisible(wide);
  _createInBody->setVisible(!wide);
  const int rowWidth = width() - 2 * CardPanel::kInsets;
  // The cast holds because the constructor puts nothing but LinkRow objects into _rows; keep it
  // so, since static_cast does not check.
  for (QWidget* row : _rows) static_cast<LinkRow*>(row)->placeFor(rowWidth);
}

}  // namespace halvyn
