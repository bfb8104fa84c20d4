// The deliverable in the model host: registered, found through the add-in key, loaded by
// CoCreateInstance, connected, and driven through its ribbon callbacks. What it shares goes
// over the real companion channel to a started stand-in of the main program (the main
// program has no handler for these texts yet), which records what arrives.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Helpers/BoundedWait.h"
#include "Helpers/CompanionReceiverRecord.h"
#include "Helpers/FolderWatch.h"
#include "Helpers/ModelHost.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/JSON.h"
#include "LibCommon/Unicode.h"
#include "Platform/Office/Office.h"
#include "Platform/Registry/Registry.h"
#include "Platform/System/MachineFacts.h"

namespace Quillbeacon {
namespace {

namespace fs = std::filesystem;
using namespace Platform;
using namespace std::chrono_literals;
using Testing::ModelObject;

// The records of the WM_COPYDATA messages: kind and text, once `count` have arrived (bounded).
std::vector<std::pair<std::string, std::wstring>> ReadTexts(const fs::path& record) {
  std::vector<std::pair<std::string, std::wstring>> texts;
  for (const std::string& line : Testing::ReadLines(record)) {
    if (line.rfind("copydata ", 0) != 0)
      continue;
    const auto words = Testing::Words(line + " ");
    texts.emplace_back(words.at(1),
                       FromUtf16Le(Testing::FromHex(words.size() > 3 ? words[3] : "")));
  }
  return texts;
}

// The texts the receiver recorded, once there are `count` of them (or what there is at the
// suite's bound), looked at again whenever the record changes.
std::vector<std::pair<std::string, std::wstring>> WaitForTexts(const fs::path& record,
                                                               std::size_t count) {
  Testing::HoldsAfterChangesIn(
      record.parent_path(), [&] { return ReadTexts(record).size() >= count; }, Testing::kWaitLimit);
  return ReadTexts(record);
}

class HostTest : public ::testing::Test {
 protected:
  HostTest() {
    Testing::AdoptOrphans();
    fs::create_directories(temp_);
    environment_.Set("TMPDIR", temp_.string());
    // Installed as the installer would: the add-in and the main program in one folder that
    // "ButtonPluginPath" names, the add-in registered for the user.
    fs::create_directories(install_);
    fs::copy_file(OUTLOOK_ADDIN_LIBRARY, install_ / "Outlook-Quillbeacon.so");
    fs::copy(fs::path(OUTLOOK_ADDIN_LIBRARY).parent_path() / "Outlook-Quillbeacon.resources",
             install_ / "Outlook-Quillbeacon.resources", fs::copy_options::recursive);
    fs::copy_file(COMPANION_RECEIVER, install_ / "Quillbeacon");
    HKEY key{};
    RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Quillbeacon", 0, nullptr, 0, KEY_ALL_ACCESS,
                    nullptr, &key, nullptr);
    const std::string path = ToUtf16Le(FromPath(install_ / "Outlook-Quillbeacon.so") + L'\0');
    RegSetValueExW(key, L"ButtonPluginPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.data()),
                   static_cast<DWORD>(path.size()));
    RegCloseKey(key);
    HMODULE module = LoadLibrary((install_ / "Outlook-Quillbeacon.so").string());
    auto install =
        reinterpret_cast<HRESULT (*)(bool, const char16_t*)>(GetProcAddress(module, "DllInstall"));
    EXPECT_EQ(install(true, u"user"), S_OK);
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  }
  ~HostTest() override {
    if (auto ready = Testing::WaitForLine(install_ / "received.txt", "ready ", 0ms))
      Testing::KillAndReap(static_cast<pid_t>(std::stol(Testing::Words(*ready).at(1))));
    CoUninitialize();
  }

  // Outlook 2010 (or that version) started with the explorer showing the item; the add-in's
  // callbacks.
  IDispatch* Start(ModelObject* item, const std::wstring& version = L"14.0.7015.1000") {
    selection_ = host_.Selection({item});
    explorer_ = host_.Explorer(selection_);
    host_.GiveCommandBars(explorer_);
    application_ = host_.Application(version, explorer_);
    const auto add_ins = host_.StartAddIns(application_);
    EXPECT_EQ(add_ins.size(), 1u);
    if (add_ins.empty())
      return nullptr;
    EXPECT_EQ(add_ins[0].prog_id, L"Quillbeacon.Outlook.Connect");
    EXPECT_NE(
        add_ins[0].ribbon_xml.find(version.starts_with(L"12") ? L"Quillbeacon_Tab_NewMailMessage"
                                                              : L"Quillbeacon_Tab_Mail"),
        std::wstring::npos);
    return add_ins[0].callbacks;
  }

