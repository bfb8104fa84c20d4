// The installed plug-ins of the client description (ClientDescription.cpp): the products of
// the plug-in packages in a folder, with their versions.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Helpers/MsiPackage.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/JSON.h"
#include "LibSystem/ClientDescription.h"
#include "Platform/Installer/Installer.h"

namespace Quillbeacon {
namespace {

namespace fs = std::filesystem;
using Testing::MsiPackage;
using Testing::TempEnvironment;

// Upgrade codes for two plug-ins; only A is ever registered as installed, and that decides which
// plug-ins are named.
constexpr const char* kUpgradeA = "{11111111-2222-3333-4444-55555555555A}";
constexpr const char* kUpgradeB = "{11111111-2222-3333-4444-55555555555B}";
constexpr const wchar_t* kProductA = L"{AAAAAAAA-0000-0000-0000-000000000001}";

class InstallerPluginsTest : public testing::Test {
 protected:
  fs::path Folder() const { return environment_.home() / "installers"; }

  static MsiPackage Plugin(const std::string& name, const std::string& upgrade_code) {
    MsiPackage package;
    package.Property("PLUGIN_NAME", name).Property("UpgradeCode", upgrade_code);
    return package;
  }

  TempEnvironment environment_;
};

TEST_F(InstallerPluginsTest, ProductInfoOfInstalledProductsOnly) {
  // Registers kProductA under upgrade code A with a VersionString; 0 means the registration
  // succeeded.
  ASSERT_EQ(Platform::RegisterInstalledProduct(kProductA, L"{11111111-2222-3333-4444-55555555555A}",
                                               {{L"VersionString", L"2.0.10"}}),
            0u);
  std::wstring value = L"untouched";
  EXPECT_EQ(System::QueryProductInfo(kProductA, L"VersionString", value), 0u);
  EXPECT_EQ(value, L"2.0.10");
  value = L"untouched";
  // An unregistered product code gives ERROR_UNKNOWN_PRODUCT and leaves the output value as it
  // was.
  EXPECT_EQ(
      System::QueryProductInfo(L"{AAAAAAAA-0000-0000-0000-000000000009}", L"VersionString", value),
      Platform::ERROR_UNKNOWN_PRODUCT);
  EXPECT_EQ(value, L"untouched");
}

TEST_F(InstallerPluginsTest, NoFolderGivesNoPlugins) {
  EXPECT_TRUE(System::GetInstallerPlugins(Folder()).Empty());
  // A file at the folder's path counts the same as no folder.
  Testing::WriteFile(Folder(), "a file where the folder should be");
  EXPECT_TRUE(System::GetInstallerPlugins(Folder()).Empty());
}

// Only installed plug-ins are named; whatever else lies in the folder is passed over and the
// walk goes on.
TEST_F(InstallerPluginsTest, InstalledPluginsOfTheFolderWithTheirVersions) {
  fs::create_directories(Folder() / "sub");
  Plugin("viewer", kUpgradeA).Build(Folder() / "a.msi");
  Plugin("browser", kUpgradeB).Build(Folder() / "b.msi");
  // c.msi has no PLUGIN_NAME, notes.txt is no package, and cut.msi keeps only the first third of a
  // valid package; none of them may stop the walk.
  MsiPackage().Property("Other", "x").Build(Folder() / "c.msi");
  Testing::WriteFile(Folder() / "notes.txt", "not a package");
  std::string whole = Testing::ReadFile(Folder() / "a.msi");
  Testing::WriteFile(Folder() / "cut.msi", whole.substr(0, whole.size() / 3));
  // sub/d.msi shares upgrade code A, yet it is absent from the answer below, so the walk does not
  // enter sub-folders.
  Plugin("sub", kUpgradeA).Build(Folder() / "sub" / "d.msi");

  // Before any registration, packages alone name no plug-in.
  EXPECT_TRUE(System::GetInstallerPlugins(Folder()).Empty());

  ASSERT_EQ(Platform::RegisterInstalledProduct(kProductA, L"{11111111-2222-3333-4444-55555555555A}",
                                               {{L"VersionString", L"1.2.3"}}),
            0u);
  // Only viewer, whose upgrade code A is registered, is named, and it carries the VersionString
  // registered for it.
  EXPECT_EQ(json::ToString(System::GetInstallerPlugins(Folder())), L"{\"viewer\":\"1.2.3\"}");

  std::wstring name, version;
  // GetInstallerPlugin reads the name even for a plug-in that is not installed, and gives it an
  // empty version.
  System::GetInstallerPlugin(Folder() / "b.msi", name, version);
  EXPECT_EQ(name, L"browser");
  EXPECT_EQ(version, L"");
  // name is cleared first, so an empty result shows that nothing was written for a non-package.
  name.clear();
  System::GetInstallerPlugin(Folder() / "notes.txt", name, version);
  EXPECT_EQ(name, L"");
}

}  // namespace
}  // namespace Quillbeacon
