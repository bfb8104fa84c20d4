/*
 * Owns the shared plug-in installation and, while it exists, supplies the machine description with
 * the installer plug-ins of the environment's packages folder.
 */
#include "Quillbeacon/SystemData.h"

#include "LibSystem/ClientDescription.h"

namespace Quillbeacon {

SystemData::SystemData(const Environment& environment)
    : plugin_install_(std::make_shared<PluginInstall>(environment)) {
  System::SetPluginProvider([environment] {
    return System::GetInstallerPlugins(PluginPackagesFolder(environment.configuration()));
  });
}

SystemData::~SystemData() {
  System::SetPluginProvider(nullptr);
}

}  // namespace Quillbeacon
