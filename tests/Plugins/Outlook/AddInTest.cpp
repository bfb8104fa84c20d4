// The controller's command tables against the model host: what each host version offers for
// each selection.
#include "Plugins/Outlook/AddIn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Helpers/ModelHost.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/Unicode.h"
#include "Platform/Registry/Registry.h"
#include "Plugins/Outlook/Ribbon.h"

#include "EntryIdFixtures.h"

namespace Quillbeacon::Outlook {
namespace {

using namespace Platform;
using Testing::ItemSpec;
using Testing::ModelHost;
using Testing::ModelObject;

// Creates or opens the key and stores the path as REG_SZ. The UTF-16LE bytes include the
// terminating null, so a 3-character path is stored as 8 bytes.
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
  // Every test starts with a non-empty path that contains a space and a non-ASCII letter.
  // WithoutTheMainProgramTheAddInStaysInert clears it to show what happens without a path.
  AddInTest() { SetButtonPluginPath(L"/opt/Quillbeacon Zoë/plugins/button"); }

  // A connected controller in Outlook of that version, whose explorer shows `selection`.
  OutlookAddIn Connected(const std::wstring& version, ModelObject* selection) {
    // The selection given here only fills the explorer. Evaluate and GetContent get their own
    // context through host_.Control.
    OutlookAddIn add_in;
    add_in.OnConnection(host_.Application(version, host_.Explorer(selection)));
    return add_in;
  }

