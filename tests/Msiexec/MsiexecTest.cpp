// The installer's command-line program, run as a program on packages made here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Helpers/BoundedWait.h"
#include "Helpers/MsiPackage.h"
#include "Helpers/SmallDisk.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/Unicode.h"
#include "LibSystem/InstallerPackage.h"
#include "Platform/Base/ProcessFacts.h"
#include "Platform/Installer/Installer.h"
#include "Platform/Kernel/Kernel.h"
#include "Platform/Posix/Spawn.h"
#include "Platform/Registry/Registry.h"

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
  fs::path Data() const { return environment_.home() / ".local" / "share"; }

  // The program's exit code read back as msiexec's.
  UINT Msiexec(const std::vector<std::string>& arguments) {
    SpawnOptions options;
    options.program = (fs::path(GetProcessImagePath()).parent_path() / "msiexec").string();
    options.arguments = arguments;
    const pid_t pid = Spawn(options);
    EXPECT_GT(pid, 0);
    int status = 0;
    EXPECT_EQ(WaitForChild(pid, status), pid);
    if (!WIFEXITED(status))
      return 0xFFFFFFFF;  // ended by a signal
    return MsiexecExitCode(static_cast<std::uint32_t>(WEXITSTATUS(status)));
  }

  // A package of the family kUpgrade. With `replaces_older` its Upgrade table removes the
  // family's older versions, as a package made for major upgrades does. With `parent` the
  // install folder is `folder` inside the folder `parent` of the user's data.
  fs::path Package(const std::string& name, const std::string& code, const std::string& version,
                   const std::string& folder,
                   const std::vector<std::pair<std::string, std::string>>& files,
                   bool replaces_older = false, const std::string& parent = "") {
    const fs::path path = environment_.home() / name;
    MsiPackage package = Product(code, version);
    if (replaces_older)
      package.Upgrade(kUpgrade, "", version, 0);
    package.InstallsFiles(folder, files);
    if (!parent.empty())
      package.InstallsBelow(parent);
    package.Build(path);
    return path;
  }

  static MsiPackage Product(const std::string& code, const std::string& version,
                            const std::string& upgrade = kUpgrade) {
    MsiPackage package;
    package.Property("ProductCode", code)
        .Property("UpgradeCode", upgrade)
        .Property("ProductVersion", version)
        .Property("ProductName", "Quillbeacon Viewer Plug-in");
    return package;
  }

  UINT Install(const fs::path& package) { return Msiexec({"/i", package.string(), "/qn"}); }

  // The workspaces runs left in the data folder.
  std::vector<std::string> Workspaces() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Data())) {
      if (entry.path().filename().string().rfind(".msiexec-", 0) == 0)
        names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // Every entry below `folder`, with the contents of each file ("/" for a folder).
  static std::map<std::string, std::string> Tree(const fs::path& folder) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      const std::string name = entry.path().lexically_relative(folder).string();
      entries[name] = entry.is_symlink()     ? "-> " + fs::read_symlink(entry.path()).string()
                      : entry.is_directory() ? "/"
                                             : ReadFile(entry.path());
    }
    return entries;
  }

  std::wstring Info(const char* code, const wchar_t* property) {
    wchar_t buffer[1024];
    DWORD size = 1024;
    const UINT result = MsiGetProductInfoW(FromUtf8Lenient(code).c_str(), property, buffer, &size);
    return result == ERROR_SUCCESS ? std::wstring(buffer, size)
                                   : L"error " + std::to_wstring(result);
  }

  bool UserListHas(const char* code) {
    HKEY key{};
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
  const std::string name =
      "Zdj\xc4\x99"
      "cia \xe5\x86\x99\xe7\x9c\x9f.txt";
  const fs::path package = Package("viewer.msi", kFirst, "1.2.0", "Quillbeacon Viewer",
                                   {{"plugin.so", "binary"}, {name, "accented"}});
  const fs::path log = environment_.home() / "install.log";
  ASSERT_EQ(Msiexec({"/i", package.string(), "/qn", "/l*v", log.string()}), ERROR_SUCCESS)
      << ReadFile(log);

  const fs::path install = Data() / "Quillbeacon Viewer";
  EXPECT_EQ(ReadFile(install / "plugin.so"), "binary");
  EXPECT_EQ(ReadFile(install / name), "accented");
  EXPECT_EQ(Info(kFirst, L"VersionString"), L"1.2.0");
  EXPECT_EQ(Info(kFirst, L"InstallLocation"), FromPath(install));
  EXPECT_EQ(Info(kFirst, L"ProductName"), L"Quillbeacon Viewer Plug-in");
  wchar_t code[39];
  ASSERT_EQ(MsiEnumRelatedProductsW(FromUtf8Lenient(kUpgrade).c_str(), 0, 0, code), ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(code), FromUtf8Lenient(kFirst));
  EXPECT_TRUE(UserListHas(kFirst));
  EXPECT_THAT(ReadFile(log), HasSubstr("Installed the product"));
}

