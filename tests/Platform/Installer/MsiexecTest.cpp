// The installer's command-line program, run as a program on packages made here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "LibCommon/Unicode.h"
#include "LibSystem/InstallerPackage.h"
#include "Platform/Base/ProcessFacts.h"
#include "Platform/Installer/Installer.h"
#include "Platform/Posix/Spawn.h"
#include "Platform/Registry/Registry.h"
#include "support/MsiPackage.h"
#include "support/TempFolder.h"

namespace Quillbeacon::Platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Testing::MsiPackage;
using Testing::ReadFile;
using Testing::TempEnvironment;

constexpr const char* kUpgrade = "{11111111-2222-3333-4444-555555555555}";
constexpr const char* kFirst = "{AAAAAAAA-0000-0000-0000-000000000001}";
constexpr const char* kSecond = "{BBBBBBBB-0000-0000-0000-000000000002}";

class MsiexecTest : public ::testing::Test {
 protected:
  // Installs land in the temporary home's .local/share folder, where the checks below look for
  // them.
  fs::path Data() const { return environment_.home() / ".local" / "share"; }

  // The program's exit code read back as msiexec's.
  UINT Msiexec(const std::vector<std::string>& arguments) {
    SpawnOptions options;
    // The msiexec program is looked for in the folder of the running test program.
    options.program = (fs::path(GetProcessImagePath()).parent_path() / "msiexec").string();
    options.arguments = arguments;
    const pid_t pid = Spawn(options);
    // A failed spawn is recorded as a test failure, and the wait still runs.
    EXPECT_GT(pid, 0);
    int status = 0;
    EXPECT_EQ(WaitForChild(pid, status), pid);
    // Without a normal exit there is no status to convert, so the all-ones value is returned, and
    // no check here expects it as success.
    if (!WIFEXITED(status))
      return 0xFFFFFFFF;  // ended by a signal
    // MsiexecExitCode turns the 8-bit exit status back into the full installer code that the
    // checks compare.
    return MsiexecExitCode(static_cast<std::uint32_t>(WEXITSTATUS(status)));
  }

  // Every package built here carries kUpgrade, so any two of them form one family. folder names
  // the install folder, and files pairs each file name with its contents.
  fs::path Package(const std::string& name, const std::string& code, const std::string& version,
                   const std::string& folder,
                   const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path path = environment_.home() / name;
    MsiPackage()
        .Property("ProductCode", code)
        .Property("UpgradeCode", kUpgrade)
        .Property("ProductVersion", version)
        .Property("ProductName", "Quillbeacon Viewer Plug-in")
        .InstallsFiles(folder, files)
        .Build(path);
    return path;
  }

  std::wstring Info(const char* code, const wchar_t* property) {
    wchar_t buffer[1024];
    DWORD size = 1024;
    const UINT result = MsiGetProductInfoW(FromUtf8Lenient(code).c_str(), property, buffer, &size);
    // Results are compared as text, so a failure shows as error and its code, for example error
    // 1605 for an unknown product.
    return result == ERROR_SUCCESS ? std::wstring(buffer, size)
                                   : L"error " + std::to_wstring(result);
  }

  bool UserListHas(const char* code) {
    HKEY key{};
    // The per-user products key names each product by its packed code, not by the braced form.
    const std::wstring path =
        std::wstring(kUserProductsKey) + L"\\" + PackProductCode(FromUtf8Lenient(code));
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
      return false;
    RegCloseKey(key);
    return true;
  }

  TempEnvironment environment_;
};