  // Declared before host_, so it is set up first and torn down last.
  Testing::TempEnvironment environment_;
  ModelHost host_;
};

// Recipients of these display types (1 and 5 are lists).
std::vector<Testing::RecipientSpec> Recipients(std::vector<std::int32_t> display_types) {
  // Each entry is a person named Someone with an empty address and the given display type.
  std::vector<Testing::RecipientSpec> recipients;
  for (std::int32_t type : display_types)
    recipients.push_back(Testing::Person(L"Someone", L"", 1, type));
  return recipients;
}

// The attachments are numbered 1 to 4 in AttachmentSelection. beach.JPG (with an upper-case
// extension) meets the 40000-byte size check. logo.png is a photo below that size, notes.txt is
// not a photo, and the last has no name. The recipients are one person and one list.
const ItemSpec kMailWithPhotos{
    false,
    L"Zoë Ånström",
    L"",
    {{L"beach.JPG", 50000}, {L"logo.png", 30000}, {L"notes.txt", 60000}, {L"", 80000}},
    Recipients({0, 1})};
const ItemSpec kMailWithoutAnything{false, L"", L"", {}, {}};
// A meeting with a sender, one person and one 45000-byte .jpeg whose name has a non-ASCII
// character.
const ItemSpec kMeeting{true, L"Bo", L"", {{L"plan 図.jpeg", 45000}}, Recipients({0})};

// Version 12 gets document 401 and version 14 gets document 400. Versions 11 and 15 get an empty
// document, so no ribbon is shown.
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

// The documents' controls, each inside its place (a tab or a context menu).
TEST(RibbonDocumentTest, TheControlsStandWhereTheHostLooksForThem) {
  // The closing text of the tabs' dynamicMenu, shared by every tab place built below.
  const std::string menu_attributes =
      R"(getContent="GetContent" getEnabled="GetEnabled" getImage="GetImage" keytip="P" )"
      R"(screentip="Quillbeacon Outlook Add-in" size="large" )"
      R"(supertip="Share Photos Via Quillbeacon"/>)";
  const std::string share_button = R"(getImage="GetImage" getVisible="GetVisibleAttachments" )"
                                   R"(label="Share via Quill&#38;beacon" onAction="SharePhoto"/>)";
  // One element the document must contain, together with the elements that must appear between its
  // opening tag and the next closing tag of the same kind.
  struct Place {
    int resource;
    std::string opening;  // the place's element
    std::string closing;
    std::vector<std::string> inside;
  };
  // Every tab holds a group and a dynamicMenu whose ids carry `name`. Version 12's new-mail tab is
  // labelled Options; in document 400 the label is Share.
  const auto tab = [&](int resource, const std::string& id_mso, const std::string& name,
                       const std::string& label) {
    return Place{resource,
                 R"(<tab idMso=")" + id_mso + R"(">)",
                 "</tab>",
                 {R"(<group id="Quillbeacon_Group_)" + name + R"(" label="Quillbeacon">)",
                  R"(<dynamicMenu id="Quillbeacon_Tab_)" + name + R"(" label=")" + label + R"(" )" +
                      menu_attributes}};
  };
  // Context menus appear only in document 400. Each holds one share button whose id carries
  // `control`.
  const auto menu = [&](const std::string& id_mso, const std::string& control) {
    return Place{400,
                 R"(<contextMenu idMso=")" + id_mso + R"(">)",
                 "</contextMenu>",
                 {R"(<button id="Quillbeacon_ContextMenu_)" + control + R"(" )" + share_button}};
  };
  // The tabSet entry checks that the attachments tab sits inside the TabSetAttachments set.
  const std::vector<Place> places = {
      tab(401, "TabNewMailMessage", "NewMailMessage", "Options"),
      tab(400, "TabMail", "Mail", "Share"),
      tab(400, "TabNewMailMessage", "NewMailMessage", "Share"),
      tab(400, "TabReadMessage", "ReadMessage", "Share"),
      tab(400, "TabAttachments", "Attachments", "Share"),
      {400,
       R"(<tabSet idMso="TabSetAttachments">)",
       "</tabSet>",
       {R"(<tab idMso="TabAttachments">)"}},
      menu("ContextMenuAttachments", "Attachments"),
      menu("ContextMenuInlinePicture", "InlinePicture"),
      menu("ContextMenuReadOnlyMailPictureTable", "ReadOnlyMailPicutreTable"),
      {400,
       R"(<contextMenu idMso="ContextMenuMailItem">)",
       "</contextMenu>",
       {R"(<dynamicMenu id="Quillbeacon_ContextMenu_MailItem" label="&#38;Quillbeacon" )"
        R"(getContent="GetContent" getEnabled="GetEnabled" getImage="GetImage" )"
        R"(getVisible="GetVisible"/>)"}},
  };
  // The body runs from the first occurrence of the opening tag to the closing tag after it. If the
  // closing tag is missing, find returns npos and substr takes the rest of the document.
  for (const auto& place : places) {
    SCOPED_TRACE(std::to_string(place.resource) + " " + place.opening);
    const std::string document = RibbonXml(place.resource);
    const std::size_t begin = document.find(place.opening);
    ASSERT_NE(begin, std::string::npos);
    const std::string body = document.substr(begin, document.find(place.closing, begin) - begin);
    for (const auto& element : place.inside)
      EXPECT_NE(body.find(element), std::string::npos) << element;
  }
  // Both documents start with the XML declaration and a customUI element whose namespace matches
  // the resource and whose onLoad handler is RibbonLoad.
  for (int resource : {400, 401}) {
    const std::string document = RibbonXml(resource);
    EXPECT_TRUE(document.starts_with(R"(<?xml version="1.0" encoding="utf-8"?>)"));
    EXPECT_NE(
        document.find(std::string(R"(<customUI xmlns=")") +
                      (resource == 400 ? "http://schemas.microsoft.com/office/2009/07/customui"
                                       : "http://schemas.microsoft.com/office/2006/01/customui") +
                      R"(" onLoad="RibbonLoad">)"),
        std::string::npos);
  }
  // Outlook 12's document has no context menus.
  EXPECT_EQ(RibbonXml(401).find("contextMenu"), std::string::npos);
}

// With an empty plugin path, the version stays 0 and no ribbon document is produced.
TEST_F(AddInTest, WithoutTheMainProgramTheAddInStaysInert) {
  SetButtonPluginPath(L"");
  OutlookAddIn add_in = Connected(L"14.0", host_.Selection({}));
  EXPECT_EQ(add_in.version(), 0);
  EXPECT_EQ(add_in.GetCustomUI(), "");
}

// For each selection, what a tab menu (size check on) and an attachment menu (off) count.
TEST_F(AddInTest, CountsPerSelection) {
  // Two separate items built from the same spec, so the two-item case is a genuine multiple
  // selection.
  ModelObject* mail = host_.Item(kMailWithPhotos);
  ModelObject* other_mail = host_.Item(kMailWithPhotos);
  ModelObject* bare = host_.Item(kMailWithoutAnything);
  ModelObject* meeting = host_.Item(kMeeting);
  // `expected` holds the people count first and the photo count second.
  struct Case {
    const char* name;
    ModelObject* context;
    std::wstring control;
    Shareables expected;
  };
  // The meeting counts 2 people (its sender and one person). Two selected items, an empty
  // selection or an unknown control all count {0, 0}. In the attachment cases, the people count
  // still comes from the mail that owns the attachments.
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
  // A fresh add-in is made for each case, so no case can see state left by an earlier one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutlookAddIn add_in = Connected(L"14.0", host_.Selection({}));
    EXPECT_EQ(add_in.Evaluate(host_.Control(c.control, c.context)), c.expected);
  }
  // A null control counts nothing.
  OutlookAddIn add_in = Connected(L"14.0", host_.Selection({}));
  EXPECT_EQ(add_in.Evaluate(nullptr), Shareables{});
}

