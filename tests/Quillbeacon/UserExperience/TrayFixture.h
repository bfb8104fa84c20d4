#pragma once
// What the tests of the notification-area icon share: a resource module of their own, in place as
// the program's, whose icons 1000-1017 each hold their id in their colour and whose tips read
// "tip <id>"; and the user interface's commands, recorded.

#include <filesystem>
#include <string>
#include <vector>

#include "Helpers/IconFile.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/Unicode.h"
#include "Platform/Resources/Resources.h"
#include "Platform/Windowing/Icons.h"
#include "Quillbeacon/UserExperience/TaskbarIcon.h"

namespace Quillbeacon::Testing {

// The menu as the icon's menu resource has it: commands 3000-3008 (3001-3004 and 3006 disabled
// until a user signs in), with mnemonics, and two separators.
inline constexpr const char* kTrayMenu = R"({"submenus": [{"text": "Tray", "items": [
  {"id": 3000, "text": "&Sign in..."},
  {"id": 3001, "text": "Send photos...", "disabled": true},
  {"id": 3002, "text": "History", "disabled": true},
  {"id": 3003, "text": "Upload status", "disabled": true},
  {"id": 3004, "text": "Sent photos", "disabled": true},
  {"separator": true},
  {"id": 3006, "text": "Settings...", "disabled": true},
  {"id": 3005, "text": "About"},
  {"id": 3007, "text": "Support"},
  {"separator": true},
  {"id": 3008, "text": "E&xit"}]}]})";

class TrayResources {
 public:
  explicit TrayResources(bool with_menu = true) {
    const std::filesystem::path root = folder_ / "resources";
    std::filesystem::create_directories(root / "14");
    std::filesystem::create_directories(root / "4");
    for (std::uint32_t id = 1000; id <= 1017; ++id)
      WriteFile(root / "14" / (std::to_string(id) + ".ico"), NumberedIconFile(id));
    if (with_menu)
      WriteFile(root / "4" / "2000.json", kTrayMenu);
    WriteFile(root / "strings.json", R"({"5002": "tip 5002", "5003": "tip 5003",
      "5004": "tip 5004 \u00e9t\u00e9 \u5df2\u767b\u5f55", "5005": "tip 5005",
      "5006": "tip 5006"})");
    module_ = Platform::LoadResourceModule(root);
    Platform::SetResourceInstance(module_);
  }
  ~TrayResources() {
    Platform::SetResourceInstance(nullptr);
    Platform::FreeResourceModule(module_);
  }
  TrayResources(const TrayResources&) = delete;
  TrayResources& operator=(const TrayResources&) = delete;

 private:
  TempFolder folder_;
  Platform::HRESMODULE module_ = nullptr;
};

// The id of a fixture icon: the colour of its first pixel; 0 for no icon.
inline Platform::UINT IconId(Platform::HICON icon) {
  const auto images = Platform::GetIconImages(icon);
  return images.empty() ? 0 : images[0].pixels[0] & 0xFFFFFF;
}

class RecordingCommands : public TaskbarIcon::Commands {
 public:
  std::vector<std::string> calls;

  void OnTrayClick() override { calls.push_back("OnTrayClick"); }
  void CheckInternetNow() override { calls.push_back("CheckInternetNow"); }
  void ShowLogin() override { calls.push_back("ShowLogin"); }
  void ShowSendWindow() override { calls.push_back("ShowSendWindow"); }
  void ShowHistory() override { calls.push_back("ShowHistory"); }
  void ShowStatus() override { calls.push_back("ShowStatus"); }
  void ShowSentPhotos() override { calls.push_back("ShowSentPhotos"); }
  void ShowAbout() override { calls.push_back("ShowAbout"); }
  void ShowSettings() override { calls.push_back("ShowSettings"); }
  void ShowSupport() override { calls.push_back("ShowSupport"); }
  void Exit() override { calls.push_back("Exit"); }
};

}  // namespace Quillbeacon::Testing
