/*
 * Supplies the Linux layers: a native release waiter and config writer, start on boot through an
 * XDG autostart entry, and an administrator check on the effective user.
 */
#include "base/platform/file_system.h"
#include "services/runtime/runtime_assembly.h"

namespace halvyn {

RuntimePlatformLayers createRuntimePlatformLayers(const RuntimeAssemblyInputs& inputs) {
  RuntimePlatformLayers layers;
  // The outbound interface resolver receives this flag.
  layers.windows = false;
  layers.releaseWaiter =
      std::make_shared<NativeRuntimeReleaseWaiter>(inputs.timers, createNativeRuntimeSystemView());
  layers.configWriter = createNativeRuntimeConfigWriter(inputs.bulkWork);
  layers.startOnBoot = std::make_shared<XdgAutostartStartOnBoot>(
      std::shared_ptr<FileSystem>(createNativeFileSystem()), xdgAutostartFolder(inputs.environment),
      inputs.executablePath);
  layers.administrator = std::make_shared<EffectiveUserAdministratorCheck>();
  return layers;
}

}  // namespace halvyn
