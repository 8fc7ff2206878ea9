#pragma once

#include <QLibrary>
#include <QString>
#include <QStringList>
#include <memory>

#include "app_host.h"

namespace halvyn::runner {

// The app library, loaded by its absolute path (never found through a search path) and started
// through its one entry point.
class AppLibrary {
 public:
  // data/libapp.so (data\app.dll on Windows) in `runnerFolder`.
  static QString pathIn(const QString& runnerFolder);

  explicit AppLibrary(QString path);
  // The library stays loaded for the life of the process: code of it may still be queued.
  ~AppLibrary() = default;

  // Loads the library and finds its entry point; on failure `error` tells why.
  bool load(QString* error);

  // Starts the app with `arguments`; null when the app refuses to start.
  std::unique_ptr<AppInstance> start(const QStringList& arguments, AppHost& host) const;

  const QString& path() const { return _path; }

 private:
  QString _path;
  QLibrary _library;
  HalvynAppEntryPoint _entry = nullptr;
};

}  // namespace halvyn::runner
