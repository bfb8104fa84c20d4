// PluginInstall (PluginInstall.cpp) without installing: the plug-ins offered and found, from
// the packages and the installed products. Installing and removing is in
// PluginInstallationTest.cpp.
#include "Quillbeacon/PluginInstall.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Helpers/FileNames.h"
#include "Helpers/LogCapture.h"
#include "Helpers/MsiPackage.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/JSON.h"
#include "LibCommon/Unicode.h"
#include "LibPlugin/Config.h"
#include "LibSystem/ClientDescription.h"
#include "LibWin32/RegistryKey.h"
#include "Platform/Installer/Installer.h"
#include "Quillbeacon/SystemData.h"

namespace Quillbeacon {
namespace {

namespace fs = std::filesystem;
using Testing::MsiPackage;

// Registry path that packages built by Plugin require under HKCU with a "Path" value; InstallHost
// writes the same path as a literal, so the two must be kept equal.
constexpr const char* kHostKey = "Software\\Host\\Viewer";
constexpr const char* kUpgrade = "{11111111-2222-3333-4444-555555555555}";
// Product code registered as installed under kUpgrade, so a listed plug-in with that upgrade code
// reports this code and the registered version.
constexpr const wchar_t* kInstalledCode = L"{AAAAAAAA-0000-0000-0000-000000000001}";

// Creates the key under root if needed and writes a string value called name; an empty name writes
// the key's default value, as the 64-bit machine case below uses.
void SetValue(Platform::HKEY root, const std::wstring& key, const std::wstring& name) {
  RegistryKey created;
  created.CreateKey(root, key, Platform::KEY_ALL_ACCESS);
  created.SetStringValue(name, L"C:\\host.exe");
}

class PluginInstallTest : public testing::Test {
 protected:
  // Creates the packages folder on every call (a no-op once it exists) so packages can be built
  // into it before any PluginInstall has looked.
  fs::path Folder() {
    fs::create_directories(PluginPackagesFolder(program_environment_.configuration()));
    return PluginPackagesFolder(program_environment_.configuration());
  }

  // A plug-in package whose host is present when HKCU\<kHostKey> "Path" exists.
  static MsiPackage Plugin(const std::string& name, const std::string& version = "1.2.3") {
    MsiPackage package;
    package.Property("PLUGIN_NAME", name)
        .Property("PLUGIN_DISPLAY_NAME", name + " for the viewer")
        .Property("PLUGIN_INFO_TEXT", "Shares from the viewer")
        .Property("PLUGIN_PROCESS", "viewer.exe")
        .Property("PLUGIN_ELEVATED", "no")
        .Property("ProductVersion", version)
        .Property("UpgradeCode", kUpgrade)
        .HostRequiresValue(kHostKey, "Path");
    return package;
  }

  // Writes the HKCU value that Plugin's host test looks for; until this runs, packages from Plugin
  // are found but not listed.
  static void InstallHost() {
    SetValue(Platform::HKEY_CURRENT_USER, L"Software\\Host\\Viewer", L"Path");
  }

  // Joins the "name" fields with each followed by ';', e.g. ["one", "two"] gives "one;two;", and
  // an empty array gives an empty string.
  static std::wstring Names(const json::Array& plugins) {
    std::wstring names;
    for (std::size_t i = 0; i < plugins.Size(); ++i)
      names += plugins[i][L"name"].AsString() + L";";
    return names;
  }

  Testing::TempEnvironment environment_;
  Testing::TempFolder program_;
  // Declared after program_, so program_.path() exists when the configuration is built from it;
  // reordering the members would break that.
  const Environment program_environment_{std::make_shared<Configuration>(program_.path())};
};

TEST_F(PluginInstallTest, VersionsArePackedWithinTheInstallersRanges) {
  struct Case {
    const wchar_t* text;
    std::uint32_t packed;
  };
  // Fields pack as 8 bits major, 8 bits minor, 16 bits build: "1.2.3" gives 0x01020003 = 16908291,
  // and "255.255.65535" fills all 32 bits. A fourth field and anything after it is not read,
  // leading zeros are decimal, and fewer than two fields give 0.
  const Case good[] = {
      {L"1.2.3", 16908291},
      {L"1.2.3.4", 16908291},
      {L"2.0.10", 33554442},
      {L"1.2", 0x01020000},
      {L"1.3", 0x01030000},
      {L"1", 0},
      {L"", 0},
      {L"0.0.0", 0},
      {L"255.255.65535", 0xFFFFFFFF},
      {L"01.02.0003", 16908291},
      {L"1.2.3.not-read", 16908291},
  };
  for (const Case& c : good) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.text)));
    EXPECT_EQ(ParsePluginVersion(c.text), c.packed);
  }
  // Fields that are not numbers or do not fit are refused rather than wrapped into another
  // version.
  for (const wchar_t* bad : {L"x.1.0", L"1.x", L"256.0.0", L"1.256.0", L"1.0.65536", L"-1.0.0",
                             L"1..3", L"1.2.", L".2.3", L"4294967297.0.0", L"1. 2.3"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(bad)));
    // "4294967297.0.0" is 2^32 + 1, which truncated to 32 bits would read as 1; the test expects a
    // throw instead.
    EXPECT_THROW(ParsePluginVersion(bad), Exception);
  }
}