TEST_F(MsiexecTest, ANewerVersionReplacesTheOlderOne) {
  ASSERT_EQ(Msiexec({"/i",
                     Package("old.msi", kFirst, "1.2.0", "Viewer",
                             {{"old.so", "1"}, {"common.so", "old"}})
                         .string(),
                     "/qn"}),
            ERROR_SUCCESS);
  ASSERT_EQ(
      Msiexec(
          {"/i",
           Package("new.msi", kSecond, "1.3.0", "Viewer", {{"common.so", "new"}}, true).string(),
           "/qr"}),
      ERROR_SUCCESS);

  EXPECT_EQ(ReadFile(Data() / "Viewer" / "common.so"), "new");
  EXPECT_FALSE(fs::exists(Data() / "Viewer" / "old.so"));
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
  fs::create_directories(Data() / "Elsewhere");

  EXPECT_EQ(Msiexec({"/x", kFirst, "/qr"}), ERROR_SUCCESS);
  EXPECT_FALSE(fs::exists(Data() / "Viewer"));
  EXPECT_TRUE(fs::exists(Data() / "Elsewhere"));
  EXPECT_EQ(Info(kFirst, L"VersionString"), L"error 1605");
  EXPECT_FALSE(UserListHas(kFirst));
  EXPECT_EQ(Msiexec({"/x", kFirst, "/qn"}), ERROR_UNKNOWN_PRODUCT);

  // By its package too.
  ASSERT_EQ(Msiexec({"/i", package.string(), "/qn"}), ERROR_SUCCESS);
  EXPECT_EQ(Msiexec({"/x", package.string(), "/qn"}), ERROR_SUCCESS);
  EXPECT_FALSE(fs::exists(Data() / "Viewer"));
}

TEST_F(MsiexecTest, WhatCannotBeReadIsRefused) {
  const fs::path text = environment_.home() / "text.msi";
  Testing::WriteFile(text, "not a package");
  EXPECT_EQ(Msiexec({"/i", text.string(), "/qn"}), ERROR_INSTALL_PACKAGE_OPEN_FAILED);
  EXPECT_EQ(Msiexec({"/i", (environment_.home() / "missing.msi").string(), "/qn"}),
            ERROR_INSTALL_PACKAGE_OPEN_FAILED);
  // A package that crashes the reading library ends only the installer.
  EXPECT_NE(Msiexec({"/i", Testing::DamagedPackage().string(), "/qn"}), ERROR_SUCCESS);

  const fs::path no_code = environment_.home() / "no-code.msi";
  MsiPackage()
      .Property("ProductVersion", "1.0.0")
      .InstallsFiles("Viewer", {{"a", "a"}})
      .Build(no_code);
  EXPECT_EQ(Msiexec({"/i", no_code.string(), "/qn"}), ERROR_INSTALL_PACKAGE_INVALID);

  EXPECT_EQ(Msiexec({"/i"}), ERROR_INVALID_COMMAND_LINE);
  EXPECT_EQ(Msiexec({"/i", text.string(), "/x", kFirst}), ERROR_INVALID_COMMAND_LINE);
  EXPECT_EQ(Msiexec({"/i", text.string(), "/z"}), ERROR_INVALID_COMMAND_LINE);
  EXPECT_TRUE(fs::is_empty(Data()));
}

TEST_F(MsiexecTest, APackageThatCannotSayWhatItInstallsLeavesTheInstalledCopyAlone) {
  ASSERT_EQ(
      Msiexec({"/i", Package("old.msi", kFirst, "1.2.0", "Viewer", {{"viewer.so", "old"}}).string(),
               "/qn"}),
      ERROR_SUCCESS);
  for (const char* table : {"File", "Component", "Directory"}) {
    const fs::path broken = environment_.home() / (std::string("no-") + table + ".msi");
    MsiPackage()
        .Property("ProductCode", kSecond)
        .Property("UpgradeCode", kUpgrade)
        .Property("ProductVersion", "1.3.0")
        .InstallsFiles("Viewer", {{"viewer.so", "new"}})
        .Sql(std::string("DROP TABLE `") + table + "`")
        .Build(broken);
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
    const fs::path package = Package("evil.msi", kFirst, "1.0.0", test.folder, {{test.file, "x"}});
    EXPECT_EQ(Msiexec({"/i", package.string(), "/qn"}), ERROR_INSTALL_PACKAGE_INVALID);
    EXPECT_FALSE(fs::exists(environment_.home() / "outside.txt"));
    EXPECT_FALSE(fs::exists(Data() / "outside.txt"));
    EXPECT_FALSE(fs::exists(Data().parent_path() / "outside.txt"));
    EXPECT_TRUE(fs::is_empty(Data()));
    EXPECT_EQ(Info(kFirst, L"VersionString"), L"error 1605");
  }
}

