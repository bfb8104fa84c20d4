/*
 * Tests how ProgramContent finds page content: it looks first in the password-protected zip
 * archive in the program folder, then in the resource module set as the program's, and otherwise
 * reports the content as not found, logging each step. The fixture builds both sources in a
 * temporary program folder and gives ProgramContent that folder. Load wraps LoadContent, so each
 * check compares a found flag with the bytes written. Archive content stays in a cache after its
 * first load, so later loads of that path need neither the archive nor the module.
 */
#include "Quillbeacon/PageInterface/Resources.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <thread>

#include "Helpers/BoundedWait.h"
#include "Helpers/LogCapture.h"
#include "Helpers/TempFolder.h"
#include "Helpers/ZipFixture.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "LibPlugin/Config.h"
#include "Platform/Resources/Resources.h"

namespace Quillbeacon {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Testing::LogCapture;
using Testing::MakeZipWithLibzip;
using Testing::MakeZipWithProgram;
using ::testing::StartsWith;
using Testing::TempEnvironment;
using Testing::TempFolder;
using Testing::WriteFile;
using Testing::ZipMethod;

// A program folder with the page archive (packed by the zip program with the program's
// password) and a resource module of its own, set as the program's, and the content of that
// folder.
class ResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::filesystem::path pages = program_ / "pages";
    std::filesystem::create_directories(pages / "framework");
    WriteFile(pages / "connect.htm", "archive connect");
    WriteFile(pages / "send_bundle.htm", "archive send");
    WriteFile(pages / "framework/qb.js", "archive qb");
    // The archive is encrypted with the password from Config, the same one ProgramContent must use
    // to read it. Entry names are relative to pages, so they sit at the archive root as
    // "connect.htm" and "framework/qb.js".
    MakeZipWithProgram(pages, archive(), {"connect.htm", "send_bundle.htm", "framework/qb.js"},
                       ZipMethod::kDeflated, ToUtf8(Config::ui_archive_password()));

    const std::filesystem::path module = program_ / "resources";
    std::filesystem::create_directories(module / "23");
    std::filesystem::create_directories(module / "js");
    // connect.htm exists in both sources so a test can tell which one answered: "archive connect"
    // or "module connect".
    WriteFile(module / "23/connect.htm", "module connect");
    WriteFile(module / "23/about.htm", "module about");
    WriteFile(module / "js/tips.js", "module tips");
    // Ids 5004 and 5009 are what LoadStringW can find; 4999 is left out for the not-found case.
    WriteFile(module / "strings.json", R"({"5004": "Quillbeacon", "5009": "Uploading %d photos"})");
    module_ = Platform::LoadResourceModule(module);
    // Stopping here keeps SetResourceInstance from being handed a null module.
    ASSERT_NE(module_, nullptr);
    Platform::SetResourceInstance(module_);
  }

  void TearDown() override { Platform::FreeResourceModule(module_); }

  std::filesystem::path archive() const { return program_ / "quillbeacon.ui"; }

  // Returns LoadContent's found flag with everything it wrote; on a miss the string is expected to
  // be empty.
  std::pair<bool, std::string> Load(const std::wstring& path) {
    std::ostringstream out;
    const bool found = content_.LoadContent(path, out);
    return {found, out.str()};
  }

  // Declared first, so it is built before, and destroyed after, the folder and the content that
  // use it.
  TempEnvironment environment_;
  TempFolder program_;
  // Members initialise in declaration order, so program_ already exists when its path is read
  // here.
  ProgramContent content_{program_.path()};
  Platform::HRESMODULE module_ = nullptr;
};

TEST_F(ResourcesTest, ArchiveFirstThenResourceModuleThenNotFound) {
  EXPECT_EQ(Load(L"/connect.htm"), std::make_pair(true, std::string("archive connect")));
  EXPECT_EQ(Load(L"framework/qb.js"), std::make_pair(true, std::string("archive qb")));
  // about.htm exists only in the module, so the archive miss falls through to it. "/ABOUT.HTML" is
  // answered with the same page, so the module lookup ignores case and treats .html like .htm.
  EXPECT_EQ(Load(L"/about.htm"), std::make_pair(true, std::string("module about")));
  EXPECT_EQ(Load(L"/ABOUT.HTML"), std::make_pair(true, std::string("module about")));
  // The module keeps tips.js under "js", yet "/scripts/tips.js" finds it, so the module lookup
  // does not use the request's folder as given.
  EXPECT_EQ(Load(L"/scripts/tips.js"), std::make_pair(true, std::string("module tips")));

  LogCapture log;
  EXPECT_EQ(Load(L"/nope.htm"), std::make_pair(false, std::string()));
  // The archive is opened in between; the lookup's own lines come in this order.
  std::vector<std::pair<int, std::string>> lines;
  const std::vector<std::string> messages = log.Messages();
  const std::vector<int> levels = log.Levels();
  ASSERT_EQ(messages.size(), levels.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // rfind with position 0 is a starts-with test; the archive-opening lines are dropped so only
    // the lookup's own lines are compared.
    if (messages[i].rfind("Opening archive: '", 0) != 0)
      lines.emplace_back(levels[i], messages[i]);
  }
  // The request at level 3, the module's FindResource failure at level 1, then the final not-found
  // at level 2.
  EXPECT_THAT(lines,
              ElementsAre(std::make_pair(3, "loading content: '/nope.htm'"),
                          std::make_pair(1,
                                         "::FindResource failed: The specified resource name "
                                         "cannot be found in the image file."),
                          std::make_pair(2, "content not found.")));
}

