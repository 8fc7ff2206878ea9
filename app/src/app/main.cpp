// The app library's entry point: the runner loads this library from its data folder and calls
// halvyn_app_start with the arguments and its host.
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

#include "app/dev_switch_gate.h"
#include "app/running_app.h"
#include "app_host.h"

#if defined(_WIN32)
#define HALVYN_APP_EXPORT __declspec(dllexport)
#else
#define HALVYN_APP_EXPORT __attribute__((visibility("default")))
#endif

extern "C" HALVYN_APP_EXPORT halvyn::AppInstance* halvyn_app_start(int argc,
                                                                   const char* const* argv,
                                                                   halvyn::AppHost* host) {
  // C linkage carries no parameter types, so a signature that drifts from HalvynAppEntryPoint has
  // to fail the build here.
  static_assert(std::is_same_v<decltype(&halvyn_app_start), HalvynAppEntryPoint>);
  if (!host || !host->viewParent()) return nullptr;
  std::vector<std::string> arguments;
  // A null entry becomes an empty string, because a std::string cannot be built from null.
  for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i] ? argv[i] : "");
  // Built first, since the developer switches then overwrite its defaults, such as the data
  // folder.
  auto environment = halvyn::RunningApp::nativeEnvironment(arguments);
  const auto errors = halvyn::takeDevBackendSwitches(arguments, environment);
  // Ends the start before the constructor runs, which would create the data folder and the
  // window's frame.
  if (!errors.empty()) {
    for (const auto& line : errors) std::fprintf(stderr, "app: %s\n", line.c_str());
    return nullptr;
  }
  return new halvyn::RunningApp(std::move(arguments), host, std::move(environment));
}
