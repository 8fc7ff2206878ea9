/*
 * Locates, loads and starts the app library. load() has to succeed before start(), which returns
 * null as long as `_entry` is unset. Arguments cross over as a C-style argv, and the caller owns
 * the returned AppInstance.
 */
#include "app_library.h"

#include <QDir>
#include <QFileInfo>
#include <string>
#include <vector>

namespace halvyn::runner {

QString AppLibrary::pathIn(const QString& runnerFolder) {
#if defined(Q_OS_WIN)
  const char* name = "data/app.dll";
#else
  const char* name = "data/libapp.so";
#endif
  return QDir::cleanPath(QDir(runnerFolder).absoluteFilePath(name));
}

AppLibrary::AppLibrary(QString path) : _path(std::move(path)) {}

bool AppLibrary::load(QString* error) {
  const QFileInfo file(_path);
  // A bare name would let QLibrary go through the system's search path.
  if (!file.isAbsolute()) {
    *error = "The app library path is not absolute: " + _path;
    return false;
  }
  if (!file.isFile()) {
    *error = "The app library is missing: " + _path;
    return false;
  }
  _library.setFileName(file.absoluteFilePath());
  if (!_library.load()) {
    *error = _library.errorString();
    return false;
  }
  _entry = reinterpret_cast<HalvynAppEntryPoint>(_library.resolve(kAppEntryPointName));
  if (!_entry) {
    *error = QString("The app library has no entry point %1").arg(kAppEntryPointName);
    return false;
  }
  return true;
}

std::unique_ptr<AppInstance> AppLibrary::start(const QStringList& arguments, AppHost& host) const {
  if (!_entry) return nullptr;
  std::vector<std::string> texts;
  for (const auto& argument : arguments) texts.push_back(argument.toStdString());
  std::vector<const char*> argv;
  // Taken once `texts` is complete, because its growth can move the strings and leave earlier
  // pointers dangling. They are valid only until start() returns.
  for (const auto& text : texts) argv.push_back(text.c_str());
  // The closing null is not part of the count passed below.
  argv.push_back(nullptr);
  return std::unique_ptr<AppInstance>(_entry(int(texts.size()), argv.data(), &host));
}

}  // namespace halvyn::runner