TEST_F(ResourcesTest, WithoutAnArchiveTheResourceModuleAnswers) {
  // Without the archive the module is the only source, and connect.htm exists there too.
  std::filesystem::remove(archive());
  EXPECT_EQ(Load(L"/connect.htm"), std::make_pair(true, std::string("module connect")));
}

TEST_F(ResourcesTest, SecondLoadComesFromTheCacheWithoutOpeningTheArchive) {
  {
    LogCapture log;
    EXPECT_EQ(Load(L"/connect.htm"), std::make_pair(true, std::string("archive connect")));
    EXPECT_TRUE(log.Contains("Opening archive: '"));
    // "archive connect" is 15 bytes, the same number the cache reports at Term.
    EXPECT_TRUE(log.Contains("15 bytes loaded."));
  }
  // With the archive gone, the second load can only succeed from the cache.
  std::filesystem::remove(archive());
  LogCapture log;
  EXPECT_EQ(Load(L"/connect.htm"), std::make_pair(true, std::string("archive connect")));
  EXPECT_FALSE(log.Contains("Opening archive"));

  // Term logs the cache's total size. It is still 15, because the cached load added nothing.
  content_.Term();
  EXPECT_TRUE(log.Contains("Cache size: 15 bytes."));
}

TEST_F(ResourcesTest, AnArchiveThatCannotBeOpenedRaises) {
  // A missing archive falls back to the module, but a file that is not a zip makes LoadContent
  // throw.
  WriteFile(archive(), "not an archive");
  std::ostringstream out;
  EXPECT_THROW(content_.LoadContent(L"/connect.htm", out), Exception);
}

TEST_F(ResourcesTest, RequestPathsNeverLeaveTheArchive) {
  // An entry stored under a name that climbs out is not served, whatever the request.
  MakeZipWithLibzip(archive(), {{"../connect.htm", "outside"}, {"connect.htm", "inside"}},
                    ZipMethod::kDeflated, ToUtf8(Config::ui_archive_password()));
  // Each request form tries to reach the "../connect.htm" entry. Only the "outside" bytes are
  // ruled out; the found flag is not checked.
  for (const wchar_t* path : {L"/../connect.htm", L"/..\\connect.htm", L"c:/../connect.htm"}) {
    const auto [found, bytes] = Load(path);
    EXPECT_NE(bytes, "outside") << path;
  }
  // Extra leading slashes are dropped, so this reaches the "connect.htm" entry.
  EXPECT_EQ(Load(L"//connect.htm"), std::make_pair(true, std::string("inside")));
}

TEST(ArchiveEntryName, DropsTheDriveAndLeadingSlashes) {
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"/connect.htm", L"connect.htm"},
      {L"framework/qb.js", L"framework/qb.js"},
      {L"///a/b.png", L"a/b.png"},
      {L"c:/x.htm", L"x.htm"},
      {L"C:x.htm", L"x.htm"},
      {L"", L""},
  };
  // Expected results: a drive prefix, with or without a slash after it, and all leading slashes
  // go; an empty path stays empty.
  for (const auto& [path, entry] : cases)
    EXPECT_EQ(Resources::ArchiveEntryName(path), entry) << path;
}

TEST_F(ResourcesTest, LoadStringW) {
  // 5009 comes from the strings.json written in SetUp.
  EXPECT_EQ(Resources::LoadStringW(5009), L"Uploading %d photos");
  LogCapture log;
  // A missing id gives an empty string and exactly one log line at level 1.
  EXPECT_EQ(Resources::LoadStringW(4999), L"");
  EXPECT_THAT(log.Messages(), ElementsAre("string resource (4999) not found."));
  EXPECT_THAT(log.Levels(), ElementsAre(1));
}