// GetContent returns a menu document in the namespace for the version. The share button says photo
// for one photo and photos for more than one. The separator appears only when both buttons are
// present. The result is empty for a control that is not a dynamic menu, or when there is nothing
// to offer.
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
  // Both attachments are at least 40000 bytes, so both count and the plural label is used.
  ModelObject* two_photos =
      host_.Item({false, L"", L"", {{L"a.jpg", 40000}, {L"b.gif", 90000}}, {}});
  // No attachments and only a list recipient, so only the group button is offered.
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

// Returns an empty string when the property is missing or does not hold a BSTR.
std::wstring Text(ModelObject* object, std::u16string_view name) {
  const Variant* value = object->Property(name);
  return value != nullptr && value->vt == VT_BSTR ? BstrText(value->bstrVal) : L"";
}

// The tags of a bar's controls, a popup's as "popup(tag, tag)"; a button that begins a group
// is marked "|".
std::wstring Layout(ModelHost& host, ModelObject* bar) {
  // Popups are walked recursively through their CommandBar member, so nested menus appear as
  // caption(tags).
  std::wstring layout;
  for (ModelObject* control : host.Children(bar)) {
    if (!layout.empty())
      layout += L" ";
    if (Is<Office::CommandBarPopup>(static_cast<IDispatch*>(control))) {
      layout += Text(control, u"Caption") + L"(" +
                Layout(host, ModelHost::Member(control, u"CommandBar")) + L")";
      continue;
    }
    const Variant* begins = control->Property(u"BeginGroup");
    if (begins->vt == VT_BOOL && begins->boolVal == VARIANT_TRUE)
      layout += L"| ";
    layout += Text(control, u"Tag");
  }
  return layout;
}