TEST_F(MsiexecTest, InstallsTheFilesAndRegistersTheProduct) {
  // A file name with bytes outside ASCII, checked both when written and when read back.
  const std::string name =
      "Zdj\xc4\x99"
      "cia \xe5\x86\x99\xe7\x9c\x9f.txt";
  const fs::path package = Package("viewer.msi", kFirst, "1.2.0", "Quillbeacon Viewer",
                                   {{"plugin.so", "binary"}, {name, "accented"}});
  const fs::path log = environment_.home() / "install.log";
  // The verbose log is printed if the install fails, to show why.
  ASSERT_EQ(Msiexec({"/i", package.string(), "/qn", "/l*v", log.string()}), ERROR_SUCCESS)
      << ReadFile(log);

  const fs::path install = Data() / "Quillbeacon Viewer";
  EXPECT_EQ(ReadFile(install / "plugin.so"), "binary");
  EXPECT_EQ(ReadFile(install / name), "accented");
  EXPECT_EQ(Info(kFirst, L"VersionString"), L"1.2.0");
  // InstallLocation must be exactly the folder the files went to, compared as a wide path.
  EXPECT_EQ(Info(kFirst, L"InstallLocation"), FromPath(install));
  EXPECT_EQ(Info(kFirst, L"ProductName"), L"Quillbeacon Viewer Plug-in");
  wchar_t code[39];
  ASSERT_EQ(MsiEnumRelatedProductsW(FromUtf8Lenient(kUpgrade).c_str(), 0, 0, code), ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(code), FromUtf8Lenient(kFirst));
  EXPECT_TRUE(UserListHas(kFirst));
  EXPECT_THAT(ReadFile(log), HasSubstr("Installed the product"));
}

TEST_F(MsiexecTest, ANewerVersionReplacesTheOlderOne) {
  // The two packages share a family but differ in product code and version, so installing the
  // second must remove the first.
  ASSERT_EQ(Msiexec({"/i",
                     Package("old.msi", kFirst, "1.2.0", "Viewer",
                             {{"old.so", "1"}, {"common.so", "old"}})
                         .string(),
                     "/qn"}),
            ERROR_SUCCESS);
  ASSERT_EQ(
      Msiexec({"/i",
               Package("new.msi", kSecond, "1.3.0", "Viewer", {{"common.so", "new"}}).string(),
               "/qr"}),
      ERROR_SUCCESS);

  EXPECT_EQ(ReadFile(Data() / "Viewer" / "common.so"), "new");
  // old.so was only in the old package, so its absence shows that the old copy was removed and not
  // just written over.
  EXPECT_FALSE(fs::exists(Data() / "Viewer" / "old.so"));
  // The older product's records are gone and its lookup reports 1605.
  EXPECT_EQ(Info(kFirst, L"VersionString"), L"error 1605");
  EXPECT_FALSE(UserListHas(kFirst));
  EXPECT_EQ(Info(kSecond, L"VersionString"), L"1.3.0");
  // The same version again is a reinstall over itself.
  EXPECT_EQ(Msiexec({"/i", (environment_.home() / "new.msi").string(), "/qn"}), ERROR_SUCCESS);
  EXPECT_EQ(ReadFile(Data() / "Viewer" / "common.so"), "new");
}

TEST_F(MsiexecTest, RemovalTakesTheFilesAndTheRecordsAway) {
  const fs::path package = Package("viewer.msi", kFirst, "1.2.0", "Viewer", {{"a.so", "a"}});
  ASSERT_EQ(Msiexec({"/i", package.string(), "/qn"}), ERROR_SUCCESS);
  // A sibling folder under the data folder that the removal must leave in place.
  fs::create_directories(Data() / "Elsewhere");

  // /x takes the product code, and the /qr display level is accepted too.
  EXPECT_EQ(Msiexec({"/x", kFirst, "/qr"}), ERROR_SUCCESS);
  EXPECT_FALSE(fs::exists(Data() / "Viewer"));
  EXPECT_TRUE(fs::exists(Data() / "Elsewhere"));
  EXPECT_EQ(Info(kFirst, L"VersionString"), L"error 1605");
  EXPECT_FALSE(UserListHas(kFirst));
  // A second removal of the same code finds no product to remove.
  EXPECT_EQ(Msiexec({"/x", kFirst, "/qn"}), ERROR_UNKNOWN_PRODUCT);

  // By its package too.
  ASSERT_EQ(Msiexec({"/i", package.string(), "/qn"}), ERROR_SUCCESS);
  // /x also takes the package path and removes the product that the package installed.
  EXPECT_EQ(Msiexec({"/x", package.string(), "/qn"}), ERROR_SUCCESS);
  EXPECT_FALSE(fs::exists(Data() / "Viewer"));
}

