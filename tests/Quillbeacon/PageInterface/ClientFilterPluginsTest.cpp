// The plug-in routes with a package in the data folder and the installer in the program folder.
#include <gtest/gtest.h>

#include "Helpers/MsiPackage.h"
#include "LibWin32/RegistryKey.h"
#include "Quillbeacon/PageInterface/ClientFilterFixture.h"
#include "Quillbeacon/PluginInstall.h"

namespace Quillbeacon::ClientFilterTesting {
namespace {

// The plug-in routes work without a signed-in user, so the whole install and removal runs after
// Start(false), with one package built in the data folder beforehand.
TEST_F(ClientFilterTest, PluginsAreInstalledAndRemovedThroughTheRoutes) {
  // The linked installer sits in the program folder under the name msiexec, which is where the
  // routes start it from; without it no POST or DELETE could install anything.
  std::filesystem::create_symlink(MSIEXEC, program_ / "msiexec");
  const std::filesystem::path packages = PluginPackagesFolder(program_environment_.configuration());
  std::filesystem::create_directories(packages);
  // The package is built before Start so that the first toast request already finds one new
  // plug-in.
  Testing::MsiPackage()
      .Property("PLUGIN_NAME", "viewer")
      .Property("ProductName", "Quillbeacon viewer")
      .Property("ProductVersion", "1.2.0")
      .Property("ProductCode", "{AAAAAAAA-0000-0000-0000-000000000001}")
      .Property("UpgradeCode", "{11111111-2222-3333-4444-555555555555}")
      .HostAlwaysPresent()
      .InstallsFiles("Quillbeacon viewer", {{"plugin.so", "1.2.0"}})
      .Build(packages / "viewer.msi");
  Start(false);

  // The order matters: the first toast is true because the package is new, skip marks it as shown
  // so the next toast is false, and the second DELETE errors because nothing is installed any
  // more.
  Check({
      {"GET", "/plugins/toast", "", "200 application/json", "{\"toast\":true}"},
      {"GET", "/plugins/skip", "", "200 ", ""},
      {"GET", "/plugins/toast", "", "200 application/json", "{\"toast\":false}"},
      {"POST", "/plugins/viewer", "", "200 application/json",
       "{\"install_state\":\"success\",\"installed_code\":"
       "\"{AAAAAAAA-0000-0000-0000-000000000001}\",\"installed\":16908288}"},
      {"POST", "/plugins/restart/viewer", "", "200 application/json",
       "{\"install_state\":\"success\"}"},
      {"DELETE", "/plugins/viewer", "", "200 application/json",
       "{\"install_state\":\"success\",\"installed\":0}"},
      {"DELETE", "/plugins/viewer", "", "200 application/json", "{\"install_state\":\"error\"}"},
  });
  // The removal takes away the files that the package installed under the home folder.
  EXPECT_FALSE(std::filesystem::exists(environment_.home() / ".local/share/Quillbeacon viewer"));

  // The list marks the versions as shown.
  RegistryKey key;
  // Deleting the "client" value makes the listed plug-in count as new again, and GET /plugins then
  // marks it as shown, so the toast turns from true to false around it.
  key.CreateKey(Platform::HKEY_CURRENT_USER, L"Software\\Quillbeacon\\Plugins\\viewer",
                Platform::KEY_ALL_ACCESS);
  key.DeleteValue(L"client");
  EXPECT_EQ(Fetch("GET", "/plugins/toast").body, "{\"toast\":true}");
  EXPECT_NE(Fetch("GET", "/plugins").body.find("\"name\":\"viewer\""), std::string::npos);
  EXPECT_EQ(Fetch("GET", "/plugins/toast").body, "{\"toast\":false}");
}

}  // namespace
}  // namespace Quillbeacon::ClientFilterTesting