TEST_F(PluginInstallTest, HostTestFollowsTheSearchTables) {
  // The values the search rows below can find: a named HKCU value, the default value of an HKLM
  // key, and a value under HKLM\Software\Classes for the classes-root row.
  SetValue(Platform::HKEY_CURRENT_USER, L"Software\\Found", L"Path");
  SetValue(Platform::HKEY_LOCAL_MACHINE, L"Software\\Machine", L"");
  SetValue(Platform::HKEY_LOCAL_MACHINE, L"Software\\Classes\\Viewer.Document", L"Open");
  // Each table text gives column names, column types, then table name and key columns. In
  // RegLocator, Root 0, 1 and 2 are the classes, current-user and machine roots, and Type 18 is
  // type 2 with the 64-bit flag 16 added.
  const std::string locator_head =
      "Signature_\tRoot\tKey\tName\tType\ns72\ti2\ts255\tS255\tI2\nRegLocator\tSignature_\n";
  const std::string locators = locator_head +
                               "User\t1\tSoftware\\Found\tPath\t2\n"
                               "Machine\t2\tSoftware\\Machine\t\t18\n"
                               "Classes\t0\tViewer.Document\tOpen\t2\n"
                               "Gone\t1\tSoftware\\Gone\tPath\t2\n"
                               "Users\t3\tSoftware\\Found\tPath\t2\n";
  const std::string search_head =
      "Property\tSignature_\ns72\ts72\nAppSearch\tProperty\tSignature_\n";
  const std::string searches = search_head +
                               "USER\tUser\nMACHINE\tMachine\nCLASSES\tClasses\nGONE\tGone\n"
                               "USERS\tUsers\nSTRAY\tUnknown\n";
  const std::string condition_head =
      "Condition\tDescription\ns255\tl255\nLaunchCondition\tCondition\n";
  struct Case {
    const char* name;
    std::string conditions;  // rows of LaunchCondition; "-" for no table
    bool installed;
  };
  // A condition term is a property that AppSearch sets when its locator's value is found. Only
  // lower-case "or" joins two terms, any other term such as a version test is skipped, and every
  // row must hold. An empty table passes, while a missing table fails.
  const Case cases[] = {
      {"user value", "USER\tx\n", true},
      {"machine default value, 64-bit view", "MACHINE\tx\n", true},
      {"classes view", "CLASSES\tx\n", true},
      {"all of them", "USER\tx\nMACHINE\ty\nCLASSES\tz\n", true},
      {"missing value", "GONE\tx\n", false},
      {"unknown root", "USERS\tx\n", false},
      {"search with unknown signature", "STRAY\tx\n", false},
      {"either term", "GONE or USER\tx\n", true},
      {"upper-case OR is one term", "GONE OR USER\tx\n", false},
      {"version tests are ignored", "VersionNT>=600\tx\nUSER\ty\n", true},
      {"one failing condition", "USER\tx\nGONE\ty\n", false},
      {"no conditions", "", true},
      {"no condition table", "-", false},
  };
  // Gives each case its own file, so a package built for one case never replaces another's.
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MsiPackage package;
    package.Property("PLUGIN_NAME", "p").Table("RegLocator", locators).Table("AppSearch", searches);
    if (c.conditions != "-")
      package.Table("LaunchCondition", condition_head + c.conditions);
    const fs::path path = environment_.home() / ("host" + std::to_string(index++) + ".msi");
    package.Build(path);
    // The package must parse for the host test to mean anything; ASSERT stops this case rather
    // than dereferencing an empty optional.
    const std::optional<System::InstallerPackage> read = System::ReadInstallerPackage(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(IsPluginHostInstalled(*read), c.installed);
  }
}

