#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Helpers/LogCapture.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/JSON.h"
#include "LibSystem/ClientDescription.h"
#include "Platform/System/MachineFacts.h"

namespace Quillbeacon {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using Testing::LogCapture;
using Testing::TempEnvironment;
using Testing::WriteFile;

// A model of the system's device classes, pointed at through the environment.
class MachineDescriptionTest : public testing::Test {
 protected:
  MachineDescriptionTest() {
    environment_.Set("QUILLBEACON_SYS_CLASS_DIR", classes_.string());
    fs::create_directories(classes_ / "net");
    fs::create_directories(classes_ / "power_supply");
  }
  ~MachineDescriptionTest() override { System::SetPluginProvider(nullptr); }

  struct Adapter {
    const char* name;
    int index;
    int hardware;
    const char* address;
    bool device = false;
    bool wireless = false;
  };
  void AddAdapter(const Adapter& a) {
    const fs::path folder = classes_ / "net" / a.name;
    fs::create_directories(folder);
    WriteFile(folder / "ifindex", std::to_string(a.index) + "\n");
    WriteFile(folder / "type", std::to_string(a.hardware) + "\n");
    WriteFile(folder / "address", std::string(a.address) + "\n");
    if (a.device)
      fs::create_directories(folder / "device");
    if (a.wireless)
      fs::create_directories(folder / "wireless");
  }
  void AddSupply(const std::string& name, std::vector<std::pair<std::string, std::string>> facts) {
    const fs::path folder = classes_ / "power_supply" / name;
    fs::create_directories(folder);
    for (const auto& [file, value] : facts)
      WriteFile(folder / file, value + "\n");
  }

  TempEnvironment environment_;
  fs::path classes_ = environment_.home() / "sys-class";
};

TEST_F(MachineDescriptionTest, ClientIdIsAUuidTextKeptForTheProcess) {
  const std::wstring id = System::client_id();
  ASSERT_EQ(id.size(), 36u);
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23)
      EXPECT_EQ(id[i], L'-') << i;
    else
      EXPECT_TRUE((id[i] >= L'0' && id[i] <= L'9') || (id[i] >= L'a' && id[i] <= L'f')) << i;
  }
  EXPECT_EQ(System::client_id(), id);

  std::vector<std::wstring> seen(8);
  std::vector<std::thread> threads;
  for (auto& text : seen)
    threads.emplace_back([&text] { text = System::client_id(); });
  for (auto& thread : threads)
    thread.join();
  for (const auto& text : seen)
    EXPECT_EQ(text, id);
}

TEST_F(MachineDescriptionTest, DigestIsReadInWindowsUuidByteOrder) {
  System::Digest digest;
  for (std::uint8_t i = 0; i < digest.size(); ++i)
    digest[i] = i;
  EXPECT_EQ(System::FormatClientId(digest), L"03020100-0504-0706-0809-0a0b0c0d0e0f");

  const System::Digest abc = System::ComputeMd5("abc", 3);
  EXPECT_EQ(System::FormatClientId(abc), L"98500190-d23c-b04f-d696-3f7d28e17f72");
}

// The ids that installations already have: a fixed account and address, and the filler alone.
TEST_F(MachineDescriptionTest, TheIdOfAFixedBufferStaysAsItWas) {
  const std::string filler = "Quillbeacon/client-id/filler/2e8f41c07d93b5a6c";
  ASSERT_EQ(filler.size(), System::kClientIdBufferSize);
  std::string account = filler;
  const std::string name("QBHOST\\jürgen", 14);
  account.replace(0, name.size() + 1, name + '\0');
  account.replace(38, 8, std::string("\x52\x54\x00\x12\x34\x56\x00\x00", 8));
  const std::vector<std::pair<std::string, std::wstring>> cases = {
      {account, L"d974bfd1-ce31-4fdc-1514-0e69cdbd9d3c"},
      {filler, L"6c60f7a2-9469-83fc-5ac3-1ec12826dccb"},
  };
  for (const auto& [buffer, id] : cases) {
    EXPECT_EQ(System::FormatClientId(System::ComputeMd5(buffer.data(), buffer.size())), id);
  }
}