  // A button's text property.
  static std::wstring Text(ModelObject* object, std::u16string_view name) {
    const Variant* value = object->Property(name);
    return value != nullptr && value->vt == VT_BSTR ? BstrText(value->bstrVal) : L"";
  }
  static bool Flag(ModelObject* object, std::u16string_view name) {
    const Variant* value = object->Property(name);
    return value != nullptr && value->vt == VT_BOOL && value->boolVal == VARIANT_TRUE;
  }
  static std::size_t Sinks(ModelObject* source, const IID& events) {
    return source->Events(events)->Connections();
  }
  static void Click(ModelObject* button) {
    VARIANT_BOOL cancel = VARIANT_FALSE;
    VARIANT cancel_flag;
    cancel_flag.vt = VT_BYREF | VT_BOOL;
    cancel_flag.pboolVal = &cancel;
    button->Events(Office::_CommandBarButtonEvents)
        ->Fire(Office::kButtonClick, {Variant(static_cast<IDispatch*>(button)), cancel_flag});
    EXPECT_EQ(cancel, VARIANT_FALSE);
  }

  Testing::TempEnvironment environment_;
  fs::path temp_ = environment_.home() / "tmp ü";
  fs::path install_ = environment_.home() / "Programme Zoë 程序";
  Testing::ModelHost host_;
  ModelObject* selection_ = nullptr;
  ModelObject* explorer_ = nullptr;
  ModelObject* application_ = nullptr;
};

TEST_F(HostTest, SharedPhotosArriveAsOneBundleEach) {
  ModelObject* mail = host_.Item({false,
                                  L"Zoë",
                                  L"",
                                  {{L"beach.jpg", 120000},
                                   {L"Łódź 夜.png", 64000},
                                   {L"notes.txt", 50000},
                                   {L"logo.gif", 3000}},
                                  {}});
  IDispatch* callbacks = Start(mail);
  ASSERT_NE(callbacks, nullptr);
  Variant enabled;
  ModelObject* share = host_.Control(L"Quillbeacon_Mail_Share", explorer_);
  ASSERT_EQ(
      InvokeByName(
          callbacks, u"GetEnabled", DISPATCH_METHOD,
          {Variant(static_cast<IDispatch*>(host_.Control(L"Quillbeacon_Tab_Mail", explorer_)))},
          &enabled),
      S_OK);
  EXPECT_EQ(enabled.boolVal, VARIANT_TRUE);

  Variant ignored;
  ASSERT_EQ(InvokeByName(callbacks, u"SharePhoto", DISPATCH_METHOD,
                         {Variant(static_cast<IDispatch*>(share))}, &ignored),
            S_OK);

  // The main program was not running: the add-in started it. Two photos pass: the text file is
  // no photo and the logo is under 40000 bytes. (The hand-over is synchronous: all has arrived.)
  const auto texts = WaitForTexts(install_ / "received.txt", 2);
  ASSERT_EQ(texts.size(), 2u);
  const std::vector<std::string> contents = {"photo beach.jpg", "photo Łódź 夜.png"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(texts[i].first, "0");
    const json::Object bundle = json::Parse(texts[i].second);
    EXPECT_EQ(bundle[L"plugin"].AsString(), L"Outlook");
    const json::Array photos = bundle[L"photos"].AsArray();
    ASSERT_EQ(photos.Size(), 1u);
    const std::wstring url = photos[0][L"url"].AsString();
    // Saved where only the user can read them, never in the shared temporary folder.
    const fs::path folder = environment_.home() / "run" / "Quillbeacon" / "Photos from mail";
    const std::wstring prefix = L"file://" + FromPath(folder) + L"/";
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << ToUtf8(url);
    EXPECT_EQ(url.substr(url.size() - 4), L".jpg");  // whatever the attachment's own type
    EXPECT_EQ(Testing::ReadFile(ToPath(url.substr(7))), contents[i]);
    EXPECT_EQ(fs::status(ToPath(url.substr(7))).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
  }
  EXPECT_TRUE(fs::is_empty(temp_));
}

TEST_F(HostTest, APhotoTheProgramDoesNotTakeIsNotLeftBehind) {
  // The main program that starts cannot take what it is sent.
  const fs::path program = install_ / "Quillbeacon";
  fs::remove(program);
  Testing::WriteFile(program, "#!/bin/sh\nexec '" + std::string(COMPANION_RECEIVER) + "' '" +
                                  (install_ / "received.txt").string() + "' refuse\n");
  fs::permissions(program, fs::perms::owner_all);
  ModelObject* mail = host_.Item({false, L"Zo\u00eb", L"", {{L"\u00e9t\u00e9.jpg", 90000}}, {}});
  IDispatch* callbacks = Start(mail);
  ASSERT_NE(callbacks, nullptr);
  Variant ignored;
  ASSERT_EQ(
      InvokeByName(
          callbacks, u"SharePhoto", DISPATCH_METHOD,
          {Variant(static_cast<IDispatch*>(host_.Control(L"Quillbeacon_Mail_Share", explorer_)))},
          &ignored),
      S_OK);
  // The hand-over is synchronous: the photo was refused when the call returned.
  ASSERT_EQ(WaitForTexts(install_ / "received.txt", 1).size(), 1u);
  EXPECT_TRUE(fs::is_empty(environment_.home() / "run" / "Quillbeacon" / "Photos from mail"));
}

TEST_F(HostTest, ThePeopleOfAMailArriveAsAGroup) {
  using Testing::List;
  using Testing::Person;
  const Testing::RecipientSpec team =
      List(L"Team 張", L"00000000DCA740C8", 2,
           {Person(L"Cy", L"cy@example.org"),
            // The list inside itself is left out the second time.
            List(L"Team 張", L"00000000DCA740C8", 2, {Person(L"Dee", L"dee@example.org")})});
  const Testing::RecipientSpec empty_list = List(L"Nobody", L"00000000DCA740C9", 1, {}, 5);
  ModelObject* mail = host_.Item(
      {false,
       L"Zoë Ånström",
       L"zoe@example.org",
       {},
       {Person(L"Bo \"B\" Lund", L"bo@example.org"), team, empty_list, Person(L"Room 4", L"", 7)}});
  IDispatch* callbacks = Start(mail);
  ASSERT_NE(callbacks, nullptr);
  Variant ignored;
  ASSERT_EQ(InvokeByName(callbacks, u"CreateGroup", DISPATCH_METHOD,
                         {Variant(static_cast<IDispatch*>(
                             host_.Control(L"Quillbeacon_Mail_CreateGroup", explorer_)))},
                         &ignored),
            S_OK);
  const auto texts = WaitForTexts(install_ / "received.txt", 1);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].first, "1");
  EXPECT_EQ(texts[0].second,
            LR"({"contacts":[{"name":"Zoë Ånström","email":"zoe@example.org","type":"from"},)"
            LR"({"name":"Bo \"B\" Lund","email":"bo@example.org","type":"to"},)"
            LR"({"name":"Team 張","email":"","type":"cc","members":[)"
            LR"({"name":"Cy","email":"cy@example.org","type":"cc"}]},)"
            LR"({"name":"Room 4","email":"","type":""}]})");
}