TEST_F(PluginInstallTest, ListsPluginsWhoseHostIsPresent) {
  Plugin("viewer").Build(Folder() / "viewer.msi");
  // Requires a key that nothing creates, so this package's host stays absent even after
  // InstallHost.
  MsiPackage()
      .Property("PLUGIN_NAME", "absent")
      .Property("ProductVersion", "1.0.0")
      .HostRequiresValue("Software\\Absent", "Path")
      .Build(Folder() / "absent.msi");
  // Has no PLUGIN_NAME and no ".msi" extension; the test expects it never to be listed, even
  // though its host is always present.
  MsiPackage().Property("ProductVersion", "1.0.0").HostAlwaysPresent().Build(Folder() / "noname");
  PluginInstall plugins(program_environment_);
  // The host value is not written yet, so nothing is listed although the packages are read.
  EXPECT_TRUE(plugins.GetPlugins(true).Empty());

  InstallHost();
  const json::Array list = plugins.GetPlugins(true);
  ASSERT_EQ(list.Size(), 1u);
  // With no related product registered, "installed" is 0 and "installed_code" empty; "version" is
  // 1.2.3 packed, and "path" is the full package path.
  EXPECT_EQ(json::ToString(list),
            L"[{\"name\":\"viewer\",\"display_name\":\"viewer for the viewer\","
            L"\"info_text\":\"Shares from the viewer\",\"version\":16908291,\"installed\":0,"
            L"\"upgrade_code\":\"{11111111-2222-3333-4444-555555555555}\",\"installed_code\":\"\","
            L"\"plugin_process\":\"viewer.exe\",\"plugin_elevated\":\"no\",\"path\":\"" +
                (Folder() / "viewer.msi").wstring() + L"\"}]");
}

TEST_F(PluginInstallTest, InstalledRelatedProductGivesItsVersionAndCode) {
  InstallHost();
  Plugin("viewer", "1.3.0").Build(Folder() / "viewer.msi");
  // Registered under the plug-in's upgrade code, so the listing finds it as the installed version
  // of "viewer".
  ASSERT_EQ(
      Platform::RegisterInstalledProduct(kInstalledCode, L"{11111111-2222-3333-4444-555555555555}",
                                         {{L"VersionString", L"1.2.7"}}),
      0u);
  PluginInstall plugins(program_environment_);
  const json::Array list = plugins.GetPlugins(false);
  ASSERT_EQ(list.Size(), 1u);
  // Offered 1.3.0 packs to 0x01030000, installed 1.2.7 to 0x01020007.
  EXPECT_EQ(list[0][L"version"].AsNumber(), 0x01030000);
  EXPECT_EQ(list[0][L"installed"].AsNumber(), 0x01020007);
  EXPECT_EQ(list[0][L"installed_code"].AsString(), kInstalledCode);
}

// One bad file among good ones costs only itself, and is named in the log.
TEST_F(PluginInstallTest, UnreadablePackagesAreSkippedAndTheOthersListed) {
  InstallHost();
  Plugin("first").Build(Folder() / "a.msi");
  // "x.1.0" and a build field of 70000 (above 65535) make ParsePluginVersion throw, so these two
  // packages are skipped and logged.
  Plugin("badversion", "x.1.0").Build(Folder() / "b.msi");
  Plugin("toobig", "1.0.70000").Build(Folder() / "c.msi");
  // A text file, a package cut to a third of its bytes and a folder named like a package are
  // dropped too; the test asserts log lines only for the two bad versions.
  Testing::WriteFile(Folder() / "readme.txt", "not a package");
  std::string whole = Testing::ReadFile(Folder() / "a.msi");
  Testing::WriteFile(Folder() / "cut.msi", whole.substr(0, whole.size() / 3));
  fs::create_directories(Folder() / "folder.msi");
  Plugin("last").Build(Folder() / "z.msi");
  // A second package with a name already used; both copies are expected in the list.
  Plugin("first").Build(Folder() / "y.msi");

  Testing::LogCapture log;
  PluginInstall plugins(program_environment_);
  const json::Array list = plugins.GetPlugins(true);
  std::vector<std::wstring> names;
  for (std::size_t i = 0; i < list.Size(); ++i)
    names.push_back(list[i][L"name"].AsString() + L"@" +
                    fs::path(list[i][L"path"].AsString()).filename().wstring());
  // Sorted because the order of the list is not what this test checks.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"first@a.msi", L"first@y.msi", L"last@z.msi"}));
  EXPECT_TRUE(log.Contains("Plug-in package skipped: " + (Folder() / "b.msi").string()));
  EXPECT_TRUE(log.Contains("Plug-in package skipped: " + (Folder() / "c.msi").string()));

  // Two plug-ins of one name are both listed; the first in the list is found.
  std::size_t first = PluginInstall::FindPlugin(list, L"first");
  ASSERT_LT(first, list.Size());
  for (std::size_t i = 0; i < first; ++i)
    EXPECT_NE(list[i][L"name"].AsString(), L"first");
  EXPECT_EQ(PluginInstall::FindPlugin(list, L"First"), list.Size());
}

