// The deliverable in the model host: registered, found through the add-in key, loaded by
// CoCreateInstance, connected, and driven through its ribbon callbacks. What it shares goes
// over the real companion channel to a started stand-in of the main program (the main
// program has no handler for these texts yet), which records what arrives.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "LibCommon/JSON.h"
#include "LibCommon/Unicode.h"
#include "Platform/Office/Office.h"
#include "Platform/Registry/Registry.h"
#include "Platform/System/System.h"
#include "support/CompanionReceiverRecord.h"
#include "support/ModelHost.h"
#include "support/TempFolder.h"

namespace Quillbeacon {
namespace {

namespace fs = std::filesystem;
using namespace Platform;
using namespace std::chrono_literals;
using Testing::ModelObject;

// The records of the WM_COPYDATA messages: kind and text, once `count` have arrived (bounded).
std::vector<std::pair<std::string, std::wstring>> WaitForTexts(const fs::path& record,
                                                               std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  for (;;) {
    std::vector<std::pair<std::string, std::wstring>> texts;
    for (const std::string& line : Testing::ReadLines(record)) {
      if (line.rfind("copydata ", 0) != 0)
        continue;
      const auto words = Testing::Words(line + " ");
      texts.emplace_back(words.at(1),
                         FromUtf16Le(Testing::FromHex(words.size() > 3 ? words[3] : "")));
    }
    if (texts.size() >= count || std::chrono::steady_clock::now() >= deadline)
      return texts;
    std::this_thread::sleep_for(10ms);
  }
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

  // Outlook 2010 started with the explorer showing the item; the add-in's callbacks.
  IDispatch* Start(ModelObject* item) {
    selection_ = host_.Selection({item});
    explorer_ = host_.Explorer(selection_);
    const auto add_ins = host_.StartAddIns(host_.Application(L"14.0.7015.1000", explorer_));
    EXPECT_EQ(add_ins.size(), 1u);
    if (add_ins.empty())
      return nullptr;
    EXPECT_EQ(add_ins[0].prog_id, L"Quillbeacon.Outlook.Connect");
    EXPECT_NE(add_ins[0].ribbon_xml.find(L"Quillbeacon_Tab_Mail"), std::wstring::npos);
    return add_ins[0].callbacks;
  }

  Testing::TempEnvironment environment_;
  fs::path temp_ = environment_.home() / "tmp ü";
  fs::path install_ = environment_.home() / "Programme Zoë 程序";
  Testing::ModelHost host_;
  ModelObject* selection_ = nullptr;
  ModelObject* explorer_ = nullptr;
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
    const std::wstring prefix = L"file://" + FromPath(temp_) + L"/";
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << ToUtf8(url);
    EXPECT_EQ(url.substr(url.size() - 4), L".jpg");  // whatever the attachment's own type
    EXPECT_EQ(Testing::ReadFile(ToPath(url.substr(7))), contents[i]);
  }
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

}  // namespace
}  // namespace Quillbeacon
