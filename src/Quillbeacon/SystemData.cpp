#include "Quillbeacon/SystemData.h"

#include "LibSystem/System.h"

namespace Quillbeacon {

SystemData::SystemData() : plugin_install_(std::make_shared<PluginInstall>()) {
  System::SetPluginProvider([] { return System::GetInstallerPlugins(PluginPackagesFolder()); });
}

SystemData::~SystemData() {
  System::SetPluginProvider(nullptr);
}

}  // namespace Quillbeacon