// Outlook 2007's context menus for each selection: the item menu offers the photos that its
// click shares (with the size check), the attachment menu any photo.
TEST_F(AddInTest, ContextMenusPerSelection) {
  // The item menu applies the 40000-byte check: 39999 bytes drops a photo and 40000 bytes keeps
  // it. A sender alone offers the group button.
  ModelObject* mail = host_.Item(kMailWithPhotos);
  // The only attachment is not a photo, so only the sender makes the group button appear.
  ModelObject* people_only = host_.Item({false, L"Bo", L"", {{L"tiny.txt", 90000}}, {}});
  // One photo below the size and no people, so nothing is offered.
  ModelObject* photos_only = host_.Item({false, L"", L"", {{L"small.gif", 1000}}, {}});
  struct Case {
    const char* name;
    std::vector<ModelObject*> items;
    std::wstring expected;
  };
  const std::vector<Case> item_cases = {
      {"no item", {}, L""},
      {"mail with photos and people", {mail}, L"Quillbeacon(sharephoto | creategroup)"},
      {"people only", {people_only}, L"Quillbeacon(creategroup)"},
      {"a small photo only", {photos_only}, L""},
      {"a small photo and people",
       {host_.Item({false, L"Bo", L"", {{L"small.gif", 39999}}, {}})},
       L"Quillbeacon(creategroup)"},
      {"a photo of the least size",
       {host_.Item({false, L"", L"", {{L"big.gif", 40000}}, {}})},
       L"Quillbeacon(sharephoto)"},
      {"meeting", {host_.Item(kMeeting)}, L"Quillbeacon(sharephoto | creategroup)"},
      {"nothing", {host_.Item(kMailWithoutAnything)}, L""},
      {"two items", {mail, people_only}, L""},
  };
  for (const auto& c : item_cases) {
    SCOPED_TRACE(c.name);
    OutlookAddIn add_in = Connected(L"12.0", host_.Selection({}));
    ModelObject* menu = host_.CommandBar();
    add_in.OnItemContextMenuDisplay(menu, host_.Selection(c.items));
    EXPECT_EQ(Layout(host_, menu), c.expected);
    // Each display is paired with a close before the next case's add-in is made.
    add_in.OnContextMenuClose(0);
  }
  struct AttachmentCase {
    const char* name;
    std::vector<std::int32_t> attachments;
    std::wstring expected;
  };
  // beach.JPG 50000, logo.png 30000, notes.txt, a nameless one.
  const AttachmentCase attachment_cases[] = {
      {"a small photo", {2}, L"sharevia"},
      {"photos and a text", {1, 2, 3}, L"sharevia"},
      {"a text", {3}, L""},
      {"no name", {4}, L""},
  };
  // The attachment menu has no size check, so the 30000-byte logo alone still offers the button. A
  // text file or a nameless attachment offers nothing.
  for (const auto& c : attachment_cases) {
    SCOPED_TRACE(c.name);
    OutlookAddIn add_in = Connected(L"12.0", host_.Selection({}));
    ModelObject* menu = host_.CommandBar();
    add_in.OnAttachmentContextMenuDisplay(menu, host_.AttachmentSelection(mail, c.attachments));
    EXPECT_EQ(Layout(host_, menu), c.expected);
    if (!c.expected.empty()) {
      ModelObject* button = host_.Children(menu)[0];
      EXPECT_EQ(Text(button, u"Caption"), L"Share via Quillbeacon");
      // The first button's caption and style are checked only when the menu is not empty.
      EXPECT_EQ(button->Property(u"Style")->lVal, 3);
    }
  }
}

// The toolbar is Outlook 2007's only; its buttons show the bitmaps, their key colour masked.
TEST_F(AddInTest, TheToolbarIsOutlook2007sAndShowsTheBitmaps) {
  // Only a version starting with 12 adds exactly one toolbar, with two buttons. Versions 14 and 11
  // add no child at all to the explorer.
  for (const std::wstring version : {L"12.0.6423.1000", L"14.0.4760.1000", L"11.0"}) {
    SCOPED_TRACE(ToUtf8(version));
    ModelObject* explorer = host_.Explorer(host_.Selection({}));
    host_.GiveCommandBars(explorer);
    OutlookAddIn add_in;
    add_in.OnConnection(host_.Application(version, explorer));
    if (!version.starts_with(L"12")) {
      EXPECT_TRUE(host_.Children(explorer).empty());
      continue;
    }
    ASSERT_EQ(host_.Children(explorer).size(), 1u);
    ModelObject* bar = host_.Children(explorer)[0];
    EXPECT_EQ(Layout(host_, bar), L"mainsharephoto maincreategroup");
    for (ModelObject* button : host_.Children(bar)) {
      const Variant* picture = button->Property(u"Picture");
      const Variant* mask = button->Property(u"Mask");
      ASSERT_EQ(picture->vt, VT_DISPATCH);
      ASSERT_EQ(mask->vt, VT_DISPATCH);
      // The Picture and Mask properties hold the images by dispatch pointer. They are cast here so
      // their pixels can be compared.
      const auto* colours = static_cast<const Picture*>(picture->pdispVal);
      const auto* masked = static_cast<const Picture*>(mask->pdispVal);
      EXPECT_EQ(colours->width(), 16);
      EXPECT_EQ(colours->height(), 16);
      ASSERT_EQ(masked->pixels().size(), colours->pixels().size());
      // The mask is white wherever the image has the key colour and black everywhere else.
      // Requiring at least one pixel of each kind rules out masks that are all clear or all
      // opaque.
      std::size_t transparent = 0;
      for (std::size_t i = 0; i < colours->pixels().size(); ++i) {
        const bool key = colours->pixels()[i] == 0xFF22B14C;  // red 34, green 177, blue 76
        transparent += key ? 1 : 0;
        EXPECT_EQ(masked->pixels()[i], key ? 0xFFFFFFFFu : 0xFF000000u);
      }
      EXPECT_GT(transparent, 0u);
      EXPECT_LT(transparent, colours->pixels().size());
    }
  }
}