TEST_F(ResourcesTest, ServeResourceAnswersContentAndType) {
  // Echoing the path lets the test check that ServeResource hands the request path to the mime
  // function.
  const auto mime = [](const std::wstring& path) { return L"type of " + path; };
  std::ostringstream body;
  // Starts at 999 so the test sees it overwritten with 200.
  std::int32_t status = 999;
  std::wstring type;
  EXPECT_TRUE(ServeResource(content_, L"/send_bundle.htm", body, status, type, mime));
  EXPECT_EQ(body.str(), "archive send");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(type, L"type of /send_bundle.htm");

  std::ostringstream missing;
  std::wstring untouched;
  // On a miss the status becomes 404, nothing is written, and the mime function's type is never
  // stored.
  EXPECT_FALSE(ServeResource(content_, L"/nope.htm", missing, status, untouched, mime));
  EXPECT_EQ(status, 404);
  EXPECT_EQ(missing.str(), "");
  EXPECT_EQ(untouched, L"");
}

// A folder of the archive is not content: asking for it answers 404, whether or not the archive
// was made with the program's password.
TEST_F(ResourcesTest, AFolderOfTheArchiveIsNotContent) {
  const std::filesystem::path pages = program_ / "folders";
  std::filesystem::create_directories(pages / "img");
  WriteFile(pages / "img/logo.png", "logo");
  const auto mime = [](const std::wstring&) { return std::wstring(L"image/png"); };
  for (const std::string& password :
       {ToUtf8(Config::ui_archive_password()), std::string("other")}) {
    SCOPED_TRACE(password);
    std::filesystem::remove(archive());
    // The archive holds an explicit "img/" folder entry next to the file inside it.
    MakeZipWithProgram(pages, archive(), {"img/", "img/logo.png"}, ZipMethod::kDeflated, password);
    ProgramContent content{program_.path()};  // a cache of its own for each archive
    // Case, a missing leading slash and a trailing backslash are all tried; each must answer 404.
    for (const wchar_t* path : {L"/img/", L"/IMG/", L"img/", L"/img\\"}) {
      std::ostringstream body;
      std::int32_t status = 0;
      std::wstring type;
      EXPECT_FALSE(ServeResource(content, path, body, status, type, mime)) << ToUtf8(path);
      EXPECT_EQ(status, 404) << ToUtf8(path);
      EXPECT_EQ(body.str(), "") << ToUtf8(path);
    }
  }
  // The files in it are served.
  std::filesystem::remove(archive());
  // Rebuilt with the program's password, so a fresh ProgramContent can read the file inside the
  // folder.
  MakeZipWithProgram(pages, archive(), {"img/", "img/logo.png"}, ZipMethod::kDeflated,
                     ToUtf8(Config::ui_archive_password()));
  ProgramContent content{program_.path()};
  std::ostringstream logo;
  EXPECT_TRUE(content.LoadContent(L"/img/logo.png", logo));
  EXPECT_EQ(logo.str(), "logo");
}

TEST_F(ResourcesTest, ThreadsMissingTheSamePathAllGetItAndItIsCachedOnce) {
  constexpr int kThreads = 4;
  // The shared future is a start gate: all four threads wait on it and are released together, so
  // they miss the cache at the same time.
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::future<std::pair<bool, std::string>>> results;
  for (int i = 0; i < kThreads; ++i) {
    results.push_back(std::async(std::launch::async, [this, start] {
      start.wait();
      return Load(L"/connect.htm");
    }));
  }
  go.set_value();
  for (auto& result : results) {
    // A bounded wait, so a deadlocked load fails the test instead of hanging it.
    ASSERT_TRUE(Testing::ReadyWithin(result));
    EXPECT_EQ(result.get(), std::make_pair(true, std::string("archive connect")));
  }
  // 15 bytes is one copy of "archive connect": however many threads loaded it, only one entry was
  // kept.
  EXPECT_EQ(content_.cache().Size(), 15u);
}

TEST(ContentCache, KeepsEntriesUpToItsBoundAndTheFirstInsertWins) {
  // The bound is a byte count over all stored contents.
  ContentCache cache(10);
  EXPECT_TRUE(cache.Insert("/a.htm", "123456"));
  EXPECT_TRUE(cache.Insert("/a.htm", "other"));   // already there: kept as it was
  // 6 bytes are held, and 6 + 5 = 11 would exceed 10, so the insert is refused.
  EXPECT_FALSE(cache.Insert("/b.htm", "12345"));  // would pass the bound
  // 6 + 4 = 10, exactly the bound, so this is accepted.
  EXPECT_TRUE(cache.Insert("/c.htm", "1234"));    // fills it exactly
  EXPECT_EQ(cache.Size(), 10u);

  std::string bytes;
  ASSERT_TRUE(cache.Find("/a.htm", bytes));
  EXPECT_EQ(bytes, "123456");
  EXPECT_TRUE(cache.Find("//a.htm", bytes));  // paths compare element by element
  EXPECT_FALSE(cache.Find("/b.htm", bytes));
}

}  // namespace
}  // namespace Quillbeacon
