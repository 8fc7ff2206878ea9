#pragma once

#include <QLocale>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>
#include <string>

class QTranslator;

namespace halvyn {

// The toolkit's side of the UI language: the default locale (what the toolkit's own controls
// format numbers and dates with), the window's locale, and the toolkit's translations of its
// standard controls (a text field's context menu, the file dialogs) from Qt's own catalogues.
// A language without a catalogue there (Indonesian) leaves those controls in English.
class ToolkitLanguage {
 public:
  // `catalogues`: the folder of Qt's translation files; the installed Qt's by default.
  explicit ToolkitLanguage(QString catalogues = {});
  // Takes its catalogue off the application and puts back the default locale it found.
  ~ToolkitLanguage();
  ToolkitLanguage(const ToolkitLanguage&) = delete;
  ToolkitLanguage& operator=(const ToolkitLanguage&) = delete;

  // Makes `languageCode` (one of the app's five) the toolkit's language, for `window` too.
  void apply(const std::string& languageCode, QWidget* window);
  const std::string& languageCode() const { return _language; }
  // Whether a catalogue of the toolkit's is in force.
  bool translated() const;

  static QLocale localeFor(const std::string& languageCode);

 private:
  QString _catalogues;
  QLocale _previousDefault;
  std::string _language;
  QPointer<QWidget> _window;
  std::unique_ptr<QTranslator> _translator;
};

}  // namespace halvyn