TEST_F(MsiexecTest, WhatCannotBeReadIsRefused) {
  const fs::path text = environment_.home() / "text.msi";
  Testing::WriteFile(text, "not a package");
  // An unreadable package and a missing one give the same code.
  EXPECT_EQ(Msiexec({"/i", text.string(), "/qn"}), ERROR_INSTALL_PACKAGE_OPEN_FAILED);
  EXPECT_EQ(Msiexec({"/i", (environment_.home() / "missing.msi").string(), "/qn"}),
            ERROR_INSTALL_PACKAGE_OPEN_FAILED);
  // A package that crashes the reading library ends only the installer.
  EXPECT_NE(Msiexec({"/i", Testing::DamagedPackage().string(), "/qn"}), ERROR_SUCCESS);

  const fs::path no_code = environment_.home() / "no-code.msi";
  // A package without a ProductCode opens but is refused as invalid.
  MsiPackage()
      .Property("ProductVersion", "1.0.0")
      .InstallsFiles("Viewer", {{"a", "a"}})
      .Build(no_code);
  EXPECT_EQ(Msiexec({"/i", no_code.string(), "/qn"}), ERROR_INSTALL_PACKAGE_INVALID);

  // /i without a path, /i together with /x, and an unknown switch are each refused as a
  // command-line error.
  EXPECT_EQ(Msiexec({"/i"}), ERROR_INVALID_COMMAND_LINE);
  EXPECT_EQ(Msiexec({"/i", text.string(), "/x", kFirst}), ERROR_INVALID_COMMAND_LINE);
  EXPECT_EQ(Msiexec({"/i", text.string(), "/z"}), ERROR_INVALID_COMMAND_LINE);
  // None of the refused runs created anything under the data folder.
  EXPECT_TRUE(fs::is_empty(Data()));
}

TEST_F(MsiexecTest, APackageThatCannotSayWhatItInstallsLeavesTheInstalledCopyAlone) {
  ASSERT_EQ(
      Msiexec({"/i", Package("old.msi", kFirst, "1.2.0", "Viewer", {{"viewer.so", "old"}}).string(),
               "/qn"}),
      ERROR_SUCCESS);
  // Each pass drops one of the three tables, so a package can be missing any one of them.
  for (const char* table : {"File", "Component", "Directory"}) {
    const fs::path broken = environment_.home() / (std::string("no-") + table + ".msi");
    MsiPackage()
        .Property("ProductCode", kSecond)
        .Property("UpgradeCode", kUpgrade)
        .Property("ProductVersion", "1.3.0")
        .InstallsFiles("Viewer", {{"viewer.so", "new"}})
        .Sql(std::string("DROP TABLE `") + table + "`")
        .Build(broken);
    // A package missing any of these tables is refused with no change: the old file, the old
    // record and no record for the new product.
    EXPECT_EQ(Msiexec({"/i", broken.string(), "/qn"}), ERROR_INSTALL_PACKAGE_INVALID) << table;
    EXPECT_EQ(ReadFile(Data() / "Viewer" / "viewer.so"), "old") << table;
    EXPECT_EQ(Info(kFirst, L"VersionString"), L"1.2.0") << table;
    EXPECT_EQ(Info(kSecond, L"VersionString"), L"error 1605") << table;
  }
}