// What the bundles from `first` on shared: the content of each one's photo.
std::vector<std::string> SharedContents(
    const std::vector<std::pair<std::string, std::wstring>>& texts, std::size_t first) {
  std::vector<std::string> contents;
  for (std::size_t i = first; i < texts.size(); ++i) {
    const json::Object bundle = json::Parse(texts[i].second);
    contents.push_back(
        Testing::ReadFile(ToPath(bundle[L"photos"][0][L"url"].AsString().substr(7))));
  }
  return contents;
}

// "Share via" on a picture in the mail's text shares the attachment that the picture shows,
// and nothing when that attachment cannot be told.
TEST_F(HostTest, SharingAnInlinePictureSharesThatPictureOnly) {
  const Testing::ItemSpec spec{false,
                               L"Zoë",
                               L"",
                               {{L"a.jpg", 50000, L"image001.jpg@01DA2B3C.5D6E7F80"},
                                {L"b 图.png", 60000, L"image002.png@01DA2B3C.5D6E7F80"},
                                {L"c.jpg", 70000}},
                               {}};
  IDispatch* callbacks = Start(host_.Item(spec));
  ASSERT_NE(callbacks, nullptr);
  const std::wstring inline_picture = L"Quillbeacon_ContextMenu_InlinePicture";
  const std::wstring picture_table = L"Quillbeacon_ContextMenu_ReadOnlyMailPicutreTable";
  struct Case {
    const char* name;
    std::wstring control;
    bool open;  // the mail is open in an editor
    std::vector<Testing::InlineShapeSpec> selected;
    std::vector<std::string> shared;
  };
  const Case cases[] = {
      {"a linked picture",
       inline_picture,
       true,
       {{4, L"image002.png@01DA2B3C.5D6E7F80", 0}},
       {"photo b 图.png"}},
      {"an embedded picture", picture_table, true, {{1, L"", 3}}, {"photo c.jpg"}},
      {"a picture of another type", inline_picture, true, {{3, L"", 0}}, {}},
      {"a linked picture that names no attachment",
       inline_picture,
       true,
       {{4, L"image009.jpg@01DA2B3C.5D6E7F80", 0}},
       {}},
      {"an embedded picture past the attachments", picture_table, true, {{1, L"", 4}}, {}},
      {"an embedded picture without a field", inline_picture, true, {{1, L"", 0}}, {}},
      {"a shape of no picture type", picture_table, true, {{7, L"", 1}}, {}},
      {"two pictures",
       inline_picture,
       true,
       {{4, L"image001.jpg@01DA2B3C.5D6E7F80", 0}, {1, L"", 3}},
       {}},
      {"no picture", inline_picture, true, {}, {}},
      {"not open in an editor", picture_table, false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelObject* mail = host_.Item(spec);
    ModelObject* context = host_.Explorer(host_.Selection({mail}));
    if (c.open) {
      ModelObject* inspector = host_.OpenInEditor(mail, c.selected);
      // The inline-picture menu is the open item's own; the picture table the reading pane's.
      if (c.control == inline_picture)
        context = inspector;
    }
    const std::size_t before = ReadTexts(install_ / "received.txt").size();
    Variant ignored;
    ASSERT_EQ(InvokeByName(callbacks, u"SharePhoto", DISPATCH_METHOD,
                           {Variant(static_cast<IDispatch*>(host_.Control(c.control, context)))},
                           &ignored),
              S_OK);
    // The hand-over is synchronous: what was shared has arrived.
    const auto texts = WaitForTexts(install_ / "received.txt", before + c.shared.size());
    EXPECT_EQ(SharedContents(texts, before), c.shared);
  }
}

// Host calls that fail or answer nonsense: every callback still returns an HRESULT.
TEST_F(HostTest, NoExceptionCrossesACallback) {
  ModelObject* mail = host_.Item({false, L"Zoë", L"", {{L"a.jpg", 90000}}, {}});
  IDispatch* callbacks = Start(mail);
  ASSERT_NE(callbacks, nullptr);

  ModelObject* id_not_text = host_.New({Platform::Office::IRibbonControl::kIid});
  id_not_text->SetProperty(u"Id", Variant(static_cast<IDispatch*>(mail)));
  ModelObject* failing_context = host_.New({Platform::Office::IRibbonControl::kIid});
  failing_context->SetProperty(u"Id", Variant(L"Quillbeacon_Tab_Mail"));
  failing_context->SetMethod(u"Context", [](WORD, const DispatchArguments&, VARIANT*) -> HRESULT {
    throw std::runtime_error("host failed");
  });
  ModelObject* bad_count = host_.New({Platform::Outlook::Selection::kIid});
  bad_count->SetProperty(u"Count", Variant(L"many"));
  ModelObject* bad_explorer = host_.Explorer(bad_count);

  struct Case {
    const char* name;
    std::u16string callback;
    IDispatch* control;
    HRESULT expected;
  };
  const Case cases[] = {
      {"Id is an object", u"GetEnabled", id_not_text, DISP_E_TYPEMISMATCH},
      {"Id is an object, content", u"GetContent", id_not_text, DISP_E_TYPEMISMATCH},
      {"Context fails", u"GetEnabled", failing_context, S_OK},
      {"Count is text", u"GetVisible", host_.Control(L"Quillbeacon_Tab_Mail", bad_explorer),
       DISP_E_TYPEMISMATCH},
      {"Count is text, share", u"SharePhoto",
       host_.Control(L"Quillbeacon_Mail_Share", bad_explorer), S_OK},
      {"no control", u"GetVisibleAttachments", nullptr, S_OK},
      {"no control, group", u"CreateGroup", nullptr, S_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Variant result;
    EXPECT_EQ(InvokeByName(callbacks, c.callback, DISPATCH_METHOD,
                           {c.control == nullptr ? Variant() : Variant(c.control)}, &result),
              c.expected);
  }
  // Nothing was shared or sent on the way.
  EXPECT_FALSE(fs::exists(install_ / "received.txt"));
}

// Outlook 2007: the toolbar on the explorer, enabled for what the selection offers, and its
// share button hands the photos over.
TEST_F(HostTest, TheToolbarFollowsTheSelectionAndShares) {
  ModelObject* mail = host_.Item({false, L"Zoë", L"", {{L"été.jpg", 40000}}, {}});
  ModelObject* nothing_to_share = host_.Item({false, L"", L"", {{L"logo.jpg", 39999}}, {}});
  ASSERT_NE(Start(mail, L"12.0.6423.1000"), nullptr);
  ASSERT_EQ(host_.Children(explorer_).size(), 1u);
  ModelObject* bar = host_.Children(explorer_)[0];
  EXPECT_EQ(Text(bar, u"Name"), L"Quillbeacon");
  EXPECT_EQ(bar->Property(u"Position")->lVal, 1);
  EXPECT_TRUE(Flag(bar, u"Temporary"));
  EXPECT_TRUE(Flag(bar, u"Visible"));
  const auto& buttons = host_.Children(bar);
  ASSERT_EQ(buttons.size(), 2u);
  const struct {
    std::wstring tag;
    std::wstring tooltip;
  } expected[] = {{L"mainsharephoto", L"Share attached photo(s)"},
                  {L"maincreategroup", L"Create Quillbeacon Group"}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(ToUtf8(expected[i].tag));
    EXPECT_EQ(Text(buttons[i], u"Tag"), expected[i].tag);
    EXPECT_EQ(Text(buttons[i], u"TooltipText"), expected[i].tooltip);
    EXPECT_EQ(buttons[i]->Property(u"Style")->lVal, 1);
    EXPECT_TRUE(Flag(buttons[i], u"Visible"));
    EXPECT_EQ(Sinks(buttons[i], Office::_CommandBarButtonEvents), 1u);
  }
  // Outlook 12: the context menus' events too.
  EXPECT_EQ(Sinks(application_, Outlook::ApplicationEvents_11), 1u);
  EXPECT_EQ(Sinks(explorer_, Outlook::ExplorerEvents_10), 1u);

  host_.Select(explorer_, host_.Selection({nothing_to_share}));
  explorer_->Events(Outlook::ExplorerEvents_10)->Fire(Outlook::kSelectionChange, {});
  EXPECT_FALSE(Flag(buttons[0], u"Enabled"));
  EXPECT_FALSE(Flag(buttons[1], u"Enabled"));
  host_.Select(explorer_, selection_);
  explorer_->Events(Outlook::ExplorerEvents_10)->Fire(Outlook::kFolderSwitch, {});
  EXPECT_TRUE(Flag(buttons[0], u"Enabled"));
  EXPECT_TRUE(Flag(buttons[1], u"Enabled"));

  Click(buttons[0]);
  const auto texts = WaitForTexts(install_ / "received.txt", 1);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].first, "0");
  const json::Object bundle = json::Parse(texts[0].second);
  EXPECT_EQ(Testing::ReadFile(ToPath(bundle[L"photos"][0][L"url"].AsString().substr(7))),
            "photo été.jpg");
}