// Each ribbon control maps to an icon resource, or to none. The returned picture must match
// IconPicture of that resource pixel for pixel, at 32 by 32.
TEST_F(AddInTest, RibbonPicturesByControl) {
  OutlookAddIn add_in = Connected(L"14.0", host_.Selection({}));
  ModelObject* explorer = host_.Explorer(host_.Selection({}));
  const struct {
    std::wstring control;
    UINT icon;  // 0: none
  } cases[] = {
      {L"Quillbeacon_Tab_Mail", 200},
      {L"Quillbeacon_Tab_Attachments", 200},
      {L"Quillbeacon_ContextMenu_MailItem", 200},
      {L"Quillbeacon_ContextMenu_ReadOnlyMailPicutreTable", 200},
      {L"Quillbeacon_Mail_CreateGroup", 201},
      {L"Quillbeacon_Mail_Share", 202},
      {L"Quillbeacon_Other", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.control));
    const InterfacePtr<Picture> picture = add_in.GetImage(host_.Control(c.control, explorer));
    if (c.icon == 0) {
      EXPECT_FALSE(picture);
      continue;
    }
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->type(), 3);
    // At the system's icon size.
    EXPECT_EQ(picture->width(), 32);
    EXPECT_EQ(picture->height(), 32);
    EXPECT_EQ(picture->pixels(), IconPicture(AddInResources(), c.icon)->pixels());
  }
  // Two of the resources must give different pictures, so two controls cannot silently share the
  // same image.
  EXPECT_NE(IconPicture(AddInResources(), 201)->pixels(),
            IconPicture(AddInResources(), 202)->pixels());
  // A null control gives no picture.
  EXPECT_FALSE(add_in.GetImage(nullptr));
}

TEST(BitmapFileTest, Decodes24BitBitmapsOnly) {
  // A 2 x 2 bitmap, bottom-up: rows of 6 bytes padded to 8.
  std::string file = "BM" + std::string(8, '\0') + std::string("\x36\0\0\0", 4);
  // Writes `value` in `size` little-endian bytes; for example le(40, 4) gives 28 00 00 00.
  auto le = [](std::uint32_t value, int size) {
    std::string bytes;
    for (int i = 0; i < size; ++i)
      bytes += static_cast<char>(value >> (8 * i) & 0xFF);
    return bytes;
  };
  // The 40-byte info header gives width 2, height 2, 1 plane, 24 bits per pixel, no compression
  // and 16 bytes of pixels, followed by zeroed resolution and colour fields. The pixel data
  // therefore starts at byte 54, as the file header says.
  file += le(40, 4) + le(2, 4) + le(2, 4) + le(1, 2) + le(24, 2) + le(0, 4) + le(16, 4) +
          std::string(16, '\0');
  // Bottom row: blue, green; top row: red, the key colour (bytes are blue, green, red).
  file += std::string("\xFF\0\0\0\xFF\0\0\0", 8);
  file += std::string("\0\0\xFF\x4C\xB1\x22\0\0", 8);
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
  ASSERT_TRUE(DecodeBitmapFile(file, width, height, pixels));
  EXPECT_EQ(width, 2);
  EXPECT_EQ(height, 2);
  // Rows come out top-down as ARGB: red and the key colour first, then blue and green.
  EXPECT_EQ(pixels, (std::vector<std::uint32_t>{0xFFFF0000, 0xFF22B14C, 0xFF0000FF, 0xFF00FF00}));

  // Dropping the last padding byte makes the file too short to decode.
  std::string truncated = file.substr(0, file.size() - 1);
  std::string other_depth = file;
  // Byte 28 is the bit count (14 file-header bytes plus 14 into the info header). Any depth other
  // than 24 is refused.
  other_depth[28] = 32;
  std::string not_a_bitmap = file;
  not_a_bitmap[0] = 'X';
  for (const std::string& bad : {truncated, other_depth, not_a_bitmap, std::string()})
    EXPECT_FALSE(DecodeBitmapFile(bad, width, height, pixels));
}