TEST_F(MachineDescriptionTest, AdaptersComeInIndexOrderWithTheirKinds) {
  AddAdapter({"lo", 1, 772, "00:00:00:00:00:00"});
  AddAdapter({"wlan0", 2, 1, "a0:b1:c2:d3:e4:f5", true, true});
  AddAdapter({"eth0", 4, 1, "52:54:00:12:34:56", true});
  AddAdapter({"docker0", 3, 1, "02:42:ac:11:00:01"});
  std::vector<Platform::IP_ADAPTER_INFO> adapters;
  ASSERT_TRUE(Platform::GetAdaptersInfo(adapters));
  std::vector<std::string> names;
  std::vector<Platform::DWORD> types;
  for (const auto& adapter : adapters) {
    names.push_back(adapter.AdapterName);
    types.push_back(adapter.Type);
  }
  EXPECT_THAT(names, ElementsAre("wlan0", "docker0", "eth0"));
  EXPECT_THAT(types, ElementsAre(Platform::IF_TYPE_IEEE80211, Platform::MIB_IF_TYPE_OTHER,
                                 Platform::MIB_IF_TYPE_ETHERNET));
  EXPECT_EQ(adapters[2].AddressLength, 6u);
  EXPECT_THAT(adapters[2].Address, ElementsAre(0x52, 0x54, 0x00, 0x12, 0x34, 0x56, 0, 0));
}

TEST_F(MachineDescriptionTest, ClientIdBufferTakesTheAccountAndTheFirstWiredAddress) {
  char name[64] = {};
  Platform::DWORD length = sizeof name;
  ASSERT_TRUE(Platform::GetUserNameExA(Platform::NameSamCompatible, name, &length));
  ASSERT_NE(std::strchr(name, '\\'), nullptr);

  // Neither wireless nor virtual adapters count: the filler stays at the end.
  const System::ClientIdBuffer nothing = System::MakeClientIdBuffer();
  AddAdapter({"wlan0", 2, 1, "a0:b1:c2:d3:e4:f5", true, true});
  AddAdapter({"br0", 3, 1, "02:42:ac:11:00:01"});
  EXPECT_EQ(System::MakeClientIdBuffer(), nothing);

  AddAdapter({"enp3s0", 5, 1, "52:54:00:12:34:56", true});
  AddAdapter({"enp4s0", 6, 1, "52:54:00:ff:ff:ff", true});
  const System::ClientIdBuffer wired = System::MakeClientIdBuffer();
  if (length < 38) {
    EXPECT_EQ(std::memcmp(wired.data(), name, length + 1), 0);
    EXPECT_TRUE(std::equal(wired.begin(), wired.begin() + 38, nothing.begin()));
  }
  EXPECT_THAT(std::vector<std::uint8_t>(wired.begin() + 38, wired.end()),
              ElementsAre(0x52, 0x54, 0x00, 0x12, 0x34, 0x56, 0, 0));
  EXPECT_NE(System::ComputeMd5(wired.data(), wired.size()),
            System::ComputeMd5(nothing.data(), nothing.size()));
}