// A package that crashes libmsi costs only itself: the program goes on, lists the others and
// names the damaged one in the log; the client description keeps the installed plug-ins.
TEST_F(PluginInstallTest, ADamagedPackageIsSkippedAndTheProgramGoesOn) {
  InstallHost();
  Plugin("first").Build(Folder() / "a.msi");
  // A file that makes the package reader fail; the log line checked below carries the reader's
  // exit code.
  fs::copy_file(Testing::DamagedPackage(), Folder() / "damaged.msi");
  Plugin("last").Build(Folder() / "z.msi");
  ASSERT_EQ(
      Platform::RegisterInstalledProduct(kInstalledCode, L"{11111111-2222-3333-4444-555555555555}",
                                         {{L"VersionString", L"1.2.7"}}),
      0u);

  Testing::LogCapture log;
  PluginInstall plugins(program_environment_);
  const json::Array list = plugins.GetPlugins(true);
  std::vector<std::wstring> names;
  for (std::size_t i = 0; i < list.Size(); ++i)
    names.push_back(list[i][L"name"].AsString());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"first", L"last"}));
  EXPECT_TRUE(log.Contains("Plug-in package skipped: " + (Folder() / "damaged.msi").string() +
                           ", e:'The package reader failed: exit code "));
  std::ostringstream icon;
  // "first" has no icon stream, so nothing is written.
  plugins.GetIcon(L"first", icon);
  EXPECT_EQ(icon.str(), "");

  // Building SystemData fills client_info's "plugins". Both listed packages share kUpgrade, so
  // each reports the one registered product's 1.2.7.
  SystemData data(program_environment_);
  EXPECT_EQ(json::ToString(System::client_info()[L"plugins"].AsObject()),
            L"{\"first\":\"1.2.7\",\"last\":\"1.2.7\"}");
}

// Packages of any name are listed, with their icons, under a home folder whose name is not
// ASCII either; one whose name has no wide form is skipped and named in the log, and the
// client description still keeps the rest.
TEST_F(PluginInstallTest, PackagesOfAnyNameAreListed) {
  // Home under a non-ASCII folder name for the whole test, so paths built from it must survive
  // conversion.
  Testing::TempEnvironment home(Testing::kNonAsciiHome);
  InstallHost();
  ASSERT_EQ(
      Platform::RegisterInstalledProduct(kInstalledCode, L"{11111111-2222-3333-4444-555555555555}",
                                         {{L"VersionString", L"1.2.7"}}),
      0u);
  std::map<std::wstring, fs::path> expected;
  for (const Testing::FileName& name : Testing::FileNames()) {
    const fs::path path = Folder() / name.bytes;
    // The icon stream holds the label, so each plug-in's icon can be checked against its own name.
    Plugin(name.label).Stream("Binary.plugin_icon.png", name.label).Build(path);
    // Only names that are valid UTF-8 are expected in the list; the others must be skipped.
    if (name.utf8)
      expected[FromUtf8(name.label)] = path;
  }
  Testing::LogCapture log;
  PluginInstall plugins(program_environment_);
  const json::Array list = plugins.GetPlugins(true);
  std::map<std::wstring, fs::path> listed;
  for (std::size_t i = 0; i < list.Size(); ++i)
    listed[list[i][L"name"].AsString()] = ToPath(list[i][L"path"].AsString());
  EXPECT_EQ(listed, expected);
  for (const auto& [name, path] : expected) {
    std::ostringstream icon;
    plugins.GetIcon(name, icon);
    EXPECT_EQ(icon.str(), ToUtf8(name));
  }
  EXPECT_TRUE(log.Contains("Plug-in package skipped: " +
                           ToUtf8(FromPathLenient(Folder() / "caf\xe9 \xff.jpg"))));

  SystemData data(program_environment_);
  const json::Object installed = System::client_info()[L"plugins"].AsObject();
  // Only the count is compared: the skipped package must not empty the description.
  EXPECT_EQ(installed.Size(), expected.size());
}

