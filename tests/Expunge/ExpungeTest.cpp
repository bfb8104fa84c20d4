// The clean-up program, run as a program with the installer beside it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Helpers/MsiPackage.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/Unicode.h"
#include "LibWin32/RegistryKey.h"
#include "Platform/Base/ProcessFacts.h"
#include "Platform/Installer/Installer.h"
#include "Platform/Posix/Spawn.h"

namespace Quillbeacon {
namespace {

namespace fs = std::filesystem;
using Testing::MsiPackage;
using Testing::ReadFile;
using Testing::TempEnvironment;
using Testing::TempFolder;
using Testing::WriteFile;

// Runs the expunge program and msiexec as child processes inside a temporary home. Afterwards it
// checks the file system, the registry and the installer's product list.
class ExpungeTest : public ::testing::Test {
 protected:
  // The per-user data folder under the temporary home. expunge is expected to remove its
  // Quillbeacon folder and leave everything else there.
  fs::path Data() const { return environment_.home() / ".local" / "share"; }
  // Programs are looked up beside the running test binary unless Run is given another folder.
  fs::path ProgramFolder() const { return fs::path(Platform::GetProcessImagePath()).parent_path(); }

  int Run(const std::string& program, const std::vector<std::string>& arguments,
          const fs::path& folder = {}) {
    Platform::SpawnOptions options;
    options.program = ((folder.empty() ? ProgramFolder() : folder) / program).string();
    options.arguments = arguments;
    const pid_t pid = Platform::Spawn(options);
    EXPECT_GT(pid, 0);
    int status = 0;
    EXPECT_EQ(Platform::WaitForChild(pid, status), pid);
    // Returns the child's exit code, or -1 when it did not exit normally, for example on a signal.
    // A failed spawn or wait is recorded as a test failure, but a value is still returned.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Installs a package of that name through the installer, into the folder named by its code
  // or, with `parent`, into the folder "Viewer" inside the folder `parent`.
  void Install(const std::string& name, const std::string& code, const std::string& upgrade,
               const std::string& parent = "") {
    // The package file is named after the product code, so each Install call writes its own file.
    const fs::path package = environment_.home() / (code + ".msi");
    MsiPackage built;
    built.Property("ProductCode", code)
        .Property("UpgradeCode", upgrade)
        .Property("ProductVersion", "1.0.0")
        .Property("ProductName", name)
        .InstallsFiles(parent.empty() ? code : "Viewer", {{"file", name}});
    // With a parent, the files go to parent/Viewer rather than a folder named after the code.
    if (!parent.empty())
      built.InstallsBelow(parent);
    built.Build(package);
    // An ASSERT inside a void helper returns only from this helper. The calling test keeps running
    // after a failed install.
    ASSERT_EQ(Run("msiexec", {"/i", package.string(), "/qn"}), 0);
  }

  // A product of the user's list as something else wrote it.
  void ListProduct(const std::wstring& packed, const std::wstring& name, const std::wstring& icon) {
    // Writes the two values straight into the user's product key for that packed code, without
    // installing anything. expunge finds an entry there that no package put in place.
    RegistryKey key;
    key.CreateKey(Platform::HKEY_CURRENT_USER,
                  std::wstring(Platform::kUserProductsKey) + L"\\" + packed,
                  Platform::KEY_ALL_ACCESS);
    key.SetStringValue(L"ProductName", name);
    key.SetStringValue(L"ProductIcon", icon);
  }

  bool Installed(const std::string& code) {
    wchar_t buffer[64];
    // MsiGetProductInfoW succeeds only for a product the installer knows. The version string it
    // writes into the buffer is not looked at.
    Platform::DWORD size = 64;
    return Platform::MsiGetProductInfoW(FromUtf8Lenient(code).c_str(), L"VersionString", buffer,
                                        &size) == Platform::ERROR_SUCCESS;
  }

  TempEnvironment environment_;
};

// Links inside the data folder are removed as links. The files and folders they point to, the
// other program's folder and the product's registry key all stay.
TEST_F(ExpungeTest, TheDataFolderGoesButNothingALinkPointsTo) {
  TempFolder outside;
  WriteFile(outside / "keep.txt", "keep");
  fs::create_directories(outside / "deeper");
  WriteFile(outside / "deeper" / "keep too.txt", "keep");
  const fs::path data = Data() / "Quillbeacon";
  // A user folder whose name is non-ASCII UTF-8 and contains a space.
  fs::create_directories(data / "users" / "J\xc3\xb3zef \xe5\x86\x99");
  WriteFile(data / "users" / "J\xc3\xb3zef \xe5\x86\x99" / "user.db", "db");
  WriteFile(data / "quillbeacon.log", "log");
  fs::create_directory_symlink(outside.path(), data / "linked folder");
  fs::create_directory_symlink(outside.path(), data / "users" / "nested link");
  fs::create_symlink(outside / "keep.txt", data / "linked file");
  fs::create_directories(Data() / "Other program");
  RegistryKey own;
  own.CreateKey(Platform::HKEY_CURRENT_USER, L"Software\\Quillbeacon", Platform::KEY_ALL_ACCESS);
  own.SetStringValue(L"Email", L"j@example.com");

  // Unknown arguments do not change the outcome: the exit code is still 0.
  EXPECT_EQ(Run("expunge", {"--ignored", "arguments"}), 0);

  // symlink_status keeps a leftover or dangling link counting as existing, which exists() alone
  // would not do by following it.
  EXPECT_FALSE(fs::exists(fs::symlink_status(data)));
  EXPECT_EQ(ReadFile(outside / "keep.txt"), "keep");
  EXPECT_EQ(ReadFile(outside / "deeper" / "keep too.txt"), "keep");
  EXPECT_TRUE(fs::exists(Data() / "Other program"));
  EXPECT_TRUE(RegistryKey::KeyExists(Platform::HKEY_CURRENT_USER, L"Software\\Quillbeacon"));
}

// When the Quillbeacon folder is itself a link, only the link goes and the target's contents stay.
TEST_F(ExpungeTest, TheDataFolderAsALinkIsRemovedAsALink) {
  TempFolder outside;
  WriteFile(outside / "keep.txt", "keep");
  fs::create_directories(Data());
  fs::create_directory_symlink(outside.path(), Data() / "Quillbeacon");
  EXPECT_EQ(Run("expunge", {}), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(Data() / "Quillbeacon")));
  EXPECT_EQ(ReadFile(outside / "keep.txt"), "keep");
}

// By the expectations, QUILLBEACONX is treated as a main product while Quillbeaco and Other
// product stay installed. The plug-in is removed in any case.
TEST_F(ExpungeTest, OnlyTheProductsPackagesAreUninstalled) {
  Install("Quillbeacon", "{AAAAAAAA-0000-0000-0000-000000000001}",
          "{11111111-0000-0000-0000-000000000001}");
  Install("Quillbeacon Viewer Plug-in", "{AAAAAAAA-0000-0000-0000-000000000002}",
          "{11111111-0000-0000-0000-000000000002}");
  Install("QUILLBEACONX", "{AAAAAAAA-0000-0000-0000-000000000003}",
          "{11111111-0000-0000-0000-000000000003}");
  Install("Quillbeaco", "{AAAAAAAA-0000-0000-0000-000000000004}",
          "{11111111-0000-0000-0000-000000000004}");
  Install("Other product", "{AAAAAAAA-0000-0000-0000-000000000005}",
          "{11111111-0000-0000-0000-000000000005}");
  // Two main products: only the one listed last is removed (the list is in key order).
  const std::string kMainFirst = "{AAAAAAAA-0000-0000-0000-000000000001}";
  const std::string kMainLast = "{AAAAAAAA-0000-0000-0000-000000000003}";
  // When the first code's packed form sorts first, that product is listed first and stays
  // installed while the other is removed, and the other way round.
  const bool first_listed_first = Platform::PackProductCode(FromUtf8Lenient(kMainFirst)) <
                                  Platform::PackProductCode(FromUtf8Lenient(kMainLast));
  // Icons that name no product code are passed over, and never reach the installer.
  ListProduct(L"00000000000000000000000000000001", L"Quillbeacon Toolbar", L"C:\\icon.ico");
  ListProduct(L"00000000000000000000000000000002", L"Quillbeacon Toolbar", L"{x /i evil.msi}");

  EXPECT_EQ(Run("expunge", {}), 0);

  EXPECT_FALSE(Installed("{AAAAAAAA-0000-0000-0000-000000000002}"));
  EXPECT_EQ(Installed(kMainFirst), first_listed_first);
  EXPECT_EQ(Installed(kMainLast), !first_listed_first);
  EXPECT_TRUE(Installed("{AAAAAAAA-0000-0000-0000-000000000004}"));
  EXPECT_TRUE(Installed("{AAAAAAAA-0000-0000-0000-000000000005}"));
  // The other product's file, installed into the data folder under its code, survives the
  // clean-up.
  EXPECT_TRUE(fs::exists(Data() / "{AAAAAAAA-0000-0000-0000-000000000005}" / "file"));
}

// After a link replaces the add-ons' folder, expunge must not reach through it. The file outside
// stays intact and the link itself stays in place.
TEST_F(ExpungeTest, ALinkOnTheWayToAnAddOnLeavesTheOutsideAlone) {
  Install("Quillbeacon Viewer Plug-in", "{AAAAAAAA-0000-0000-0000-000000000002}",
          "{11111111-0000-0000-0000-000000000002}", "QBPlugins");
  ASSERT_TRUE(fs::exists(Data() / "QBPlugins" / "Viewer" / "file"));
  // The add-ons' folder is now a link to a folder elsewhere that holds the same names.
  TempFolder outside;
  fs::create_directories(outside / "Viewer");
  WriteFile(outside / "Viewer" / "file", "keep");
  fs::remove_all(Data() / "QBPlugins");
  fs::create_directory_symlink(outside.path(), Data() / "QBPlugins");

  EXPECT_EQ(Run("expunge", {}), 0);
  EXPECT_EQ(ReadFile(outside / "Viewer" / "file"), "keep");
  EXPECT_TRUE(fs::is_symlink(Data() / "QBPlugins"));
}

TEST_F(ExpungeTest, AddOnsAreUninstalledBeforeTheMainProduct) {
  // expunge beside an installer that records what it is asked.
  TempFolder programs;
  fs::copy_file(ProgramFolder() / "expunge", programs / "expunge");
  // This script named msiexec appends each argument it receives on a line of its own to the file
  // asked, so the calls and their order can be compared exactly.
  WriteFile(programs / "msiexec",
            "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + (programs / "asked").string() + "'\n");
  // owner_all makes the script executable. Without it the spawn of msiexec would fail.
  fs::permissions(programs / "msiexec", fs::perms::owner_all);
  // The main product's key comes first in the list.
  ListProduct(L"00000000000000000000000000000001", L"Quillbeacon",
              L"C:\\Installer\\{AAAAAAAA-0000-0000-0000-000000000001}\\icon.ico");
  ListProduct(L"00000000000000000000000000000002", L"Quillbeacon Viewer Plug-in",
              L"{AAAAAAAA-0000-0000-0000-000000000002}");
  ListProduct(L"00000000000000000000000000000003", L"quillbeacon toolbar",
              L"{AAAAAAAA-0000-0000-0000-000000000003}");

  EXPECT_EQ(Run("expunge", {}, programs.path()), 0);
  // One /rollback call comes first, then each add-on is removed silently in list order. The main
  // product comes last even though its key is listed first. Its code is taken from inside its icon
  // path.
  EXPECT_EQ(ReadFile(programs / "asked"),
            "/rollback\n"
            "/x\n{AAAAAAAA-0000-0000-0000-000000000002}\n/qn\n"
            "/x\n{AAAAAAAA-0000-0000-0000-000000000003}\n/qn\n"
            "/x\n{AAAAAAAA-0000-0000-0000-000000000001}\n/qn\n");
}

// A silent removal that fails is tried once more with the reduced interface, whatever that
// second run answers; an installer that cannot be started counts as done.
TEST_F(ExpungeTest, AFailedSilentRemovalIsTriedOnceMoreWithTheReducedInterface) {
  struct Case {
    std::string what;
    std::string script;  // of the installer beside expunge; none when empty
    std::string asked;
  };
  const std::string code = "{AAAAAAAA-0000-0000-0000-000000000001}";
  // Exit 67 and exit 1 both lead to a second run with /qr. An empty script means no msiexec file
  // exists, so nothing is recorded and expunge still exits 0.
  const Case cases[] = {
      {"silent removal succeeds", "exit 0", "/rollback\n/x\n" + code + "\n/qn\n"},
      {"silent removal fails", "exit 67",
       "/rollback\n/x\n" + code + "\n/qn\n/x\n" + code + "\n/qr\n"},
      {"both fail", "exit 1", "/rollback\n/x\n" + code + "\n/qn\n/x\n" + code + "\n/qr\n"},
      {"no installer", "", ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    TempFolder programs;
    fs::copy_file(ProgramFolder() / "expunge", programs / "expunge");
    // The record path holds a space and a non-ASCII character, which the single quotes in the
    // script must carry through.
    const fs::path asked = programs / "asked \xe5\x86\x99";
    if (!test.script.empty()) {
      WriteFile(programs / "msiexec", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + asked.string() +
                                          "'\n" + test.script + "\n");
      fs::permissions(programs / "msiexec", fs::perms::owner_all);
    }
    ListProduct(L"00000000000000000000000000000001", L"Quillbeacon", FromUtf8Lenient(code));
    // The data folder is recreated for every case, and each case checks it is gone even when the
    // installer failed or was absent.
    fs::create_directories(Data() / "Quillbeacon");

    EXPECT_EQ(Run("expunge", {}, programs.path()), 0);
    EXPECT_EQ(fs::exists(asked) ? ReadFile(asked) : "", test.asked);
    EXPECT_FALSE(fs::exists(Data() / "Quillbeacon"));
  }
}

TEST_F(ExpungeTest, NothingInstalledAndNoDataFolderIsStillSuccess) {
  // Having nothing to remove is not an error.
  EXPECT_EQ(Run("expunge", {}), 0);
  EXPECT_FALSE(fs::exists(Data() / "Quillbeacon"));
}

}  // namespace
}  // namespace Quillbeacon