TEST_F(MsiexecTest, ALinkInTheInstallFolderIsNotFollowed) {
  Testing::TempFolder outside;
  fs::create_directories(Data());
  fs::create_directory_symlink(outside.path(), Data() / "Viewer");
  const fs::path package = Package("viewer.msi", kFirst, "1.0.0", "Viewer", {{"a.so", "a"}});
  // The link is not the product's to replace, and is never written through.
  EXPECT_EQ(Msiexec({"/i", package.string(), "/qn"}), ERROR_INSTALL_FAILURE);
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_TRUE(fs::is_symlink(Data() / "Viewer"));
  EXPECT_EQ(Info(kFirst, L"VersionString"), L"error 1605");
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
  ASSERT_EQ(Msiexec({"/i", package.string(), "/qn", "/l", log.string()}), ERROR_SUCCESS);
  EXPECT_THAT(ReadFile(log), HasSubstr("Custom actions are not run by this installer"));
  EXPECT_EQ(ReadFile(Data() / "Viewer" / "a.so"), "a");
}

TEST_F(MsiexecTest, FilesTheProductDidNotInstallStay) {
  // A folder of the user's with files of its own, in which a package installs.
  const fs::path shared = Data() / "Shared \xe5\x86\x99";
  fs::create_directories(shared / "notes");
  Testing::WriteFile(shared / "login.keyring", "secret");
  Testing::WriteFile(shared / "notes" /
                         "Zdj\xc4\x99"
                         "cia.txt",
                     "mine");
  const auto before = Tree(shared);
  const std::string folder = "Shared \xe5\x86\x99";

  ASSERT_EQ(
      Install(Package("v1.msi", kFirst, "1.2.0", folder, {{"old.so", "1"}, {"common.so", "old"}})),
      ERROR_SUCCESS);
  EXPECT_EQ(ReadFile(shared / "old.so"), "1");
  EXPECT_EQ(ReadFile(shared / "login.keyring"), "secret");

  // The upgrade takes away what the old version installed and nothing else.
  const fs::path v2 = environment_.home() / "v2.msi";
  Product(kSecond, "1.3.0")
      .Upgrade(kUpgrade, "", "1.3.0", 0)
      .Table("Directory",
             "Directory\tDirectory_Parent\tDefaultDir\ns72\tS72\tl255\nDirectory\tDirectory\n"
             "TARGETDIR\t\tSourceDir\nLocalAppDataFolder\tTARGETDIR\t.\n"
             "INSTALLDIR\tLocalAppDataFolder\t" +
                 folder + "\nLIB\tINSTALLDIR\tlib\n")
      .Table("Component",
             "Component\tComponentId\tDirectory_\tAttributes\tCondition\tKeyPath\n"
             "s72\tS38\ts72\ti2\tS255\tS72\nComponent\tComponent\n"
             "Main\t\tINSTALLDIR\t0\t\t\nLib\t\tLIB\t0\t\t\n")
      .Table("File",
             "File\tComponent_\tFileName\tFileSize\tVersion\tLanguage\tAttributes\tSequence\n"
             "s72\ts72\tl255\ti4\tS72\tS20\tI2\ti2\nFile\tFile\n"
             "F1\tMain\tcommon.so\t3\t\t\t\t1\nF2\tLib\tlib.so\t3\t\t\t\t2\n")
      .Table("Media",
             "DiskId\tLastSequence\tDiskPrompt\tCabinet\tVolumeLabel\tSource\n"
             "i2\ti2\tL64\tS255\tS32\tS72\nMedia\tDiskId\n1\t2\t\t#files.cab\t\t\n")
      .Cabinet("files.cab", {{"F1", "new"}, {"F2", "lib"}})
      .Build(v2);
  ASSERT_EQ(Install(v2), ERROR_SUCCESS);
  EXPECT_FALSE(fs::exists(shared / "old.so"));
  EXPECT_EQ(ReadFile(shared / "common.so"), "new");
  EXPECT_EQ(ReadFile(shared / "lib" / "lib.so"), "lib");
  EXPECT_EQ(ReadFile(shared / "login.keyring"), "secret");

  // A folder the product made stays while the user keeps something in it.
  Testing::WriteFile(shared / "lib" / "settings.ini", "user");
  ASSERT_EQ(Msiexec({"/x", kSecond, "/qn"}), ERROR_SUCCESS);
  auto after = before;
  after["lib"] = "/";
  after["lib/settings.ini"] = "user";
  EXPECT_EQ(Tree(shared), after);
  // Without it, the folder goes with the product; the user's folder stays as it was.
  fs::remove_all(shared / "lib");
  ASSERT_EQ(Install(v2), ERROR_SUCCESS);
  ASSERT_EQ(Msiexec({"/x", kSecond, "/qn"}), ERROR_SUCCESS);
  EXPECT_EQ(Tree(shared), before);
}

