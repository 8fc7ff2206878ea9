// The app library's entry point: the runner loads this library from its data folder and calls
// halvyn_app_start with the arguments and its host.
#include <QLabel>
#include <QLayout>
#include <QPalette>
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>
#include <type_traits>

#include "app_host.h"

#if defined(_WIN32)
#define HALVYN_APP_EXPORT __declspec(dllexport)
#else
#define HALVYN_APP_EXPORT __attribute__((visibility("default")))
#endif

namespace {

// Shown until the shell's screens take the window over.
QWidget* makePlaceholderView(QWidget* parent) {
  auto* view = new QWidget(parent);
  view->setObjectName("appPlaceholder");
  view->setAutoFillBackground(true);
  QPalette palette = view->palette();
  palette.setColor(QPalette::Window, QColor(0xFF0F172A));
  palette.setColor(QPalette::WindowText, QColor(0xFFF8FAFC));
  view->setPalette(palette);
  auto* layout = new QVBoxLayout(view);
  auto* title = new QLabel("HALVYN", view);
  QFont font = title->font();
  font.setPointSize(28);
  font.setBold(true);
  title->setFont(font);
  title->setAlignment(Qt::AlignCenter);
  layout->addWidget(title);
  return view;
}

class RunningApp : public halvyn::AppInstance {
 public:
  explicit RunningApp(halvyn::AppHost* host) {
    QWidget* parent = host->viewParent();
    _view = makePlaceholderView(parent);
    if (QLayout* layout = parent->layout()) layout->addWidget(_view);
    _view->show();
    host->firstFrameReady();
  }

  ~RunningApp() override { delete _view.data(); }

 private:
  QPointer<QWidget> _view;
};

}  // namespace

extern "C" HALVYN_APP_EXPORT halvyn::AppInstance* halvyn_app_start(int argc,
                                                                   const char* const* argv,
                                                                   halvyn::AppHost* host) {
  static_assert(std::is_same_v<decltype(&halvyn_app_start), HalvynAppEntryPoint>);
  if (!host || !host->viewParent()) return nullptr;
  return new RunningApp(host);
}
