/*
 * Tests a loader that serves a folder of files through Windows-style resource calls. Subfolders
 * named by number are numeric types, such as 23 for RT_HTML and 3 for RT_ICON, and other
 * subfolders are named types. File names without their last extension are resource names, and
 * strings.json is the string table. The fixture builds such a folder and loads it. Tests read
 * resources through FindResourceW, LoadResource, LockResource and SizeofResource, or read strings
 * with LoadStringW, and check the last error after each failure. Separate tests cover bad module
 * folders, freed handles, and how ResourceLibrary throws and logs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "Helpers/LogCapture.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/Exceptions.h"
#include "Platform/Resources/Resources.h"

namespace Quillbeacon::Platform {
namespace {

using Testing::TempFolder;
using Testing::WriteFile;

// The explicit length of 16 keeps the embedded zero bytes. Built from the literal alone, the
// string would stop at the first NUL, and the test could not show that binary content comes back
// whole.
const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// A resource module as the build lays it out, with a file beside it that no name may reach.
class ResourcesTest : public ::testing::Test {
 protected:
  // Settings.HTML checks that an upper-case extension is still dropped. blank.htm gives a
  // zero-size resource.
  void SetUp() override {
    std::filesystem::create_directories(module_ / "23");
    std::filesystem::create_directories(module_ / "js");
    std::filesystem::create_directories(module_ / "png");
    std::filesystem::create_directories(module_ / "3");
    WriteFile(module_ / "23" / "connect.htm", "<html>connect</html>");
    WriteFile(module_ / "23" / "Settings.HTML", "<html>settings</html>");
    WriteFile(module_ / "23" / "blank.htm", "");
    WriteFile(module_ / "js" / "qb.js", "var qb = {};");
    WriteFile(module_ / "js" / "jquery.min.js", "jquery");
    WriteFile(module_ / "png" / "windowsphotoviewer.png", kPng);
    WriteFile(module_ / "3" / "1000.ico", "icon");
    WriteFile(module_ / "strings.json",
              R"({"5003": "Not signed in", "5009": "Uploading %d photos", "42": "caf\u00e9",
                  "7": ""})");
    // secret.htm lies one level above the module, so the traversal names in the failure test have
    // a real file they could reach.
    WriteFile(folder_ / "secret.htm", "secret");
    handle_ = LoadResourceModule(module_);
    // A fatal failure here skips the test body, and TearDown then skips the null handle.
    ASSERT_NE(handle_, nullptr);
  }
  void TearDown() override {
    if (handle_ != nullptr)
      FreeResourceModule(handle_);
  }

  // The marker strings keep a failed lookup apart from every expected content, including the empty
  // one for blank.
  std::string Content(const ResourceId& name, const ResourceId& type) {
    HRSRC resource = FindResourceW(handle_, name, type);
    if (resource == nullptr)
      return "<not found>";
    const void* data = LockResource(LoadResource(handle_, resource));
    if (data == nullptr)
      return "<not loaded>";
    // The length comes from SizeofResource, not from a terminator, so kPng and the empty blank.htm
    // compare exactly.
    return std::string(static_cast<const char*>(data), SizeofResource(handle_, resource));
  }

  TempFolder folder_;
  // Members initialize in declaration order, so folder_ already exists when this path is built
  // from it.
  std::filesystem::path module_ = folder_ / "resources";
  HRESMODULE handle_ = nullptr;
};

// Names match without case. Only the last extension is dropped, so "jquery.min" finds
// jquery.min.js. 1000u under RT_ICON finds 3/1000.ico by number.
TEST_F(ResourcesTest, FindsResourcesByTypeAndId) {
  struct Case {
    ResourceId name;
    ResourceId type;
    std::string content;
  };
  const Case cases[] = {
      {L"connect", RT_HTML, "<html>connect</html>"},
      {L"CONNECT", RT_HTML, "<html>connect</html>"},  // names compare without case
      {L"settings", RT_HTML, "<html>settings</html>"},
      {L"blank", RT_HTML, ""},
      {L"qb", L"js", "var qb = {};"},
      {L"QB", L"JS", "var qb = {};"},
      {L"jquery.min", L"js", "jquery"},
      {L"windowsphotoviewer", L"png", kPng},
      {1000u, RT_ICON, "icon"},
  };
  for (const Case& c : cases) {
    // Both connect cases share this label.
    SCOPED_TRACE(c.content);
    EXPECT_EQ(Content(c.name, c.type), c.content);
  }
}

// Each case must return null and set one specific error. An unknown name in a known type gives
// NAME_NOT_FOUND, and an unknown type gives TYPE_NOT_FOUND. A name or type that could act as a
// path, such as dots, separators, an absolute path, an empty string or an embedded NUL, gives
// ERROR_INVALID_NAME.
TEST_F(ResourcesTest, MissingResourcesAndForeignNamesFailWithTheirErrors) {
  struct Case {
    ResourceId name;
    ResourceId type;
    DWORD error;
  };
  const Case cases[] = {
      {L"missing", RT_HTML, ERROR_RESOURCE_NAME_NOT_FOUND},
      {L"connect", L"css", ERROR_RESOURCE_TYPE_NOT_FOUND},
      {L"connect", 24u, ERROR_RESOURCE_TYPE_NOT_FOUND},
      {1000u, RT_HTML, ERROR_RESOURCE_NAME_NOT_FOUND},
      // A name that is a number in text is a name, not the number.
      {L"1000", RT_ICON, ERROR_RESOURCE_NAME_NOT_FOUND},
      // Names from outside never become paths.
      {L"..", RT_HTML, ERROR_INVALID_NAME},
      {L".", RT_HTML, ERROR_INVALID_NAME},
      {L"../secret", RT_HTML, ERROR_INVALID_NAME},
      {L"..\\secret", RT_HTML, ERROR_INVALID_NAME},
      {(folder_ / "secret").wstring(), RT_HTML, ERROR_INVALID_NAME},
      {L"", RT_HTML, ERROR_INVALID_NAME},
      {std::wstring(L"connect\0x", 9), RT_HTML, ERROR_INVALID_NAME},
      {L"secret", L"..", ERROR_INVALID_NAME},
      {L"passwd", L"/etc", ERROR_INVALID_NAME},
      {L"strings", L".", ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) {
    // A ResourceId holds either a number or a name. The wide name is narrowed by truncating each
    // character, which is enough for a trace label.
    SCOPED_TRACE(c.name.is_number() ? std::to_string(c.name.number())
                                    : std::string(c.name.name().begin(), c.name.name().end()));
    // Clearing the error first proves the call set it, rather than leaving one from an earlier
    // case.
    SetLastError(0);
    EXPECT_EQ(FindResourceW(handle_, c.name, c.type), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST_F(ResourcesTest, ResourceDataStaysWhileTheModuleIsLoaded) {
  HRSRC resource = FindResourceW(handle_, L"connect", RT_HTML);
  ASSERT_NE(resource, nullptr);
  HGLOBAL first = LoadResource(handle_, resource);
  // Read once: a changed file does not change what the module answers.
  WriteFile(module_ / "23" / "connect.htm", "changed");
  EXPECT_EQ(LoadResource(handle_, resource), first);
  // 20 is the length of "<html>connect</html>" as it was first read. The 7 bytes of "changed" do
  // not count.
  EXPECT_EQ(SizeofResource(handle_, resource), 20u);

  // Two threads that race on loading qb.js must both get the same non-null block.
  HGLOBAL from_threads[2] = {};
  std::thread a(
      [&] { from_threads[0] = LoadResource(handle_, FindResourceW(handle_, L"qb", L"js")); });
  std::thread b(
      [&] { from_threads[1] = LoadResource(handle_, FindResourceW(handle_, L"qb", L"js")); });
  a.join();
  b.join();
  EXPECT_NE(from_threads[0], nullptr);
  EXPECT_EQ(from_threads[0], from_threads[1]);
}

TEST_F(ResourcesTest, ReadsTheStringTable) {
  std::wstring text = L"unchanged";
  EXPECT_EQ(LoadStringW(handle_, 5009, text), 19);
  EXPECT_EQ(text, L"Uploading %d photos");
  EXPECT_EQ(LoadStringW(handle_, 42, text), 4);
  EXPECT_EQ(text, L"caf\u00e9");

  for (UINT absent : {5004u, 7u}) {  // 7 is present but empty, which Windows cannot store
    text = L"unchanged";
    SetLastError(0);
    EXPECT_EQ(LoadStringW(handle_, absent, text), 0);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
    // A failed lookup leaves the output string as it was.
    EXPECT_EQ(text, L"unchanged");
  }
}

TEST_F(ResourcesTest, AFreedModuleIsNoLongerAHandle) {
  SetResourceInstance(handle_);
  EXPECT_EQ(GetResourceInstance(), handle_);
  HRSRC resource = FindResourceW(handle_, L"connect", RT_HTML);
  // This is a second module loaded from the same folder. The first module's HRSRC must be refused
  // by it.
  HRESMODULE other = LoadResourceModule(module_);
  ASSERT_NE(other, nullptr);
  SetLastError(0);
  EXPECT_EQ(LoadResource(other, resource), nullptr);  // an entry of another module
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(FreeResourceModule(other));

  EXPECT_TRUE(FreeResourceModule(handle_));
  EXPECT_EQ(GetResourceInstance(), nullptr);
  std::wstring text;
  EXPECT_EQ(FindResourceW(handle_, L"connect", RT_HTML), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(LoadStringW(handle_, 5003, text), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(FreeResourceModule(handle_));
  // Cleared so that TearDown does not free the handle a third time.
  handle_ = nullptr;
}

// A folder that is missing, or is a file, gives ERROR_MOD_NOT_FOUND. A strings.json that is not an
// object mapping decimal ids up to 65535 to strings gives ERROR_BAD_EXE_FORMAT. So do two files
// that resolve to the same type and name.
TEST(ResourceModuleTest, LoadingFailsForAMissingOrMalformedModule) {
  TempFolder folder;
  WriteFile(folder / "file", "a file where the folder should be");
  struct Case {
    const char* what;
    std::filesystem::path folder;
    std::function<void(const std::filesystem::path&)> make;
    DWORD error;
  };
  // Returns a builder that writes the given JSON into a fresh module folder. The text is captured
  // by value because the builder runs after this call returns.
  auto strings = [](std::string text) {
    return [text](const std::filesystem::path& module) {
      std::filesystem::create_directories(module);
      WriteFile(module / "strings.json", text);
    };
  };
  // Each malformed case has its own subfolder, a to f, so no case sees another's files.
  const Case cases[] = {
      {"missing", folder / "missing", nullptr, ERROR_MOD_NOT_FOUND},
      {"a file", folder / "file", nullptr, ERROR_MOD_NOT_FOUND},
      {"broken JSON", folder / "a", strings("{\"5003\": "), ERROR_BAD_EXE_FORMAT},
      {"not an object", folder / "b", strings("[\"text\"]"), ERROR_BAD_EXE_FORMAT},
      {"id not a number", folder / "c", strings(R"({"tip": "text"})"), ERROR_BAD_EXE_FORMAT},
      {"id too large", folder / "d", strings(R"({"65536": "text"})"), ERROR_BAD_EXE_FORMAT},
      {"text not a string", folder / "e", strings(R"({"5003": 1})"), ERROR_BAD_EXE_FORMAT},
      {"two files for one resource", folder / "f",
       [](const std::filesystem::path& module) {
         std::filesystem::create_directories(module / "23");
         WriteFile(module / "23" / "connect.htm", "1");
         // Both files reduce to the name connect in type 23.
         WriteFile(module / "23" / "connect.html", "2");
       },
       ERROR_BAD_EXE_FORMAT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The "missing" and "a file" cases build nothing.
    if (c.make)
      c.make(c.folder);
    SetLastError(0);
    EXPECT_EQ(LoadResourceModule(c.folder), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST(ResourceModuleTest, TheLibraryRaisesWhenTheModuleIsMissing) {
  Testing::LogCapture log;
  TempFolder folder;
  try {
    // The constructor must throw WindowsError with the load error code and "LoadLibrary" as its
    // text. It must also log the path it tried.
    ResourceLibrary library(folder / "resources");
    FAIL() << "no exception";
  } catch (const WindowsError& error) {
    EXPECT_EQ(error.code(), static_cast<std::int32_t>(ERROR_MOD_NOT_FOUND));
    EXPECT_STREQ(error.what(), "LoadLibrary");
  }
  EXPECT_TRUE(
      log.Contains("Couldn't load the resource module '" + (folder / "resources").string()));
  EXPECT_TRUE(log.Contains("Exception raised - WindowsError"));
}

// The build copies the repository's resources beside the programs, tests included.
TEST(ResourceModuleTest, TheProgramsModuleLiesBesideIt) {
  // The default constructor finds the module on its own. Ids 5002 to 5011 must all be present and
  // non-empty, and 5009 must keep its format sign.
  ResourceLibrary library;
  std::wstring text;
  EXPECT_GT(LoadStringW(library.handle, 5009, text), 0);
  EXPECT_NE(text.find(L'%'), std::wstring::npos);
  for (UINT id = 5002; id <= 5011; ++id) {
    SCOPED_TRACE(id);
    EXPECT_GT(LoadStringW(library.handle, id, text), 0);
  }
}

}  // namespace
}  // namespace Quillbeacon::Platform
