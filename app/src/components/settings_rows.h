#pragma once

#include <QAbstractButton>
#include <QLineEdit>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "components/mono_buttons.h"
#include "l10n/translations.h"
#include "theme/halvyn_theme.h"

class QLabel;
class QVBoxLayout;

namespace halvyn {

// The on/off switch of a settings row: a rounded track with a sliding knob.
class SettingsSwitch final : public QAbstractButton {
  Q_OBJECT

 public:
  struct Look {
    QColor track;
    QColor border;
    QColor knob;
  };

  explicit SettingsSwitch(const HalvynTheme& theme, QWidget* parent = nullptr);
  void setTheme(const HalvynTheme& theme);
  // A 42 x 24 track with room round it for the focus ring.
  QSize sizeHint() const override { return {42 + 2 * kRingRoom, 24 + 2 * kRingRoom}; }
  // The colours of the present state (before the dimming of a disabled switch).
  Look look() const;
  // The keyboard's focus shows as a 2 px ring in the accent colour a gap away from the track, so
  // it reads beside an "on" track of the same colour; a click leaves none.
  bool showsKeyboardFocus() const { return hasFocus() && _keyFocus; }
  QColor ringColor() const { return _theme.colors.primary; }
  static constexpr int kRingRoom = 4;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  HalvynTheme _theme;
  bool _keyFocus = false;  // the focus came from the keyboard
};

// A filled button in the primary colour, dimmed while disabled (the port row's "Save").
class SettingsFilledButton final : public QAbstractButton {
  Q_OBJECT

 public:
  SettingsFilledButton(const HalvynTheme& theme, QWidget* parent = nullptr);
  void setTheme(const HalvynTheme& theme);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  HalvynTheme _theme;
};

// A small square button with one tinted icon and a tooltip (the LAN password's actions).
class SettingsIconButton final : public QAbstractButton {
  Q_OBJECT

 public:
  SettingsIconButton(QString icon, const HalvynTheme& theme, QWidget* parent = nullptr);
  void setIcon(QString icon);
  void setTheme(const HalvynTheme& theme);
  QString iconName() const { return _icon; }
  QSize sizeHint() const override { return {32, 32}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  QString _icon;
  HalvynTheme _theme;
  bool _hovered = false;
};

// One settings line: a bold title with an optional description (or a view of its own) under it,
// a control at the right, and a thin rule at the bottom.
class SettingsLine : public QWidget {
  Q_OBJECT

 public:
  SettingsLine(const HalvynTheme& theme, QWidget* parent = nullptr);

  void setTitle(const QString& title);
  // An empty text shows no description and no gap under the title.
  void setDescription(const QString& text, std::optional<QColor> color = std::nullopt);
  // A view shown in place of the description text.
  void setDescriptionView(QWidget* view);
  void setTrailing(QWidget* trailing);
  virtual void setTheme(const HalvynTheme& theme);

  QLabel* titleLabel() const { return _title; }
  QLabel* descriptionLabel() const { return _description; }

  // Below this width for the title beside the control, the control goes under the texts.
  static constexpr int kMinTitleWidth = 160;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  const HalvynTheme& theme() const { return _theme; }

 private:
  void _styleTexts();
  void _arrange(int width);

  HalvynTheme _theme;
  QLabel* _title = nullptr;
  QLabel* _description = nullptr;
  std::optional<QColor> _descriptionColor;
  QWidget* _descriptionView = nullptr;
  QVBoxLayout* _texts = nullptr;
  QWidget* _trailing = nullptr;
};

// A settings line whose control is a switch.
class SwitchSettingRow final : public SettingsLine {
  Q_OBJECT

 public:
  SwitchSettingRow(const HalvynTheme& theme, QWidget* parent = nullptr);
  void setProps(const QString& title, bool value, const QString& description,
                std::function<void(bool)> onChanged);
  void setTheme(const HalvynTheme& theme) override;
  SettingsSwitch* toggle() const { return _switch; }

 private:
  SettingsSwitch* _switch = nullptr;
  std::function<void(bool)> _onChanged;
};

// What the port field keeps of an edit: only digits, at most five. `accepted` is the field's text
// before the edit and `cursor` the caret in `edited`; where the edit's digits are more than five,
// the text before it stays and the new digits fill what room is left, as a length limit would do.
struct PortFieldEdit {
  QString text;
  int cursor = 0;  // the caret after the edit
};
constexpr int kPortFieldLength = 5;
bool portFieldAccepts(const QString& text);
PortFieldEdit portFieldEdit(const QString& accepted, const QString& edited, int cursor);

// The local proxy port: a digits-only field and "Save", with the page's message under the title.
class EditablePortRow final : public SettingsLine {
  Q_OBJECT

 public:
  EditablePortRow(const HalvynTheme& theme, QWidget* parent = nullptr);
  // `messageKey` none: the restart hint in the muted colour. `messageArgs` fill the key's
  // placeholders.
  void setProps(const std::string& languageCode, std::optional<std::string> messageKey,
                bool messageIsError, bool canSave, std::function<void()> onSave,
                const TranslationArgs& messageArgs = {});
  void setTheme(const HalvynTheme& theme) override;
  QLineEdit* field() const { return _field; }
  SettingsFilledButton* saveButton() const { return _save; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QLineEdit* _field = nullptr;
  SettingsFilledButton* _save = nullptr;
  std::function<void()> _onSave;
  QString _accepted;  // the text of digits only that the field showed last
};

// A line whose control copies a value (the version line).
class SettingRow final : public SettingsLine {
  Q_OBJECT

 public:
  SettingRow(const HalvynTheme& theme, const QString& copyKey, QWidget* parent = nullptr);
  void setProps(const QString& title, const QString& valueText, const QString& tooltip,
                std::function<void()> onCopy);
  void setTheme(const HalvynTheme& theme) override;
  QAbstractButton* copyButton() const { return _copy; }

 private:
  QAbstractButton* _copy = nullptr;
  std::function<void()> _onCopy;
};

// The heading of a settings card: a primary-coloured icon and the title.
class SettingsSectionTitle final : public QWidget {
  Q_OBJECT

 public:
  SettingsSectionTitle(const QString& iconKey, const QString& icon, const HalvynTheme& theme,
                       QWidget* parent = nullptr);
  void setTitle(const QString& title);
  void setTheme(const HalvynTheme& theme);

 private:
  QString _iconName;
  QLabel* _icon = nullptr;
  QLabel* _title = nullptr;
  HalvynTheme _theme;
};

// The interface languages, in the order shown.
const std::vector<std::string>& settingsLanguageCodes();

// The segmented choice of the interface language; a tap reports its code, also the current one.
class LanguageSelector final : public QWidget {
  Q_OBJECT

 public:
  LanguageSelector(const QString& keyPrefix, const HalvynTheme& theme, QWidget* parent = nullptr);
  void setProps(const std::string& languageCode, std::function<void(std::string)> onChanged);
  void setTheme(const HalvynTheme& theme);
  MonoSegmented* segmented() const { return _segmented; }

 private:
  void _build();

  QString _keyPrefix;
  HalvynTheme _theme;
  std::string _language;
  std::function<void(std::string)> _onChanged;
  QPointer<MonoSegmented> _segmented;
};

}  // namespace halvyn