TEST_F(MachineDescriptionTest, MachineTypeFollowsTheSystemBattery) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> supplies;
    std::uint8_t flag;
    const wchar_t* type;
  };
  const Case cases[] = {
      {"no supplies", {}, 128, L"desktop"},
      {"mains only", {{"AC", {{"type", "Mains"}, {"online", "1"}}}}, 128, L"desktop"},
      {"a mouse's battery",
       {{"hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "20"}}}},
       128,
       L"desktop"},
      {"laptop on battery",
       {{"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "50"}}}},
       0,
       L"laptop"},
      {"laptop charging, low",
       {{"AC", {{"type", "Mains"}, {"online", "1"}}},
        {"BAT0", {{"type", "Battery"}, {"status", "Charging"}, {"capacity", "20"}}}},
       2 | 8,
       L"laptop"},
      {"laptop full",
       {{"BAT1", {{"type", "Battery"}, {"status", "Full"}, {"capacity", "100"}}}},
       1,
       L"laptop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(classes_ / "power_supply");
    fs::create_directories(classes_ / "power_supply");
    for (const auto& [name, facts] : c.supplies)
      AddSupply(name, facts);
    Platform::SYSTEM_POWER_STATUS status;
    ASSERT_TRUE(Platform::GetSystemPowerStatus(&status));
    EXPECT_EQ(status.BatteryFlag, c.flag);
    EXPECT_EQ(System::Helpers::GetMachineType(), c.type);
  }
  // A machine without the folder at all has no battery either.
  fs::remove_all(classes_ / "power_supply");
  EXPECT_EQ(System::Helpers::GetMachineType(), L"desktop");
}

TEST_F(MachineDescriptionTest, DescriptionHasItsMembersInOrder) {
  environment_.Set("QUILLBEACON_WINDOWS_VERSION", "6.1.7601");
  environment_.Set("LC_ALL", "");
  environment_.Set("LANG", "de_DE.UTF-8");
  environment_.Set("QUILLBEACON_SCREEN", "1920x1080x2");
  AddSupply("BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "80"}});

  const json::Object info = System::client_info();
  EXPECT_THAT(info.Names(), ElementsAre(L"client_version", L"machine_type", L"os", L"os_version",
                                        L"os_version_enhanced", L"locale", L"system_metrics",
                                        L"system_dlls", L"system_stats", L"plugins"));
  EXPECT_EQ(info[L"client_version"].AsString(), L"0.73.886 ");
  EXPECT_EQ(info[L"machine_type"].AsString(), L"laptop");
  EXPECT_EQ(info[L"os"].AsString(), L"windows");
  EXPECT_EQ(info[L"os_version"].AsString(), L"6.1");

  const json::Object version = info[L"os_version_enhanced"].AsObject();
  EXPECT_EQ(json::ToString(version),
            L"{\"major_version\":6,\"minor_version\":1,\"build_number\":7601,"
            L"\"service_pack_string\":\"Service Pack 1\",\"service_pack_major\":1,"
            L"\"service_pack_minor\":0,\"suite_mask\":256,\"product_type\":1}");
  EXPECT_EQ(json::ToString(info[L"locale"].AsObject()),
            L"{\"locale_id\":1031,\"locale_name\":\"de-DE\"}");
  EXPECT_EQ(json::ToString(info[L"system_metrics"].AsObject()),
            L"{\"monitors\":2,\"screen_width\":1920,\"screen_height\":1080,"
            L"\"virtual_Screen_width\":3840,\"virtual_Screen_height\":1080,\"mouse\":1,"
            L"\"mouse_buttons\":3,\"mouse_wheel\":1,\"mouse_wheel_horizontal\":0,\"camera\":0}");
  // There is no system HTTP library to name here.
  EXPECT_TRUE(info[L"system_dlls"].AsObject().Empty());
  EXPECT_EQ(info[L"system_stats"].AsObject().Names(), std::vector<std::wstring>{L"up_time"});
  EXPECT_GE(info[L"system_stats"][L"up_time"].AsNumber(), 0);
  EXPECT_TRUE(info[L"plugins"].AsObject().Empty());
}

TEST_F(MachineDescriptionTest, OlderWindowsHasNoLocaleNameAndAHeadlessScreen) {
  environment_.Set("QUILLBEACON_WINDOWS_VERSION", "5.1.2600");
  environment_.Set("LC_ALL", "");
  environment_.Set("LANG", "en_US.UTF-8");
  environment_.Set("QUILLBEACON_SCREEN", "");
  const json::Object info = System::client_info();
  EXPECT_EQ(info[L"os_version"].AsString(), L"5.1");
  EXPECT_EQ(json::ToString(info[L"locale"].AsObject()), L"{\"locale_id\":1033}");
  EXPECT_EQ(info[L"system_metrics"][L"screen_width"].AsNumber(), 1024);
  EXPECT_EQ(info[L"system_metrics"][L"monitors"].AsNumber(), 1);
}

TEST_F(MachineDescriptionTest, AnUnreadableFactDoesNotFailTheDescription) {
  LogCapture log;
  // Something else stands where the power supplies are listed.
  fs::remove_all(classes_ / "power_supply");
  WriteFile(classes_ / "power_supply", "");
  Platform::SYSTEM_POWER_STATUS status;
  EXPECT_FALSE(Platform::GetSystemPowerStatus(&status));
  EXPECT_THROW(System::Helpers::GetMachineType(), WindowsError);

  const json::Object info = System::client_info();
  EXPECT_EQ(info.Size(), 10u);
  EXPECT_EQ(info[L"machine_type"].AsString(), L"desktop");
  EXPECT_TRUE(log.Contains("Exception raised - WindowsError - 'GetSystemPowerStatus'"));
}

// The HTTP library is looked for on every request made before sign-in; not finding it is an
// answer, not an error.
TEST_F(MachineDescriptionTest, AMissingHttpLibraryLogsNoError) {
  LogCapture log;
  EXPECT_TRUE(System::Helpers::GetSystemDlls().Empty());
  EXPECT_TRUE(System::client_info()[L"system_dlls"].AsObject().Empty());
  EXPECT_FALSE(log.Contains("LoadLibrary"));
  EXPECT_THAT(log.Levels(), testing::Not(testing::Contains(1)));
}

TEST_F(MachineDescriptionTest, PluginsComeFromTheirProvider) {
  System::SetPluginProvider([] {
    json::Object plugins;
    plugins[L"Outlook"] = L"1.2.3";
    return plugins;
  });
  EXPECT_EQ(json::ToString(System::client_info()[L"plugins"].AsObject()),
            L"{\"Outlook\":\"1.2.3\"}");

  System::SetPluginProvider([]() -> json::Object { throw std::runtime_error("unreadable"); });
  EXPECT_TRUE(System::client_info()[L"plugins"].AsObject().Empty());
}

}  // namespace
}  // namespace Quillbeacon