TEST_F(MsiexecTest, NamesThatLeaveTheInstallFolderRefuseThePackage) {
  struct Case {
    std::string folder;
    std::string file;
  };
  // Each case brings in a .. step, through the file name or the folder: a plain step, a nested
  // step, a short|long name pair, a name with bytes outside ASCII, a backslash, or a folder that
  // is .., . or ends in ...
  const Case cases[] = {
      {"Viewer", "../outside.txt"},
      {"Viewer", "sub/../../outside.txt"},
      {"Viewer", "SHORT~1|../outside.txt"},
      {"Viewer", ".."},
      {"Viewer",
       "Zdj\xc4\x99"
       "cia/../../outside.txt"},
      {"Viewer", "..\\outside.txt"},
      {"..", "outside.txt"},
      {".", "outside.txt"},
      {"Vi/../..", "outside.txt"},
      {"\xe5\x86\x99/../..", "outside.txt"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.folder + " " + test.file);
    // Every case reuses evil.msi and kFirst, so each run depends on the refusal before it having
    // left nothing behind.
    const fs::path package = Package("evil.msi", kFirst, "1.0.0", test.folder, {{test.file, "x"}});
    EXPECT_EQ(Msiexec({"/i", package.string(), "/qn"}), ERROR_INSTALL_PACKAGE_INVALID);
    // outside.txt could land in the home, in the data folder or in the data folder's parent, and
    // each place is checked.
    EXPECT_FALSE(fs::exists(environment_.home() / "outside.txt"));
    EXPECT_FALSE(fs::exists(Data() / "outside.txt"));
    EXPECT_FALSE(fs::exists(Data().parent_path() / "outside.txt"));
    // A refused package leaves the data folder empty and the product unregistered.
    EXPECT_TRUE(fs::is_empty(Data()));
    EXPECT_EQ(Info(kFirst, L"VersionString"), L"error 1605");
  }
}

TEST_F(MsiexecTest, ALinkInTheInstallFolderIsNotFollowed) {
  Testing::TempFolder outside;
  fs::create_directories(Data());
  // Before the install, Viewer is a link to a folder outside the data directory.
  fs::create_directory_symlink(outside.path(), Data() / "Viewer");
  const fs::path package = Package("viewer.msi", kFirst, "1.0.0", "Viewer", {{"a.so", "a"}});
  ASSERT_EQ(Msiexec({"/i", package.string(), "/qn"}), ERROR_SUCCESS);
  // The link was replaced, never written through.
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_FALSE(fs::is_symlink(Data() / "Viewer"));
  EXPECT_EQ(ReadFile(Data() / "Viewer" / "a.so"), "a");
}

TEST_F(MsiexecTest, CustomActionsAndServicesAreSkippedAndLogged) {
  const fs::path package = environment_.home() / "actions.msi";
  MsiPackage()
      .Property("ProductCode", kFirst)
      .Property("UpgradeCode", kUpgrade)
      .Property("ProductVersion", "1.0.0")
      .InstallsFiles("Viewer", {{"a.so", "a"}})
      .Table("CustomAction",
             "Action\tType\tSource\tTarget\ns72\ti2\tS72\tS255\nCustomAction\tAction\n"
             "RunMe\t34\tINSTALLDIR\trm -rf /\n")
      .Build(package);
  const fs::path log = environment_.home() / "install.log";
  // The package carries one CustomAction row, and the install must still succeed and log that
  // custom actions are not run.
  ASSERT_EQ(Msiexec({"/i", package.string(), "/qn", "/l", log.string()}), ERROR_SUCCESS);
  EXPECT_THAT(ReadFile(log), HasSubstr("Custom actions are not run by this installer"));
  // The package's ordinary file is installed even though its custom action was not run.
  EXPECT_EQ(ReadFile(Data() / "Viewer" / "a.so"), "a");
}

TEST(PackedProductCodeTest, GroupsAreReversedAndBytesSwapped) {
  // Traced: 12345678 reverses to 87654321, 9ABC to CBA9 and DEF0 to 0FED. In 1234 and 56789ABCDEF0
  // the two digits of each byte swap, giving 2143 and 6587A9CBED0F.
  EXPECT_EQ(PackProductCode(L"{12345678-9ABC-DEF0-1234-56789ABCDEF0}"),
            L"87654321CBA90FED21436587A9CBED0F");
  // A code without braces does not pack, and an empty result comes back.
  EXPECT_EQ(PackProductCode(L"12345678-9ABC-DEF0-1234-56789ABCDEF0"), L"");
}

}  // namespace
}  // namespace Quillbeacon::Platform
