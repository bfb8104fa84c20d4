#pragma once
// What the application keeps about the machine rather than the user: the plug-in packages.
// While it exists, the machine description lists the installed plug-ins of those packages.

#include <memory>

#include "Quillbeacon/PluginInstall.h"

namespace Quillbeacon {

class SystemData {
 public:
  SystemData();
  ~SystemData();
  SystemData(const SystemData&) = delete;
  SystemData& operator=(const SystemData&) = delete;

  PluginInstall& plugin_install() { return *plugin_install_; }

 private:
  std::unique_ptr<PluginInstall> plugin_install_;
};

}  // namespace Quillbeacon