// Outlook 2007's context menus: the add-in's entries while a menu is open, their clicks, and
// nothing left connected once it closes.
TEST_F(HostTest, ContextMenusOfferAndShareUntilTheyClose) {
  // A small photo: the attachment menu offers it (no size check); the item menu offers, and
  // its click shares, only the photo of the least size or more.
  ModelObject* mail =
      host_.Item({false,
                  L"Zoë Ånström",
                  L"zoe@example.org",
                  {{L"klein 小.jpg", 30000}, {L"notes.txt", 90000}, {L"groß.jpg", 40000}},
                  {}});
  ASSERT_NE(Start(mail, L"12.0.6423.1000"), nullptr);
  ConnectionPoint* application_events = application_->Events(Outlook::ApplicationEvents_11);
  // The item menu's entries for the selection, their popup checked.
  const auto open_item_menu = [&](ModelObject* selection) {
    ModelObject* item_menu = host_.CommandBar();
    application_events->Fire(
        Outlook::kItemContextMenuDisplay,
        {Variant(static_cast<IDispatch*>(item_menu)), Variant(static_cast<IDispatch*>(selection))});
    EXPECT_EQ(host_.Children(item_menu).size(), 1u);
    if (host_.Children(item_menu).empty())
      return std::vector<ModelObject*>{};
    ModelObject* popup = host_.Children(item_menu)[0];
    EXPECT_EQ(Text(popup, u"Caption"), L"Quillbeacon");
    EXPECT_TRUE(Flag(popup, u"Enabled"));
    return host_.Children(Testing::ModelHost::Member(popup, u"CommandBar"));
  };

  auto entries = open_item_menu(selection_);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(Text(entries[0], u"Tag"), L"sharephoto");
  EXPECT_EQ(Text(entries[0], u"Caption"), L"Share attached photo(s)");
  EXPECT_EQ(entries[0]->Property(u"Style")->lVal, 3);
  EXPECT_EQ(Text(entries[1], u"Tag"), L"creategroup");
  EXPECT_EQ(Text(entries[1], u"Caption"), L"Create Quillbeacon Group");
  EXPECT_TRUE(Flag(entries[1], u"BeginGroup"));

  // The group: the sender.
  Click(entries[1]);
  auto texts = WaitForTexts(install_ / "received.txt", 1);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].first, "1");
  EXPECT_EQ(texts[0].second,
            LR"({"contacts":[{"name":"Zoë Ånström","email":"zoe@example.org","type":"from"}]})");
  application_events->Fire(Outlook::kContextMenuClose, {Variant(std::int32_t{0})});
  EXPECT_EQ(Sinks(entries[0], Office::_CommandBarButtonEvents), 0u);
  EXPECT_EQ(Sinks(entries[1], Office::_CommandBarButtonEvents), 0u);

  // The photos: the large one only.
  entries = open_item_menu(selection_);
  ASSERT_EQ(entries.size(), 2u);
  Click(entries[0]);
  application_events->Fire(Outlook::kContextMenuClose, {Variant(std::int32_t{0})});
  texts = WaitForTexts(install_ / "received.txt", 2);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1].first, "0");
  EXPECT_EQ(Testing::ReadFile(
                ToPath(json::Parse(texts[1].second)[L"photos"][0][L"url"].AsString().substr(7))),
            "photo groß.jpg");

  // A mail with a small photo only: the item menu offers its people and no photo.
  entries = open_item_menu(host_.Selection({host_.Item(
      {false, L"Bo", L"bo@example.org", {{L"logo.png", 39999}, {L"sig.gif", 200}}, {}})}));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(Text(entries[0], u"Tag"), L"creategroup");
  application_events->Fire(Outlook::kContextMenuClose, {Variant(std::int32_t{0})});

  ModelObject* attachment_menu = host_.CommandBar();
  application_events->Fire(
      Outlook::kAttachmentContextMenuDisplay,
      {Variant(static_cast<IDispatch*>(attachment_menu)),
       Variant(static_cast<IDispatch*>(host_.AttachmentSelection(mail, {1, 2})))});
  ASSERT_EQ(host_.Children(attachment_menu).size(), 1u);
  ModelObject* share_via = host_.Children(attachment_menu)[0];
  EXPECT_EQ(Text(share_via, u"Tag"), L"sharevia");
  EXPECT_EQ(Text(share_via, u"Caption"), L"Share via Quillbeacon");
  Click(share_via);
  texts = WaitForTexts(install_ / "received.txt", 3);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[2].first, "0");
  const json::Object bundle = json::Parse(texts[2].second);
  EXPECT_EQ(Testing::ReadFile(ToPath(bundle[L"photos"][0][L"url"].AsString().substr(7))),
            "photo klein 小.jpg");
  application_events->Fire(Outlook::kContextMenuClose, {Variant(std::int32_t{3})});
  EXPECT_EQ(Sinks(share_via, Office::_CommandBarButtonEvents), 0u);

  // A menu of two items offers nothing.
  ModelObject* two_items = host_.CommandBar();
  application_events->Fire(Outlook::kItemContextMenuDisplay,
                           {Variant(static_cast<IDispatch*>(two_items)),
                            Variant(static_cast<IDispatch*>(host_.Selection({mail, mail})))});
  EXPECT_TRUE(host_.Children(two_items).empty());
}

