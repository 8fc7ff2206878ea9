#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>

#include "pages/package/payment_web_view.h"

namespace halvyn {

struct PaymentWebViewOptions {
  // Roots the payment page may chain to besides the system's (a developer build's extra CA
  // files, so that a local demo's page is trusted). A shipped build passes none.
  QList<QSslCertificate> extraRoots;
  // The plug-in's file; empty: "payment_view" in the "data" folder beside the runner, where the
  // app library lies.
  QString library;
};

// Whether the web engine would refuse to start in this process: started by the superuser with
// its sandbox on, it ends the whole process instead of failing. The sandbox is off only when
// QTWEBENGINE_DISABLE_SANDBOX is set or QTWEBENGINE_CHROMIUM_FLAGS (given here) carry
// --no-sandbox.
bool webEngineRefusesToStart(bool superuser, bool sandboxDisabled, const QByteArray& chromiumFlags);

// The real payment view. The web engine lives in a plug-in library that is loaded the first time
// the returned factory makes a view, never before, and stays loaded for the process's life. The
// factory throws std::runtime_error naming the cause when the plug-in cannot be loaded, or when the
// web engine would refuse to start here (it is then never loaded).
PaymentWebViewFactory pluginPaymentWebViewFactory(PaymentWebViewOptions options = {});

// What the plug-in exports: one C function that makes a view (owned by the caller). The name
// carries the interface's revision, so a stale plug-in beside a newer app is refused.
inline constexpr const char* kPaymentViewEntryPoint = "halvyn_payment_view_create_r1";
using PaymentViewEntryPoint = PaymentWebView* (*)(const PaymentWebViewOptions* options);

}  // namespace halvyn
