// The plug-in's one exported function (see pages/package/payment_web_view_loader.h).

#include <QtGlobal>

#include "pages/package/payment_web_view_loader.h"
#include "web_engine_payment_view.h"

// Null `options` mean no extra roots. An exception must not cross the C interface, so it becomes a
// null result, which the caller has to check.
extern "C" Q_DECL_EXPORT halvyn::PaymentWebView* halvyn_payment_view_create_r1(
    const halvyn::PaymentWebViewOptions* options) {
  try {
    return new halvyn::WebEnginePaymentView(options ? options->extraRoots
                                                    : QList<QSslCertificate>{});
  } catch (...) {
    return nullptr;
  }
}
