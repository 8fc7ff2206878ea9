/*
 * Switches Qt's own locale and control texts to the app's language. apply() sets the default
 * locale and the window's, then replaces the installed catalogue if the language itself changed.
 * The first call remembers the default locale it found, and the destructor puts that back.
 */
#include "window/toolkit_language.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace halvyn {

ToolkitLanguage::ToolkitLanguage(QString catalogues)
    : _catalogues(catalogues.isEmpty() ? QLibraryInfo::path(QLibraryInfo::TranslationsPath)
                                       : std::move(catalogues)) {}

ToolkitLanguage::~ToolkitLanguage() {
  if (_translator) QCoreApplication::removeTranslator(_translator.get());
  if (!_language.empty()) QLocale::setDefault(_previousDefault);
}

QLocale ToolkitLanguage::localeFor(const std::string& languageCode) {
  // The languages' main regions: Spain, Brazil, Indonesia, mainland China.
  if (languageCode == "es") return QLocale(QLocale::Spanish, QLocale::Spain);
  if (languageCode == "pt") return QLocale(QLocale::Portuguese, QLocale::Brazil);
  if (languageCode == "id") return QLocale(QLocale::Indonesian, QLocale::Indonesia);
  if (languageCode == "zh") return QLocale(QLocale::Chinese, QLocale::China);
  return QLocale(QLocale::English, QLocale::UnitedStates);
}

bool ToolkitLanguage::translated() const { return _translator != nullptr; }

void ToolkitLanguage::apply(const std::string& languageCode, QWidget* window) {
  // A different window with the same language still passes, to get its locale; the catalogue is
  // then left as it is.
  if (languageCode == _language && window == _window) return;
  // An empty language means that nothing was applied yet. A later call must not save here, or it
  // would keep a locale set by this class.
  if (_language.empty()) _previousDefault = QLocale();
  const QLocale locale = localeFor(languageCode);
  QLocale::setDefault(locale);
  if (window) window->setLocale(locale);
  _window = window;
  if (languageCode != _language) {
    _language = languageCode;
    if (_translator) {
      QCoreApplication::removeTranslator(_translator.get());
      _translator.reset();
    }
    // English is the controls' own language; the others from Qt's catalogue ("qtbase_zh_CN",
    // "qtbase_es", ...), when one is installed.
    if (languageCode != "en") {
      auto translator = std::make_unique<QTranslator>();
      if (translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"), _catalogues) &&
          QCoreApplication::installTranslator(translator.get())) {
        // Qt does not own an installed translator, so it is kept here. If loading or installing
        // failed it is dropped, and translated() stays false.
        _translator = std::move(translator);
      }
    }
  }
}

}  // namespace halvyn