// A list without a key is told apart by the object itself: expanded once however often it
// holds itself, while another keyless list is still expanded.
TEST_F(AddInTest, AKeylessListIsExpandedOnce) {
  using Testing::List;
  using Testing::Person;
  // `reads` counts how many times a member list is read. Loop lists itself twice among its
  // members, alongside Cy and Other.
  int reads = 0;
  ModelObject* loop = host_.AddressEntry(List(L"Loop 環", L"", 1, {}));
  ModelObject* other = host_.AddressEntry(List(L"Other", L"", 1, {Person(L"Dee", L"dee@x.org")}));
  ModelObject* cy = host_.AddressEntry(Person(L"Cy", L"cy@x.org"));
  host_.SetMembers(loop, {loop, cy, loop, other}, &reads);
  OutlookAddIn add_in = Connected(L"14.0", host_.Selection({}));
  VisitedLists visited;
  EXPECT_EQ(json::ToString(add_in.AddListMembers(OutlookAddressEntry(loop), L"to", visited)),
            LR"({"name":"Loop 環","email":"","type":"to","members":[)"
            LR"({"name":"Cy","email":"cy@x.org","type":"to"},)"
            LR"({"name":"Other","email":"","type":"to","members":[)"
            LR"({"name":"Dee","email":"dee@x.org","type":"to"}]}]})");
  // Loop's members were read once: its two self-references were skipped, and Other (a different
  // keyless list) was still expanded with Dee.
  EXPECT_EQ(reads, 1);
  // Reached again in the same group, it is left out.
  EXPECT_TRUE(add_in.AddListMembers(OutlookAddressEntry(loop), L"cc", visited).Empty());
  // The second call shares `visited`, so it returns an empty result without reading the members
  // again.
  EXPECT_EQ(reads, 1);
}

// A contacts-book list reached through another path carries other trailing bytes after its
// identifier; it is still recognised as the list already expanded.
TEST_F(AddInTest, AContactsBookListIsRecognisedWhateverFollowsItsIdentifier) {
  using Testing::List;
  using Testing::Person;
  // Builds a list whose entry id is the fixture bytes followed by `extra` bytes, with the hex text
  // of that id as its address. Lists built this way differ only in those trailing bytes.
  const auto list = [](std::size_t extra, std::vector<Testing::RecipientSpec> members) {
    std::vector<std::uint8_t> bytes = Testing::kContactsBookList;
    bytes.resize(bytes.size() + extra, 0x3C);
    Testing::RecipientSpec spec = List(L"Family Ø", Testing::HexText(bytes), 1, std::move(members));
    spec.entry_id = bytes;
    return spec;
  };
  // The outer list has 4 extra bytes; the nested ones have 20 and 0. All three share the same
  // identifier prefix, so both nested lists count as already expanded and only Cy is left.
  ModelObject* entry = host_.AddressEntry(
      list(4, {Person(L"Cy", L"cy@x.org"), list(20, {Person(L"Dee", L"dee@x.org")}),
               list(0, {Person(L"Eve", L"eve@x.org")})}));
  OutlookAddIn add_in = Connected(L"14.0", host_.Selection({}));
  VisitedLists visited;
  EXPECT_EQ(json::ToString(add_in.AddListMembers(OutlookAddressEntry(entry), L"to", visited)),
            LR"({"name":"Family Ø","email":"","type":"to","members":[)"
            LR"({"name":"Cy","email":"cy@x.org","type":"to"}]})");
}

TEST_F(AddInTest, RefreshInvalidatesTheRibbon) {
  int invalidations = 0;
  OutlookAddIn add_in = Connected(L"14.0", host_.Selection({}));
  // No ribbon has been loaded yet, so this Refresh has nothing to invalidate.
  add_in.Refresh();
  // Once RibbonLoad has supplied the ribbon, the next Refresh invalidates it exactly once.
  add_in.RibbonLoad(host_.Ribbon(&invalidations));
  add_in.Refresh();
  EXPECT_EQ(invalidations, 1);
}

}  // namespace
}  // namespace Quillbeacon::Outlook
