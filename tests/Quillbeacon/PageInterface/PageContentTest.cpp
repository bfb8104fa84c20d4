// The pages and resources the build ships hold everything the program asks them for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "Helpers/LogCapture.h"
#include "Helpers/TempFolder.h"
#include "Platform/Resources/Resources.h"
#include "Quillbeacon/PageInterface/Resources.h"

namespace Quillbeacon {
namespace {

using ::testing::HasSubstr;

// Every test reads from this built program folder, the same one the program itself starts from.
const std::filesystem::path kProgramFolder = QUILLBEACON_PROGRAM_FOLDER;

// The built archive and resource module, reached the way the program reaches them.
class PageContentTest : public ::testing::Test {
 protected:
  // The resource module from "resources" is made the current instance, so Resources::LoadStringW
  // below reads its strings from it.
  void SetUp() override {
    module_ = Platform::LoadResourceModule(kProgramFolder / "resources");
    ASSERT_NE(module_, nullptr);
    Platform::SetResourceInstance(module_);
  }
  void TearDown() override { Platform::FreeResourceModule(module_); }

  // Content that must come from the archive, not the resource module.
  std::string FromArchive(const std::wstring& path) {
    std::ostringstream out;
    // A failed load is reported with its path but still returns what was written, so the caller's
    // checks then fail on the partial text.
    EXPECT_TRUE(content_.LoadZipContent(path, out)) << path;
    return out.str();
  }

  // Declared before content_, so it is constructed first and destroyed last.
  Testing::TempEnvironment environment_;
  ProgramContent content_{kProgramFolder};
  Platform::HRESMODULE module_ = nullptr;
};

TEST_F(PageContentTest, ArchiveHoldsEveryPageWithTheFunctionsTheProgramCalls) {
  const std::map<std::wstring, std::vector<std::string>> pages = {
      {L"/send_bundle.htm",
       {"qb_add_to_bundle", "qb_create_group", "qb_handle_error", "qb_show_window",
        "handleReconnected", "init:", "showHistory:", "showSettings:", "showTips:"}},
      {L"/connect.htm", {"showLogin", "showVerify", "newUserFailed", "connectFailed"}},
      {L"/status.htm",
       {"onUploadProgress:", "onProgressError:", "onUploadFinished:", "loadBundles:"}},
      {L"/plugins.htm", {}},
      {L"/zendesk.htm", {}},
      {L"/about.htm", {}},
      {L"/error.htm", {"error_number = 0;"}},
      {L"/error_support.htm", {"error_number = 0;"}},
  };
  // Each page must be HTML and contain every listed name; an empty list checks only for "<html>".
  for (const auto& [path, names] : pages) {
    const std::string page = FromArchive(path);
    EXPECT_THAT(page, HasSubstr("<html>")) << path;
    for (const std::string& name : names)
      EXPECT_THAT(page, HasSubstr(name)) << path;
  }
  EXPECT_THAT(FromArchive(L"framework/qb.js"), HasSubstr("qb.AutoSizeWindow = function"));
  EXPECT_THAT(FromArchive(L"framework/page.js"), HasSubstr("function handleBeforeMenu("));
  // The first eight bytes are the PNG signature, so the binary file must come out of the archive
  // unaltered.
  EXPECT_EQ(FromArchive(L"windowsphotoviewer.png").substr(0, 8), "\x89PNG\r\n\x1a\n");
}

TEST_F(PageContentTest, ResourceModuleHoldsStringsIconsMenusAndTheSound) {
  // Ids 5002 to 5011 inclusive: ten strings, none of which may be empty.
  for (std::uint32_t id = 5002; id <= 5011; ++id)
    EXPECT_NE(Resources::LoadStringW(id), L"") << id;
  // Ids 1000 to 1017 inclusive: eighteen icon groups.
  for (std::uint32_t id = 1000; id <= 1017; ++id)
    EXPECT_NE(Platform::FindResourceW(module_, id, Platform::RT_GROUP_ICON), nullptr) << id;
  EXPECT_NE(Platform::FindResourceW(module_, 4000u, L"WAVE"), nullptr);

  // The menus carry the commands the icon and the edit menu act on.
  const std::map<std::uint32_t, std::set<int>> menus = {
      {2000, {3000, 3001, 3002, 3003, 3004, 3005, 3006, 3007, 3008}},
      {2001, {3008, 3009, 3010, 3011, 3012}},
  };
  // Each menu resource is JSON, and only the first submenu's items are read.
  for (const auto& [id, commands] : menus) {
    const Platform::HRSRC menu = Platform::FindResourceW(module_, id, Platform::RT_MENU);
    ASSERT_NE(menu, nullptr) << id;
    const char* data =
        static_cast<const char*>(Platform::LockResource(Platform::LoadResource(module_, menu)));
    // The parse is bounded by SizeofResource, so the data needs no terminating zero.
    const auto json = nlohmann::json::parse(data, data + Platform::SizeofResource(module_, menu));
    std::set<int> found;
    // at() throws on a missing key or index, which fails the test; items without "id" are not
    // counted.
    for (const auto& item : json.at("submenus").at(0).at("items")) {
      if (item.contains("id"))
        found.insert(item.at("id").get<int>());
    }
    // Comparing sets catches missing and extra commands; 3008 is expected in both menus.
    EXPECT_EQ(found, commands) << id;
  }
}

}  // namespace
}  // namespace Quillbeacon