// An open item's changes ask the ribbon again; closing it disconnects and forgets it.
TEST_F(HostTest, AnOpenItemRefreshesTheRibbonUntilItCloses) {
  ModelObject* mail = host_.Item({false, L"Zoë", L"", {{L"a.jpg", 90000}}, {}});
  IDispatch* callbacks = Start(mail);
  ASSERT_NE(callbacks, nullptr);
  // Outlook 14: no context-menu events.
  EXPECT_EQ(Sinks(application_, Outlook::ApplicationEvents_11), 0u);
  int invalidations = 0;
  Variant ignored;
  ASSERT_EQ(
      InvokeByName(callbacks, u"RibbonLoad", DISPATCH_METHOD,
                   {Variant(static_cast<IDispatch*>(host_.Ribbon(&invalidations)))}, &ignored),
      S_OK);
  ModelObject* inspectors = Testing::ModelHost::Member(application_, u"Inspectors");
  ModelObject* inspector = host_.Inspector(mail);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    inspectors->Events(Outlook::InspectorsEvents)
        ->Fire(Outlook::kNewInspector, {Variant(static_cast<IDispatch*>(inspector))});
    ASSERT_EQ(Sinks(mail, Outlook::ItemEvents_10), 1u);
    ConnectionPoint* item_events = mail->Events(Outlook::ItemEvents_10);
    const int before = invalidations;
    for (DISPID change : {Outlook::kItemPropertyChange, Outlook::kItemAttachmentAdd,
                          Outlook::kItemAttachmentRemove}) {
      item_events->Fire(change, {Variant(L"Subject")});
    }
    EXPECT_EQ(invalidations, before + 3);
    // Closed and forgotten: the next time it opens it is connected again.
    item_events->Fire(Outlook::kItemClose, {});
    EXPECT_EQ(Sinks(mail, Outlook::ItemEvents_10), 0u);
  }
}

