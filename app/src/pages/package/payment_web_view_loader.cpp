#include "pages/package/payment_web_view_loader.h"

#include <QCoreApplication>
#include <QDir>
#include <QHash>
#include <QLibrary>
#include <QOpenGLContext>
#include <stdexcept>

#include "services/platform/superuser.h"

// Qt's own process-wide context that every shared OpenGL context joins (exported by Qt Gui; the
// application attribute that makes Qt create it at start-up would load the OpenGL driver into
// every client, paying or not).
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);

namespace halvyn {
namespace {

// The web engine composes its pages with a context shared with the window's. Made here, just
// before the engine is loaded, rather than at start-up. Platforms without OpenGL (offscreen)
// fail to create it, and the engine then draws without one.
void prepareSharedContext() {
  if (QOpenGLContext::globalShareContext()) return;
  auto* context = new QOpenGLContext(QCoreApplication::instance());
  if (context->create()) {
    qt_gl_set_global_share_context(context);
  } else {
    delete context;
  }
}

PaymentViewEntryPoint loadEntryPoint(const QString& file) {
  // Each plug-in file is loaded once and stays loaded; one that could not be loaded is tried
  // again for the next view.
  static QHash<QString, PaymentViewEntryPoint> loaded;
  if (const auto found = loaded.constFind(file); found != loaded.constEnd()) return *found;
  prepareSharedContext();
  QLibrary library(file);
  if (!library.load()) {
    throw PaymentWebViewUnavailable(
        PaymentWebViewUnavailable::Cause::engine,
        "The payment view could not be loaded: " + library.errorString().toStdString());
  }
  auto entry = reinterpret_cast<PaymentViewEntryPoint>(library.resolve(kPaymentViewEntryPoint));
  if (!entry) {
    throw PaymentWebViewUnavailable(PaymentWebViewUnavailable::Cause::engine,
                                    "The payment view library has no entry point " +
                                        std::string(kPaymentViewEntryPoint) + ": " +
                                        file.toStdString());
  }
  loaded.insert(file, entry);
  return entry;
}

}  // namespace

bool webEngineRefusesToStart(bool superuser, bool sandboxDisabled,
                             const QByteArray& chromiumFlags) {
  if (!superuser || sandboxDisabled) return false;
  return !chromiumFlags.simplified().split(' ').contains("--no-sandbox");
}

PaymentWebViewFactory pluginPaymentWebViewFactory(PaymentWebViewOptions options) {
  return [options = std::move(options)]() -> std::unique_ptr<PaymentWebView> {
    const QString file =
        options.library.isEmpty()
            ? QDir(QCoreApplication::applicationDirPath()).filePath("data/payment_view")
            : options.library;
    if (webEngineRefusesToStart(processRunsAsSuperuser(),
                                qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"),
                                qgetenv("QTWEBENGINE_CHROMIUM_FLAGS"))) {
      throw PaymentWebViewUnavailable(PaymentWebViewUnavailable::Cause::superuser,
                                      "The payment view cannot start as root with its sandbox on");
    }
    PaymentViewEntryPoint create = loadEntryPoint(file);
    std::unique_ptr<PaymentWebView> view(create(&options));
    if (!view) throw std::runtime_error("The payment view could not be made");
    return view;
  };
}

}  // namespace halvyn
