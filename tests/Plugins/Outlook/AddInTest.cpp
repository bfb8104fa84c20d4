// The controller's command tables against the model host: what each host version offers for
// each selection.
#include "Plugins/Outlook/AddIn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LibCommon/Unicode.h"
#include "Platform/Registry/Registry.h"
#include "Plugins/Outlook/Ribbon.h"
#include "support/ModelHost.h"
#include "support/TempFolder.h"

namespace Quillbeacon::Outlook {
namespace {

using namespace Platform;
using Testing::ItemSpec;
using Testing::ModelHost;
using Testing::ModelObject;

void SetButtonPluginPath(const std::wstring& path) {
  HKEY key{};
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Quillbeacon", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const std::string bytes = ToUtf16Le(path + L'\0');
  RegSetValueExW(key, L"ButtonPluginPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                 static_cast<DWORD>(bytes.size()));
  RegCloseKey(key);
}

class AddInTest : public ::testing::Test {
 protected:
  AddInTest() { SetButtonPluginPath(L"/opt/Quillbeacon Zoë/plugins/button"); }

  // A connected controller in Outlook of that version, whose explorer shows `selection`.
  OutlookAddIn Connected(const std::wstring& version, ModelObject* selection) {
    OutlookAddIn add_in;
    add_in.OnConnection(host_.Application(version, host_.Explorer(selection)));
    return add_in;
  }

  Testing::TempEnvironment environment_;
  ModelHost host_;
};

// Recipients of these display types (1 and 5 are lists).
std::vector<Testing::RecipientSpec> Recipients(std::vector<std::int32_t> display_types) {
  std::vector<Testing::RecipientSpec> recipients;
  for (std::int32_t type : display_types)
    recipients.push_back(Testing::Person(L"Someone", L"", 1, type));
  return recipients;
}

const ItemSpec kMailWithPhotos{
    false,
    L"Zoë Ånström",
    L"",
    {{L"beach.JPG", 50000}, {L"logo.png", 30000}, {L"notes.txt", 60000}, {L"", 80000}},
    Recipients({0, 1})};
const ItemSpec kMailWithoutAnything{false, L"", L"", {}, {}};
const ItemSpec kMeeting{true, L"Bo", L"", {{L"plan 図.jpeg", 45000}}, Recipients({0})};

TEST_F(AddInTest, TheRibbonDocumentFollowsTheVersion) {
  EXPECT_EQ(Connected(L"12.0.6423.1000", host_.Selection({})).GetCustomUI(),
            std::string(RibbonXml(401)));
  EXPECT_EQ(Connected(L"14.0.4760.1000", host_.Selection({})).GetCustomUI(),
            std::string(RibbonXml(400)));
  EXPECT_EQ(Connected(L"11.0.8303", host_.Selection({})).GetCustomUI(), "");
  EXPECT_EQ(Connected(L"15.0", host_.Selection({})).GetCustomUI(), "");
  EXPECT_NE(RibbonXml(400).find(kNamespace2010), std::string_view::npos);
  EXPECT_NE(RibbonXml(401).find(kNamespace2007), std::string_view::npos);
}

TEST_F(AddInTest, WithoutTheMainProgramTheAddInStaysInert) {
  SetButtonPluginPath(L"");
  OutlookAddIn add_in = Connected(L"14.0", host_.Selection({}));
  EXPECT_EQ(add_in.version(), 0);
  EXPECT_EQ(add_in.GetCustomUI(), "");
}

// For each selection, what a tab menu (size check on) and an attachment menu (off) count.
TEST_F(AddInTest, CountsPerSelection) {
  ModelObject* mail = host_.Item(kMailWithPhotos);
  ModelObject* other_mail = host_.Item(kMailWithPhotos);
  ModelObject* bare = host_.Item(kMailWithoutAnything);
  ModelObject* meeting = host_.Item(kMeeting);
  struct Case {
    const char* name;
    ModelObject* context;
    std::wstring control;
    Shareables expected;
  };
  const std::vector<Case> cases = {
      {"no item", host_.Explorer(host_.Selection({})), L"Quillbeacon_Tab_Mail", {0, 0}},
      // Sender 1, a person 1, a list 2; one photo of 40000 bytes or more.
      {"mail with photos",
       host_.Explorer(host_.Selection({mail})),
       L"Quillbeacon_Tab_Mail",
       {4, 1}},
      {"mail with photos, item menu",
       host_.Explorer(host_.Selection({mail})),
       L"Quillbeacon_ContextMenu_MailItem",
       {4, 1}},
      {"mail opened", host_.Inspector(mail), L"Quillbeacon_Tab_ReadMessage", {4, 1}},
      {"mail without attachments or people",
       host_.Explorer(host_.Selection({bare})),
       L"Quillbeacon_Tab_Mail",
       {0, 0}},
      {"meeting", host_.Explorer(host_.Selection({meeting})), L"Quillbeacon_Tab_Mail", {2, 1}},
      {"two items",
       host_.Explorer(host_.Selection({mail, other_mail})),
       L"Quillbeacon_Tab_Mail",
       {0, 0}},
      // No size check: the small logo counts too.
      {"read-only picture table",
       host_.AttachmentSelection(mail, {1, 2, 3}),
       L"Quillbeacon_ContextMenu_ReadOnlyMailPicutreTable",
       {4, 2}},
      {"attachment menu",
       host_.AttachmentSelection(mail, {2}),
       L"Quillbeacon_ContextMenu_Attachments",
       {4, 1}},
      {"unknown control", host_.Explorer(host_.Selection({mail})), L"Quillbeacon_Other", {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutlookAddIn add_in = Connected(L"14.0", host_.Selection({}));
    EXPECT_EQ(add_in.Evaluate(host_.Control(c.control, c.context)), c.expected);
  }
  OutlookAddIn add_in = Connected(L"14.0", host_.Selection({}));
  EXPECT_EQ(add_in.Evaluate(nullptr), Shareables{});
}

TEST_F(AddInTest, DynamicMenus) {
  const std::wstring share1 =
      L"<button id=\"Quillbeacon_Mail_Share\" label=\"&#38;Share attached photo\" "
      L"onAction=\"SharePhoto\" getImage=\"GetImage\" supertip=\"Share Photos Via Quillbeacon\"/>";
  const std::wstring share2 =
      L"<button id=\"Quillbeacon_Mail_Share\" label=\"&#38;Share attached photos\" "
      L"onAction=\"SharePhoto\" getImage=\"GetImage\" supertip=\"Share Photos Via Quillbeacon\"/>";
  const std::wstring separator = L"<menuSeparator id=\"separator\"/>";
  const std::wstring group =
      L"<button id=\"Quillbeacon_Mail_CreateGroup\" label=\"&#38;Create Quillbeacon Group\" "
      L"onAction=\"CreateGroup\" getImage=\"GetImage\" supertip=\"Share Photos Via Quillbeacon\"/>";
  const std::wstring open2010 =
      L"<menu xmlns=\"http://schemas.microsoft.com/office/2009/07/customui\">";
  const std::wstring open2007 =
      L"<menu xmlns=\"http://schemas.microsoft.com/office/2006/01/customui\">";
  ModelObject* mail = host_.Item(kMailWithPhotos);
  ModelObject* two_photos =
      host_.Item({false, L"", L"", {{L"a.jpg", 40000}, {L"b.gif", 90000}}, {}});
  ModelObject* people_only = host_.Item({false, L"Bo", L"", {}, Recipients({5})});
  struct Case {
    const char* name;
    std::wstring version;
    ModelObject* item;
    std::wstring control;
    std::wstring expected;
  };
  const std::vector<Case> cases = {
      {"one photo and people", L"14.0", mail, L"Quillbeacon_Tab_Mail",
       open2010 + share1 + separator + group + L"</menu>"},
      {"Outlook 2007", L"12.0", mail, L"Quillbeacon_Tab_NewMailMessage",
       open2007 + share1 + separator + group + L"</menu>"},
      {"two photos", L"14.0", two_photos, L"Quillbeacon_Tab_Mail", open2010 + share2 + L"</menu>"},
      {"people only", L"14.0", people_only, L"Quillbeacon_ContextMenu_MailItem",
       open2010 + group + L"</menu>"},
      {"not a menu control", L"14.0", mail, L"Quillbeacon_ContextMenu_Attachments", L""},
      {"nothing to offer", L"14.0", host_.Item(kMailWithoutAnything), L"Quillbeacon_Tab_Mail", L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutlookAddIn add_in = Connected(c.version, host_.Selection({}));
    EXPECT_EQ(
        add_in.GetContent(host_.Control(c.control, host_.Explorer(host_.Selection({c.item})))),
        c.expected);
  }
}

TEST_F(AddInTest, RefreshInvalidatesTheRibbon) {
  int invalidations = 0;
  OutlookAddIn add_in = Connected(L"14.0", host_.Selection({}));
  add_in.Refresh();
  add_in.RibbonLoad(host_.Ribbon(&invalidations));
  add_in.Refresh();
  EXPECT_EQ(invalidations, 1);
}

}  // namespace
}  // namespace Quillbeacon::Outlook