// Turned off in the host's add-in list, the add-in hears nothing and leaves no toolbar;
// turned on again, it has one toolbar whose buttons work.
TEST_F(HostTest, TurnedOffAndOnAgainTheAddInHasOneWorkingToolbar) {
  ModelObject* mail = host_.Item({false, L"Zoë", L"zoe@example.org", {{L"été.jpg", 90000}}, {}});
  ASSERT_NE(Start(mail, L"12.0.6423.1000"), nullptr);
  ModelObject* inspectors = Testing::ModelHost::Member(application_, u"Inspectors");
  inspectors->Events(Outlook::InspectorsEvents)
      ->Fire(Outlook::kNewInspector, {Variant(static_cast<IDispatch*>(host_.Inspector(mail)))});
  ASSERT_EQ(host_.Children(explorer_).size(), 1u);
  ModelObject* old_share = host_.Children(host_.Children(explorer_)[0])[0];
  ASSERT_EQ(Sinks(old_share, Office::_CommandBarButtonEvents), 1u);
  ASSERT_EQ(Sinks(mail, Outlook::ItemEvents_10), 1u);

  host_.StopAddIns();
  EXPECT_TRUE(host_.Children(explorer_).empty());
  EXPECT_EQ(Sinks(old_share, Office::_CommandBarButtonEvents), 0u);
  EXPECT_EQ(Sinks(application_, Outlook::ApplicationEvents_11), 0u);
  EXPECT_EQ(Sinks(explorer_, Outlook::ExplorerEvents_10), 0u);
  EXPECT_EQ(Sinks(inspectors, Outlook::InspectorsEvents), 0u);
  EXPECT_EQ(Sinks(mail, Outlook::ItemEvents_10), 0u);
  // The item menu gets no entry of the add-in's.
  ModelObject* item_menu = host_.CommandBar();
  application_->Events(Outlook::ApplicationEvents_11)
      ->Fire(Outlook::kItemContextMenuDisplay, {Variant(static_cast<IDispatch*>(item_menu)),
                                                Variant(static_cast<IDispatch*>(selection_))});
  EXPECT_TRUE(host_.Children(item_menu).empty());

  const auto add_ins = host_.StartAddIns(application_);
  ASSERT_EQ(add_ins.size(), 1u);
  ASSERT_EQ(host_.Children(explorer_).size(), 1u);
  const auto& buttons = host_.Children(host_.Children(explorer_)[0]);
  ASSERT_EQ(buttons.size(), 2u);
  for (ModelObject* button : buttons)
    EXPECT_EQ(Sinks(button, Office::_CommandBarButtonEvents), 1u);
  EXPECT_EQ(Sinks(application_, Outlook::ApplicationEvents_11), 1u);
  EXPECT_EQ(Sinks(explorer_, Outlook::ExplorerEvents_10), 1u);
  Click(buttons[0]);
  const auto texts = WaitForTexts(install_ / "received.txt", 1);
  EXPECT_EQ(SharedContents(texts, 0), std::vector<std::string>{"photo été.jpg"});
}

