#pragma once
// What the application keeps about the machine rather than the user: the plug-in packages.
// While it exists, the machine description lists the installed plug-ins of those packages.

#include <memory>

#include "Quillbeacon/Environment/Environment.h"
#include "Quillbeacon/PluginInstall.h"

namespace Quillbeacon {

class SystemData {
 public:
  explicit SystemData(const Environment& environment);
  ~SystemData();
  SystemData(const SystemData&) = delete;
  SystemData& operator=(const SystemData&) = delete;

  // Shared: a page's request on another thread keeps it while it reads the packages.
  const std::shared_ptr<PluginInstall>& plugin_install() const { return plugin_install_; }

 private:
  const std::shared_ptr<PluginInstall> plugin_install_;
};

}  // namespace Quillbeacon