TEST_F(PluginInstallTest, CachedListUntilRefreshedOrEmpty) {
  PluginInstall plugins(program_environment_);
  // The packages folder does not exist yet, so the list is empty.
  EXPECT_TRUE(plugins.GetPlugins(false).Empty());  // no folder
  InstallHost();
  Plugin("one").Build(Folder() / "one.msi");
  // An empty cached list is rebuilt even when no refresh is asked.
  EXPECT_EQ(Names(plugins.GetPlugins(false)), L"one;");  // an empty list is rebuilt
  Plugin("two").Build(Folder() / "two.msi");
  // A non-empty cached list is kept: "two" appears only once a refresh is asked for.
  EXPECT_EQ(Names(plugins.GetPlugins(false)), L"one;");
  EXPECT_EQ(plugins.GetPlugins(true).Size(), 2u);
}

TEST_F(PluginInstallTest, IconIsServedByteForByte) {
  InstallHost();
  std::string icon;
  // Since 7 and 256 share no factor, the first 256 bytes take every value 0..255 once (e.g. i = 37
  // gives 259 % 256 = 3), so any byte the serving path altered or stopped at would show.
  for (int i = 0; i < 1000; ++i)
    icon.push_back(static_cast<char>(i * 7 % 256));
  Plugin("viewer")
      .Stream("Binary.plugin_icon.png", icon)
      .Stream("Binary.other.png", "other")
      .Build(Folder() / "viewer.msi");
  // One byte over 1 MiB; the case table expects nothing served for it.
  Plugin("huge")
      .Stream("Binary.plugin_icon.png", std::string(1024 * 1024 + 1, 'h'))  // over 1 MiB
      .Build(Folder() / "huge.msi");
  Plugin("bare").Build(Folder() / "bare.msi");
  PluginInstall plugins(program_environment_);
  plugins.GetPlugins(true);

  struct Case {
    const wchar_t* name;
    std::string bytes;
  };
  const Case cases[] = {{L"viewer", icon}, {L"huge", ""}, {L"bare", ""}, {L"unknown", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.name)));
    std::ostringstream output;
    plugins.GetIcon(c.name, output);
    EXPECT_EQ(output.str(), c.bytes);
  }
  // After the package is removed, the listed "viewer" yields no icon, so the icon is read from the
  // file when asked, not kept with the list.
  fs::remove(Folder() / "viewer.msi");
  std::ostringstream output;
  plugins.GetIcon(L"viewer", output);
  EXPECT_EQ(output.str(), "");
}

// Readers of the cached list never see a rebuild half done.
TEST_F(PluginInstallTest, ReadersNeverSeeAPartialList) {
  InstallHost();
  Plugin("one").Stream("Binary.plugin_icon.png", "png").Build(Folder() / "one.msi");
  Plugin("two").Build(Folder() / "two.msi");
  PluginInstall plugins(program_environment_);
  ASSERT_EQ(plugins.GetPlugins(true).Size(), 2u);
  std::atomic<bool> done{false};
  // Refreshes 20 times while the loop below reads the list and an icon; each read must see both
  // plug-ins and the whole icon.
  std::thread rebuilder([&] {
    for (int i = 0; i < 20; ++i)
      plugins.GetPlugins(true);
    done = true;
  });
  int reads = 0;
  bool all_whole = true;
  // The reads == 0 term forces at least one read even if the rebuilder ends first.
  while (!done || reads == 0) {
    all_whole = all_whole && plugins.GetPlugins(false).Size() == 2u;
    std::ostringstream icon;
    plugins.GetIcon(L"one", icon);
    all_whole = all_whole && icon.str() == "png";
    ++reads;
  }
  rebuilder.join();
  EXPECT_TRUE(all_whole);
}

TEST_F(PluginInstallTest, MachineDescriptionListsInstalledPlugins) {
  InstallHost();
  Plugin("viewer").Build(Folder() / "viewer.msi");
  // A different upgrade code and no ProductVersion: not installed, so it must not appear under
  // "plugins".
  MsiPackage()
      .Property("PLUGIN_NAME", "other")
      .Property("UpgradeCode", "{99999999-2222-3333-4444-555555555555}")
      .Build(Folder() / "other.msi");
  ASSERT_EQ(
      Platform::RegisterInstalledProduct(kInstalledCode, L"{11111111-2222-3333-4444-555555555555}",
                                         {{L"VersionString", L"1.2.7"}}),
      0u);
  {
    SystemData data(program_environment_);
    const json::Object info = System::client_info();
    // "plugins" is expected as the last member of the description.
    EXPECT_EQ(info.Names().back(), L"plugins");
    EXPECT_EQ(json::ToString(info[L"plugins"].AsObject()), L"{\"viewer\":\"1.2.7\"}");
  }
  // Once SystemData is gone, "plugins" in the client description is empty again.
  EXPECT_TRUE(System::client_info()[L"plugins"].AsObject().Empty());
}

}  // namespace
}  // namespace Quillbeacon