// The command-bar events object by itself: which Tag a button needs to be heard, one button of
// a kind at a time.
TEST_F(HostTest, CommandBarEventsListenByTag) {
  ModelObject* mail = host_.Item({false, L"Zoë", L"", {}, {}});
  ASSERT_NE(Start(mail), nullptr);
  const IID command_bar_events = MakeGuid("9ABBA85F-758C-4C76-BB60-04C7DEBC73CA");
  const struct {
    std::wstring tag;
    std::size_t sinks;
  } cases[] = {
      {L"sharevia", 1},    {L"mainsharephoto", 1}, {L"sharephoto", 1}, {L"maincreategroup", 1},
      {L"creategroup", 1}, {L"ShareVia", 0},       {L"other", 0},      {L"", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.tag));
    IDispatch* events = nullptr;
    ASSERT_EQ(CoCreateInstance(MakeGuid("927FEB36-FD34-4AE6-9BA8-79800076BEC3"), nullptr,
                               CLSCTX_INPROC_SERVER, command_bar_events,
                               reinterpret_cast<void**>(&events)),
              S_OK);
    ModelObject* bar = host_.CommandBar();
    for (int i = 0; i < 2; ++i) {
      Variant made;
      ASSERT_EQ(InvokeByName(Testing::ModelHost::Member(bar, u"Controls"), u"Add", DISPATCH_METHOD,
                             {Variant(std::int32_t{1})}, &made),
                S_OK);
      host_.Children(bar).back()->SetProperty(u"Tag", Variant(c.tag));
    }
    ModelObject* button = host_.Children(bar)[0];
    ModelObject* second = host_.Children(bar)[1];
    const Variant argument(static_cast<IDispatch*>(button));
    const std::uint32_t unheld = button->References();
    EXPECT_EQ(InvokeByName(events, u"AddButton", DISPATCH_METHOD, {argument}, nullptr), S_OK);
    EXPECT_EQ(Sinks(button, Office::_CommandBarButtonEvents), c.sinks);
    // The events object holds the button it hears.
    const std::uint32_t held = button->References();
    EXPECT_EQ(held, unheld + c.sinks);
    // A second button of the kind is refused while the first is heard, and the first stays
    // the one held.
    const std::uint32_t second_references = second->References();
    EXPECT_EQ(InvokeByName(events, u"AddButton", DISPATCH_METHOD,
                           {Variant(static_cast<IDispatch*>(second))}, nullptr),
              c.sinks == 1 ? E_FAIL : S_OK);
    EXPECT_EQ(Sinks(second, Office::_CommandBarButtonEvents), 0u);
    EXPECT_EQ(second->References(), second_references);
    EXPECT_EQ(button->References(), held);
    EXPECT_EQ(InvokeByName(events, u"RemoveButton", DISPATCH_METHOD, {argument}, nullptr), S_OK);
    EXPECT_EQ(Sinks(button, Office::_CommandBarButtonEvents), 0u);
    EXPECT_EQ(button->References(), unheld);
    events->Release();
  }
}

}  // namespace
}  // namespace Quillbeacon