TEST_F(MsiexecTest, TheProductsOwnDataFolderIsNoInstallFolder) {
  const fs::path own = Data() / "Quillbeacon";
  fs::create_directories(own / "installers");
  fs::create_directories(own / "users" / "J\xc3\xb3zef");
  Testing::WriteFile(own / "users" / "J\xc3\xb3zef" / "user.db", "db");
  Testing::WriteFile(own / "Quillbeacon.log", "log");
  const auto before = Tree(own);
  struct Case {
    std::string name;
    std::vector<std::string> statements;
  };
  const Case cases[] = {
      {"Quillbeacon", {}},
      {"QUILLB~1|Quillbeacon", {}},
      // Through a folder of its own whose place is "." below one that names it.
      {"Viewer",
       {"INSERT INTO `Directory` (`Directory`, `Directory_Parent`, `DefaultDir`) "
        "VALUES ('OWN', 'LocalAppDataFolder', 'Quillbeacon')",
        "UPDATE `Directory` SET `Directory_Parent` = 'OWN', `DefaultDir` = '.' "
        "WHERE `Directory` = 'INSTALLDIR'"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const fs::path package = environment_.home() / "own.msi";
    MsiPackage built = Product(kFirst, "1.0.0");
    built.InstallsFiles(test.name, {{"readme.txt", "readme"}});
    for (const std::string& statement : test.statements)
      built.Sql(statement);
    built.Build(package);
    EXPECT_EQ(Install(package), ERROR_INSTALL_PACKAGE_INVALID);
    EXPECT_EQ(Tree(own), before);
    EXPECT_EQ(Info(kFirst, L"VersionString"), L"error 1605");
  }
}

TEST_F(MsiexecTest, ALinkOnTheWayLeavesEverythingOutsideUntouched) {
  ASSERT_EQ(
      Install(Package("v1.msi", kFirst, "1.2.0", "Viewer", {{"a.so", "v1"}}, false, "QBPlugins")),
      ERROR_SUCCESS);
  ASSERT_EQ(ReadFile(Data() / "QBPlugins" / "Viewer" / "a.so"), "v1");
  // The folder on the way becomes a link to a folder elsewhere, holding the same names.
  Testing::TempFolder outside;
  fs::create_directories(outside / "Viewer");
  Testing::WriteFile(outside / "Viewer" / "a.so", "outside");
  Testing::WriteFile(outside / "Viewer" / "b.so", "outside");
  fs::remove_all(Data() / "QBPlugins");
  fs::create_directory_symlink(outside.path(), Data() / "QBPlugins");
  const auto before = Tree(outside.path());

  struct Case {
    std::string what;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {"removal", {"/x", kFirst, "/qn"}},
      {"upgrade",
       {"/i",
        Package("v2.msi", kSecond, "1.3.0", "Viewer", {{"b.so", "v2"}}, true, "QBPlugins").string(),
        "/qn"}},
      {"new install",
       {"/i",
        Package("other.msi", "{CCCCCCCC-0000-0000-0000-000000000003}", "1.0.0", "Other",
                {{"c.so", "c"}}, false, "QBPlugins")
            .string(),
        "/qn"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    EXPECT_EQ(Msiexec(test.arguments), ERROR_INSTALL_FAILURE);
    EXPECT_EQ(Tree(outside.path()), before);
    EXPECT_EQ(Info(kFirst, L"VersionString"), L"1.2.0");
    EXPECT_EQ(Info(kSecond, L"VersionString"), L"error 1605");
    EXPECT_TRUE(fs::is_symlink(Data() / "QBPlugins"));
  }
  // An upgrade that may pass over a failed removal installs, and the old version stays.
  const fs::path lenient = environment_.home() / "lenient.msi";
  Product(kSecond, "1.3.0")
      .Upgrade(kUpgrade, "", "1.3.0", 0x4)
      .InstallsFiles("Elsewhere", {{"b.so", "v2"}})
      .Build(lenient);
  EXPECT_EQ(Install(lenient), ERROR_SUCCESS);
  EXPECT_EQ(Tree(outside.path()), before);
  EXPECT_EQ(Info(kFirst, L"VersionString"), L"1.2.0");
  EXPECT_EQ(Info(kSecond, L"VersionString"), L"1.3.0");
  EXPECT_EQ(ReadFile(Data() / "Elsewhere" / "b.so"), "v2");
}

TEST_F(MsiexecTest, AFailedRegistrationLeavesTheInstalledCopy) {
  ASSERT_EQ(Install(Package("v1.msi", kFirst, "1.2.0", "Viewer",
                            {{"old.so", "1"}, {"common.so", "old"}})),
            ERROR_SUCCESS);
  const auto installed = Tree(Data() / "Viewer");
  // The last step of registering the new version, its entry in the user's own product list,
  // is refused.
  const std::wstring entry =
      std::wstring(kUserProductsKey) + L"\\" + PackProductCode(FromUtf8Lenient(kSecond));
  HKEY key{};
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, entry.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_EQ(RegSetKeyAccessDenied(HKEY_CURRENT_USER, entry.c_str(), true), ERROR_SUCCESS);

  EXPECT_EQ(Install(Package("v2.msi", kSecond, "1.3.0", "Viewer",
                            {{"common.so", "new"}, {"new.so", "2"}}, true)),
            ERROR_INSTALL_FAILURE);
  EXPECT_EQ(Tree(Data() / "Viewer"), installed);
  EXPECT_EQ(Info(kFirst, L"VersionString"), L"1.2.0");
  EXPECT_TRUE(UserListHas(kFirst));
  EXPECT_EQ(Info(kSecond, L"VersionString"), L"error 1605");
  for (const auto& entry : fs::directory_iterator(Data()))
    EXPECT_EQ(entry.path().filename(), "Viewer");
  // The old version's record still knows its files.
  ASSERT_EQ(Msiexec({"/x", kFirst, "/qn"}), ERROR_SUCCESS);
  EXPECT_FALSE(fs::exists(Data() / "Viewer"));
}

TEST_F(MsiexecTest, OneRunAtATime) {
  const fs::path package = Package("v1.msi", kFirst, "1.2.0", "Viewer", {{"a.so", "a"}});
  const HANDLE running = CreateMutexW(nullptr, true, kInstallerMutex);
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(Install(package), ERROR_INSTALL_ALREADY_RUNNING);
  EXPECT_EQ(Msiexec({"/x", kFirst, "/qn"}), ERROR_INSTALL_ALREADY_RUNNING);
  EXPECT_FALSE(fs::exists(Data() / "Viewer"));
  EXPECT_EQ(Info(kFirst, L"VersionString"), L"error 1605");
  ASSERT_TRUE(ReleaseMutex(running));
  EXPECT_EQ(Install(package), ERROR_SUCCESS);
  CloseHandle(running);
}

TEST_F(MsiexecTest, TwoVersionsStartedTogetherLeaveOneWhole) {
  const fs::path v1 =
      Package("v1.msi", kFirst, "1.2.0", "Viewer", {{"common.so", "1"}, {"one.so", "1"}}, true);
  const fs::path v2 =
      Package("v2.msi", kSecond, "1.3.0", "Viewer", {{"common.so", "2"}, {"two.so", "2"}}, true);
  const std::string program = (fs::path(GetProcessImagePath()).parent_path() / "msiexec").string();
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    pid_t pids[2];
    int order = 0;
    for (const fs::path& package : round % 2 ? std::vector{v1, v2} : std::vector{v2, v1}) {
      SpawnOptions options;
      options.program = program;
      options.arguments = {"/i", package.string(), "/qn"};
      pids[order++] = Spawn(options);
    }
    for (const pid_t pid : pids) {
      int status = 0;
      ASSERT_EQ(WaitForChild(pid, status), pid);
      ASSERT_TRUE(WIFEXITED(status));
      // Success, the other one running, or v1 refused after v2 (no downgrade).
      EXPECT_THAT(
          MsiexecExitCode(WEXITSTATUS(status)),
          ::testing::AnyOf(ERROR_SUCCESS, ERROR_INSTALL_ALREADY_RUNNING, ERROR_INSTALL_FAILURE));
    }
    const bool first = Info(kFirst, L"VersionString") == L"1.2.0";
    const bool second = Info(kSecond, L"VersionString") == L"1.3.0";
    ASSERT_NE(first, second) << "exactly one version is installed";
    const std::string n = first ? "1" : "2";
    EXPECT_EQ(Tree(Data() / "Viewer"), (std::map<std::string, std::string>{
                                           {"common.so", n}, {first ? "one.so" : "two.so", n}}));
    ASSERT_EQ(Msiexec({"/x", first ? kFirst : kSecond, "/qn"}), ERROR_SUCCESS);
  }
}

TEST_F(MsiexecTest, FilesAreStreamedWithinABoundOnWhatTheyUnpackTo) {
  constexpr std::uint32_t kMiB = 1024 * 1024;
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::uint32_t>> files;
    UINT expected;
  };
  const Case cases[] = {
      {"one file over the bound", {{"big.bin", 512 * kMiB + 32768}}, ERROR_INSTALL_PACKAGE_INVALID},
      {"two files together over it",
       {{"a.bin", 288 * kMiB}, {"b.bin", 288 * kMiB}},
       ERROR_INSTALL_PACKAGE_INVALID},
      {"files of many blocks", {{"a.bin", 3 * 32768}, {"b.bin", 5 * 32768}}, ERROR_SUCCESS},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    const fs::path package = environment_.home() / "zeros.msi";
    Product(kFirst, "1.0.0").InstallsZeros("Zeros", test.files).Build(package);
    EXPECT_LT(fs::file_size(package), 2u * kMiB);
    ASSERT_EQ(Install(package), test.expected);
    if (test.expected != ERROR_SUCCESS) {
      EXPECT_TRUE(fs::is_empty(Data()));
      continue;
    }
    for (const auto& [name, size] : test.files)
      EXPECT_EQ(ReadFile(Data() / "Zeros" / name), std::string(size, '\0')) << name;
    ASSERT_EQ(Msiexec({"/x", kFirst, "/qn"}), ERROR_SUCCESS);
  }
}

TEST_F(MsiexecTest, RelatedProductsGoOnlyThroughTheUpgradeTable) {
  constexpr const char* kOther = "{99999999-2222-3333-4444-555555555555}";
  constexpr const char* kOtherProduct = "{DDDDDDDD-0000-0000-0000-000000000004}";
  struct Row {
    std::string code;
    std::string min;
    std::string max;
    int attributes;
  };
  struct Case {
    std::string what;
    std::string version;  // of the new package; 1.2.0 is installed
    std::vector<Row> rows;
    UINT expected;
    bool old_stays;
    bool other_stays = true;
  };
  const Case cases[] = {
      {"no Upgrade table, same upgrade code", "1.3.0", {}, ERROR_SUCCESS, true},
      {"below the version installed", "1.3.0", {{kUpgrade, "", "1.2.0", 0}}, ERROR_SUCCESS, true},
      {"up to it inclusive", "1.3.0", {{kUpgrade, "", "1.2.0", 0x200}}, ERROR_SUCCESS, false},
      {"above it", "1.3.0", {{kUpgrade, "1.2.0", "", 0}}, ERROR_SUCCESS, true},
      {"from it inclusive", "1.3.0", {{kUpgrade, "1.2.0", "", 0x100}}, ERROR_SUCCESS, false},
      {"found only", "1.3.0", {{kUpgrade, "1.0.0", "1.3.0", 0x102}}, ERROR_SUCCESS, true},
      {"another family's row", "1.3.0", {{kOther, "", "9.0.0", 0}}, ERROR_SUCCESS, true, false},
      {"an older version, newer ones only found",
       "1.1.0",
       {{kUpgrade, "", "1.1.0", 0}, {kUpgrade, "1.1.0", "", 2}},
       ERROR_INSTALL_FAILURE,
       true},
      {"an older version without an Upgrade table", "1.1.0", {}, ERROR_INSTALL_FAILURE, true},
      {"an older version that removes newer ones",
       "1.1.0",
       {{kUpgrade, "0.0.0", "", 0x100}},
       ERROR_SUCCESS,
       false},
      {"the fourth field counts for nothing",
       "1.2.0.5",
       {{kUpgrade, "", "1.2.0.9", 0}},
       ERROR_SUCCESS,
       true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    ASSERT_EQ(Install(Package("v1.msi", kFirst, "1.2.0", "Viewer", {{"old.so", "old"}})),
              ERROR_SUCCESS);
    const fs::path other = environment_.home() / "other.msi";
    Product(kOtherProduct, "5.0.0", kOther).InstallsFiles("Other", {{"o.so", "o"}}).Build(other);
    ASSERT_EQ(Install(other), ERROR_SUCCESS);

    const fs::path package = environment_.home() / "new.msi";
    MsiPackage built = Product(kSecond, test.version);
    for (const Row& row : test.rows)
      built.Upgrade(row.code, row.min, row.max, row.attributes);
    built.InstallsFiles("Viewer", {{"new.so", "new"}}).Build(package);
    EXPECT_EQ(Install(package), test.expected);

    EXPECT_EQ(Info(kFirst, L"VersionString") == L"1.2.0", test.old_stays);
    EXPECT_EQ(fs::exists(Data() / "Viewer" / "old.so"), test.old_stays);
    EXPECT_EQ(Info(kOtherProduct, L"VersionString") == L"5.0.0", test.other_stays);
    EXPECT_EQ(fs::exists(Data() / "Other" / "o.so"), test.other_stays);
    const bool installed = test.expected == ERROR_SUCCESS;
    EXPECT_EQ(Info(kSecond, L"VersionString") == FromUtf8Lenient(test.version), installed);
    EXPECT_EQ(fs::exists(Data() / "Viewer" / "new.so"), installed);
    for (const char* code : {kFirst, kSecond, kOtherProduct})
      Msiexec({"/x", code, "/qn"});
    EXPECT_TRUE(fs::is_empty(Data()));
  }
}

TEST_F(MsiexecTest, TheSameProductAtAnotherVersionIsRefused) {
  ASSERT_EQ(Install(Package("v1.msi", kFirst, "1.2.0", "Viewer", {{"a.so", "1"}})), ERROR_SUCCESS);
  for (const char* version : {"1.3.0", "1.1.0"}) {
    SCOPED_TRACE(version);
    EXPECT_EQ(Install(Package("same.msi", kFirst, version, "Viewer", {{"a.so", version}}, true)),
              ERROR_PRODUCT_VERSION);
    EXPECT_EQ(ReadFile(Data() / "Viewer" / "a.so"), "1");
    EXPECT_EQ(Info(kFirst, L"VersionString"), L"1.2.0");
  }
}

TEST_F(MsiexecTest, AFileOfTwoProductsStaysUntilBothAreGone) {
  ASSERT_EQ(
      Install(Package("v1.msi", kFirst, "1.2.0", "Viewer", {{"shared.so", "1"}, {"one.so", "1"}})),
      ERROR_SUCCESS);
  const fs::path other = environment_.home() / "other.msi";
  Product(kSecond, "1.0.0", "{99999999-2222-3333-4444-555555555555}")
      .InstallsFiles("Viewer", {{"shared.so", "2"}, {"two.so", "2"}})
      .Build(other);
  ASSERT_EQ(Install(other), ERROR_SUCCESS);

  ASSERT_EQ(Msiexec({"/x", kFirst, "/qn"}), ERROR_SUCCESS);
  EXPECT_EQ(Tree(Data() / "Viewer"),
            (std::map<std::string, std::string>{{"shared.so", "2"}, {"two.so", "2"}}));
  ASSERT_EQ(Msiexec({"/x", kSecond, "/qn"}), ERROR_SUCCESS);
  EXPECT_TRUE(fs::is_empty(Data()));
}

// Holds the write lock of a registry store, as another process writing to it would: a run that
// comes to that store waits there (up to the store's time-out).
class StoreWriter {
 public:
  explicit StoreWriter(const fs::path& store) {
    EXPECT_EQ(sqlite3_open_v2(store.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~StoreWriter() { Release(); }
  void Release() {
    if (!db_)
      return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

// A run killed once it has changed the files and before it changes the records (as the
// program's time limit, a log-out or a power cut ends it) is undone by the next run before
// that one does anything else.
TEST_F(MsiexecTest, ARunCutShortIsUndoneByTheNextRun) {
  const std::string accented =
      "Zdj\xc4\x99"
      "cia \xe5\x86\x99.so";
  const std::map<std::string, std::string> v1_files = {
      {"common.so", "old"}, {"old.so", "1"}, {accented, "accented"}};
  const std::map<std::string, std::string> v2_files = {{"common.so", "new"}, {"new.so", "2"}};
  const fs::path v1 = Package("v1.msi", kFirst, "1.2.0", "Viewer",
                              {v1_files.begin(), v1_files.end()}, false, "QB \xe5\x86\x99");
  const fs::path v2 = Package("v2.msi", kSecond, "1.3.0", "Viewer",
                              {v2_files.begin(), v2_files.end()}, true, "QB \xe5\x86\x99");
  const fs::path install = Data() / "QB \xe5\x86\x99" / "Viewer";
  // Whether the install folder holds exactly these files, read while a run changes it.
  const auto holds = [&](const std::map<std::string, std::string>& files) {
    try {
      return Tree(install) == files;
    } catch (const std::exception&) {
      return false;
    }
  };

  struct Case {
    std::string what;
    std::vector<std::string> cut;               // the run killed
    std::map<std::string, std::string> cut_at;  // what the install folder holds by then
    std::vector<std::string> next;
    UINT exit_code;
    std::map<std::string, std::string> files;  // none: no install folder
    bool first;
    bool second;
    // Undone once more from its journal, as after a roll-back cut short itself.
    bool again = false;
  };
  const Case cases[] = {
      {"an upgrade, undone alone",
       {"/i", v2.string(), "/qn"},
       v2_files,
       {"/rollback"},
       ERROR_SUCCESS,
       v1_files,
       true,
       false},
      {"an upgrade, undone twice",
       {"/i", v2.string(), "/qn"},
       v2_files,
       {"/rollback"},
       ERROR_SUCCESS,
       v1_files,
       true,
       false,
       true},
      {"an upgrade, then the upgrade again",
       {"/i", v2.string(), "/qn"},
       v2_files,
       {"/i", v2.string(), "/qn"},
       ERROR_SUCCESS,
       v2_files,
       false,
       true},
      {"an upgrade, then the old version's removal",
       {"/i", v2.string(), "/qn"},
       v2_files,
       {"/x", kFirst, "/qn"},
       ERROR_SUCCESS,
       {},
       false,
       false},
      {"an upgrade, then a run refused",
       {"/i", v2.string(), "/qn"},
       v2_files,
       {"/x", kSecond, "/qn"},
       ERROR_UNKNOWN_PRODUCT,
       v1_files,
       true,
       false},
      {"a removal, undone alone",
       {"/x", kFirst, "/qn"},
       {},
       {"/rollback"},
       ERROR_SUCCESS,
       v1_files,
       true,
       false},
      {"a removal, undone twice",
       {"/x", kFirst, "/qn"},
       {},
       {"/rollback"},
       ERROR_SUCCESS,
       v1_files,
       true,
       false,
       true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    ASSERT_EQ(Install(v1), ERROR_SUCCESS);
    ASSERT_TRUE(holds(v1_files));

    // A run comes to the user's store only once it has changed the files.
    StoreWriter writer(environment_.home() / "registry" / "HKEY_CURRENT_USER.db");
    SpawnOptions options;
    options.program = (fs::path(GetProcessImagePath()).parent_path() / "msiexec").string();
    options.arguments = test.cut;
    const pid_t pid = Spawn(options);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(Testing::Eventually([&] { return holds(test.cut_at); }));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(WaitForChild(pid, status), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    writer.Release();
    const std::vector<std::string> left = Workspaces();
    ASSERT_EQ(left.size(), 1u);
    const std::string journal = ReadFile(Data() / left[0] / "undo");

    EXPECT_EQ(Msiexec(test.next), test.exit_code);
    if (test.again) {
      fs::create_directory(Data() / left[0]);
      Testing::WriteFile(Data() / left[0] / "undo", journal);
      EXPECT_EQ(Msiexec({"/rollback"}), ERROR_SUCCESS);
    }
    if (test.files.empty()) {
      EXPECT_FALSE(fs::exists(install));
    } else {
      EXPECT_TRUE(holds(test.files));
    }
    EXPECT_EQ(Info(kFirst, L"VersionString") == L"1.2.0", test.first);
    EXPECT_EQ(UserListHas(kFirst), test.first);
    EXPECT_EQ(Info(kSecond, L"VersionString") == L"1.3.0", test.second);
    EXPECT_EQ(UserListHas(kSecond), test.second);
    EXPECT_THAT(Workspaces(), ::testing::IsEmpty());

    for (const char* code : {kFirst, kSecond})
      Msiexec({"/x", code, "/qn"});
    ASSERT_TRUE(fs::is_empty(Data()));
  }
}

// A journal that cannot be read is undone no further and kept with its workspace, for a later
// look; the run goes on. A workspace without a journal is what a run left after it finished.
TEST_F(MsiexecTest, AJournalThatCannotBeReadIsKept) {
  const fs::path package = Package("v1.msi", kFirst, "1.2.0", "Viewer", {{"a.so", "a"}});
  fs::create_directories(Data() / ".msiexec-1-0");
  Testing::WriteFile(Data() / ".msiexec-1-0" / "undo", "not a step\n");
  Testing::WriteFile(Data() / ".msiexec-1-0" / "old-0", "kept");
  fs::create_directories(Data() / ".msiexec-2-0");
  Testing::WriteFile(Data() / ".msiexec-2-0" / "old-0", "gone");

  EXPECT_EQ(Msiexec({"/rollback"}), ERROR_INSTALL_FAILURE);
  EXPECT_EQ(ReadFile(Data() / ".msiexec-1-0" / "old-0"), "kept");
  EXPECT_FALSE(fs::exists(Data() / ".msiexec-2-0"));
  EXPECT_EQ(Install(package), ERROR_SUCCESS);
  EXPECT_EQ(ReadFile(Data() / "Viewer" / "a.so"), "a");
  EXPECT_EQ(Workspaces(), std::vector<std::string>{".msiexec-1-0"});
}

// A disk without room for the files is said to be full, with the installer's own code for it,
// not taken for a damaged package; the installed copy stays, and once there is room the
// install succeeds.
TEST_F(MsiexecTest, AFullDiskIsSaidAsSuchAndLeavesTheInstalledCopy) {
  if (!Testing::SmallDisk::Mountable())
    GTEST_SKIP() << "mounting a small disk needs root";
  constexpr std::uint32_t kMiB = 1024 * 1024;
  Testing::TempFolder elsewhere;
  Testing::SmallDisk disk(8 * kMiB);
  // The user's home, registry and data on the small disk.
  TempEnvironment environment(disk.path(), "J\xc3\xb6rg \xe5\x86\x99");
  const fs::path data = environment.home() / ".local" / "share";
  const fs::path v1 = elsewhere / "v1.msi";
  Product(kFirst, "1.2.0").InstallsFiles("Viewer", {{"a.so", "v1"}}).Build(v1);
  const fs::path v2 = elsewhere / "v2.msi";
  Product(kSecond, "1.3.0")
      .Upgrade(kUpgrade, "", "1.3.0", 0)
      .InstallsZeros("Viewer", {{"a.so", 2 * kMiB}})
      .Build(v2);
  ASSERT_EQ(Msiexec({"/i", v1.string(), "/qn"}), ERROR_SUCCESS);

  disk.Fill(256 * 1024);
  const fs::path log = elsewhere / "install.log";
  EXPECT_EQ(Msiexec({"/i", v2.string(), "/qn", "/l", log.string()}), ERROR_DISK_FULL);
  EXPECT_THAT(ReadFile(log), HasSubstr("the disk is full"));
  EXPECT_THAT(ReadFile(log), ::testing::Not(HasSubstr("damaged")));
  EXPECT_EQ(ReadFile(data / "Viewer" / "a.so"), "v1");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(data))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"Viewer"});

  disk.Free();
  EXPECT_EQ(Msiexec({"/i", v2.string(), "/qn"}), ERROR_SUCCESS);
  EXPECT_EQ(ReadFile(data / "Viewer" / "a.so"), std::string(2 * kMiB, '\0'));
}

TEST(PackedProductCodeTest, GroupsAreReversedAndBytesSwapped) {
  EXPECT_EQ(PackProductCode(L"{12345678-9ABC-DEF0-1234-56789ABCDEF0}"),
            L"87654321CBA90FED21436587A9CBED0F");
  EXPECT_EQ(PackProductCode(L"12345678-9ABC-DEF0-1234-56789ABCDEF0"), L"");
}

}  // namespace
}  // namespace Quillbeacon::Platform
