#pragma once

class QWidget;

namespace halvyn {

class Messenger;

// What the runner hands the app library when it starts it. Every call happens on the UI thread.
class AppHost {
 public:
  virtual ~AppHost() = default;

  // The app's end of the channels to the runner.
  virtual Messenger& messenger() = 0;
  // The widget the app draws into. It has a layout: the app adds its view to it, which then fills
  // the window and follows its size.
  virtual QWidget* viewParent() = 0;
  // The app has built its view: the runner shows its window, which paints the first frame.
  // Calls after the first change nothing.
  virtual void firstFrameReady() = 0;
};

// The running app. The runner deletes it before its window and the messenger go away; the app
// then stops its work and removes its channel handlers.
class AppInstance {
 public:
  virtual ~AppInstance() = default;
};

}  // namespace halvyn

extern "C" {
// The app library's one entry point, exported under kAppEntryPointName. It receives every
// argument after the program path and the host, and answers the running app, or null when it
// cannot start.
typedef halvyn::AppInstance* (*HalvynAppEntryPoint)(int argc, const char* const* argv,
                                                    halvyn::AppHost* host);
}

namespace halvyn {
inline constexpr char kAppEntryPointName[] = "halvyn_app_start";
}  // namespace halvyn
