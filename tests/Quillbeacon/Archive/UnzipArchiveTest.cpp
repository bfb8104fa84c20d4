/*
 * Tests UnzipArchive::Extract against archives built by an external zip program and by libzip,
 * stored or deflated, with or without a password. The parameterized fixture builds the same
 * three-entry archive for each case. The plain and encrypted case tables feed the read tests, and
 * an encrypted-only suite checks password failures. Standalone tests cover files that won't open,
 * declared sizes that don't match the data, the size limit, damaged data and names that climb out
 * of the archive. Most tests prefill the output with "old" to show that a failed Extract leaves it
 * untouched, and use LogCapture to pin the exact line logged.
 */
#include "Quillbeacon/Archive/UnzipArchive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Helpers/LogCapture.h"
#include "Helpers/TempFolder.h"
#include "Helpers/ZipFixture.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"

namespace Quillbeacon {
namespace {

using ::testing::HasSubstr;
using Testing::LogCapture;
using Testing::MakeZipWithLibzip;
using Testing::MakeZipWithProgram;
using Testing::ReadFile;
using Testing::SetDeclaredSize;
using Testing::TempFolder;
using Testing::WriteFile;
using Testing::ZipMethod;

// The 300 repeated characters make the page much longer than kScript, so taking 10 from its size
// in the size tests stays positive. RefusesDamagedData also searches the stored bytes for its
// "Connect" text.
const std::string kPage = "<html><body>Connect " + std::string(300, 'x') + "</body></html>\n";
const std::string kScript = "function f() { return 1; }\n";

// Copies the bytes into a string so EXPECT_EQ can compare them with kPage and print them readably
// on failure.
std::string Text(const std::vector<char>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// rfind with position 0 only matches at the very start, so this is a starts-with check; an empty
// log gives false.
bool AnyMessageStartsWith(const LogCapture& log, const std::string& prefix) {
  for (const std::string& message : log.Messages()) {
    if (message.rfind(prefix, 0) == 0)
      return true;
  }
  return false;
}

// Selects which helper Make uses to build the archive.
enum class Maker { kProgram, kLibzip };

struct ArchiveCase {
  const char* label;
  Maker maker;
  ZipMethod method;
  // Empty for the plain cases; tests convert it with FromUtf8Lenient and pass it to Extract.
  const char* password;
};

// Each test gets its own TempFolder through folder_, so Make can always write "test.ui" at the
// same name.
class UnzipArchiveRead : public ::testing::TestWithParam<ArchiveCase> {
 protected:
  // An archive holding "pages/connect.htm", "framework/qb.js" and the empty "empty.txt".
  std::filesystem::path Make() {
    const ArchiveCase& c = GetParam();
    const std::filesystem::path archive = folder_ / "test.ui";
    // The program path needs real files under "source" and takes names relative to it; the libzip
    // path takes the contents in memory.
    if (c.maker == Maker::kProgram) {
      const std::filesystem::path source = folder_ / "source";
      std::filesystem::create_directories(source / "pages");
      std::filesystem::create_directories(source / "framework");
      WriteFile(source / "pages/connect.htm", kPage);
      WriteFile(source / "framework/qb.js", kScript);
      WriteFile(source / "empty.txt", "");
      MakeZipWithProgram(source, archive, {"pages/connect.htm", "framework/qb.js", "empty.txt"},
                         c.method, c.password);
    } else {
      MakeZipWithLibzip(
          archive, {{"pages/connect.htm", kPage}, {"framework/qb.js", kScript}, {"empty.txt", ""}},
          c.method, c.password);
    }
    return archive;
  }

  TempFolder folder_;
};

TEST_P(UnzipArchiveRead, FindsEntriesByBackslashAndAnyCase) {
  const std::filesystem::path archive = Make();
  LogCapture log;
  UnzipArchive zip(archive);
  const std::wstring password = FromUtf8Lenient(GetParam().password);
  // A forward slash, a backslash and mixed case must all resolve to the same entry.
  for (const wchar_t* name : {L"pages/connect.htm", L"pages\\connect.htm", L"PAGES\\Connect.HTM"}) {
    std::vector<char> out;
    ASSERT_TRUE(zip.Extract(name, password, out)) << name;
    EXPECT_EQ(Text(out), kPage);
  }
  std::vector<char> script;
  ASSERT_TRUE(zip.Extract(L"framework/qb.js", password, script));
  EXPECT_EQ(Text(script), kScript);
}

TEST_P(UnzipArchiveRead, EmptyEntryIsTrueWithNoBytes) {
  const std::filesystem::path archive = Make();
  UnzipArchive zip(archive);
  // Prefilled so the test shows Extract clears the buffer for an empty entry instead of keeping
  // old bytes.
  std::vector<char> out = {'o', 'l', 'd'};
  ASSERT_TRUE(zip.Extract(L"empty.txt", FromUtf8Lenient(GetParam().password), out));
  EXPECT_TRUE(out.empty());
}

TEST_P(UnzipArchiveRead, MissingEntryIsFalseWithoutALogLine) {
  const std::filesystem::path archive = Make();
  UnzipArchive zip(archive);
  // The capture starts after the constructor, so the archive's opening lines don't count; the
  // missing entry itself must log nothing.
  LogCapture log;
  std::vector<char> out = {'o', 'l', 'd'};
  EXPECT_FALSE(zip.Extract(L"pages/missing.htm", FromUtf8Lenient(GetParam().password), out));
  EXPECT_EQ(Text(out), "old");
  EXPECT_TRUE(log.Messages().empty());
}

// A separate fixture so the password-failure test is instantiated only with kEncrypted.
class UnzipArchiveEncrypted : public UnzipArchiveRead {};

TEST_P(UnzipArchiveEncrypted, WrongOrEmptyPasswordFailsWithTheLoggedLine) {
  const std::filesystem::path archive = Make();
  UnzipArchive zip(archive);
  // Without a password the entry cannot be opened (libzip's 26, no password given).
  {
    LogCapture log;
    std::vector<char> out = {'o', 'l', 'd'};
    EXPECT_FALSE(zip.Extract(L"pages/connect.htm", L"", out));
    EXPECT_EQ(Text(out), "old");
    EXPECT_THAT(log.Messages(), ::testing::ElementsAre("unzOpenCurrentFile returned 26"));
  }
  // A wrong password is refused when the entry is opened (libzip's 27) unless its one check
  // byte matches by chance (one in 256); then reading the entry fails.
  int refused_at_open = 0;
  // Includes a non-ASCII password. A failure at open or at read both pass per password, but the
  // EXPECT_GT below requires at least one refusal at open.
  for (const wchar_t* password : {L"wrong", L"Wrong!", L"wröng"}) {
    LogCapture log;
    std::vector<char> out = {'o', 'l', 'd'};
    EXPECT_FALSE(zip.Extract(L"pages/connect.htm", password, out)) << ToUtf8(password);
    EXPECT_EQ(Text(out), "old");
    // Each failed Extract must log exactly one line, whichever step refused.
    ASSERT_EQ(log.Messages().size(), 1u) << ToUtf8(password);
    if (log.Messages()[0] == "unzOpenCurrentFile returned 27") {
      ++refused_at_open;
    } else {
      EXPECT_THAT(log.Messages()[0], ::testing::StartsWith("unzReadCurrentFile returned "));
    }
  }
  EXPECT_GT(refused_at_open, 0);
}

const ArchiveCase kPlain[] = {
    {"ZipStored", Maker::kProgram, ZipMethod::kStored, ""},
    {"ZipDeflated", Maker::kProgram, ZipMethod::kDeflated, ""},
    {"LibzipDeflated", Maker::kLibzip, ZipMethod::kDeflated, ""},
};
const ArchiveCase kEncrypted[] = {
    {"ZipStoredPassword", Maker::kProgram, ZipMethod::kStored, "Rk7tM2q"},
    {"ZipDeflatedPassword", Maker::kProgram, ZipMethod::kDeflated, "Rk7tM2q"},
    {"LibzipStoredPassword", Maker::kLibzip, ZipMethod::kStored, "secret"},
    {"LibzipDeflatedPassword", Maker::kLibzip, ZipMethod::kDeflated, "secret"},
};
// Names each instance by its case label, e.g. ".../ZipStored", instead of an index.
const auto kLabel = [](const auto& info) { return std::string(info.param.label); };
INSTANTIATE_TEST_SUITE_P(Plain, UnzipArchiveRead, ::testing::ValuesIn(kPlain), kLabel);
// The read tests also run on the encrypted archives, using each case's correct password.
INSTANTIATE_TEST_SUITE_P(Encrypted, UnzipArchiveRead, ::testing::ValuesIn(kEncrypted), kLabel);
INSTANTIATE_TEST_SUITE_P(Encrypted, UnzipArchiveEncrypted, ::testing::ValuesIn(kEncrypted), kLabel);

TEST(UnzipArchive, RefusesWhatIsNotAnArchive) {
  TempFolder folder;
  WriteFile(folder / "text.ui", "this is not a zip archive\n");
  std::filesystem::path whole = folder / "whole.ui";
  MakeZipWithLibzip(whole, {{"connect.htm", kPage}}, ZipMethod::kDeflated, "secret");
  const std::string bytes = ReadFile(whole);
  // Cutting the file in half drops its end, where the zip format keeps the central directory.
  WriteFile(folder / "truncated.ui", bytes.substr(0, bytes.size() / 2));

  // "missing.ui" is never written, so this also covers a path that doesn't exist.
  for (const char* name : {"text.ui", "truncated.ui", "missing.ui"}) {
    LogCapture log;
    try {
      UnzipArchive zip(folder / name);
      ADD_FAILURE() << name << " was opened";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Couldn't open archive") << name;
    }
    // Every failure must log the path it tried, libzip's zip_open code and the exception line.
    EXPECT_TRUE(log.Contains("Opening archive: '" + (folder / name).string() + "'")) << name;
    EXPECT_TRUE(log.Contains("zip_open returned ")) << name;
    EXPECT_TRUE(log.Contains("Exception raised - Exception - 'Couldn't open archive' (0)")) << name;
  }
}

// Headers declaring a size the data does not have: larger than the limit, larger than the data
// (a short read) and smaller than it (data that runs on).
TEST(UnzipArchive, RefusesEntriesWhoseSizeIsNotWhatTheyDeclare) {
  struct Case {
    const char* label;
    std::uint32_t declared;
    const char* logged;
  };
  const std::uint32_t actual = static_cast<std::uint32_t>(kPage.size());
  const Case cases[] = {
      {"huge", 0x7FFFFFF0u, "is too large: 2147483632 bytes"},
      {"longer", actual + 10, "unzReadCurrentFile returned "},
      {"shorter", actual - 10, "unzReadCurrentFile returned "},
  };
  for (const Case& c : cases) {
    for (ZipMethod method : {ZipMethod::kStored, ZipMethod::kDeflated}) {
      // A fresh folder for each size and method pair, so each archive is patched only once.
      TempFolder folder;
      const std::filesystem::path archive = folder / "sized.ui";
      MakeZipWithLibzip(archive, {{"connect.htm", kPage}}, method);
      // Rewrites the size recorded in the header after the archive is written, leaving the data as
      // it was.
      SetDeclaredSize(archive, c.declared);
      LogCapture log;
      UnzipArchive zip(archive);
      std::vector<char> out = {'o', 'l', 'd'};
      // Empty password because these archives are made without one.
      EXPECT_FALSE(zip.Extract(L"connect.htm", L"", out)) << c.label;
      EXPECT_EQ(Text(out), "old") << c.label;
      EXPECT_TRUE(log.Contains(c.logged)) << c.label;
    }
  }
}

TEST(UnzipArchive, RefusesAnEntryOverTheLimit) {
  TempFolder folder;
  const std::filesystem::path archive = folder / "limit.ui";
  MakeZipWithLibzip(archive, {{"big.htm", std::string(2000, 'b')}, {"small.htm", "ok"}},
                    ZipMethod::kDeflated);
  LogCapture log;
  // The second argument is the per-entry limit in bytes. 2000 is over 1024, so big.htm is refused,
  // while the 2-byte "ok" passes through the same object afterwards.
  UnzipArchive zip(archive, 1024);
  std::vector<char> out;
  EXPECT_FALSE(zip.Extract(L"big.htm", L"", out));
  EXPECT_TRUE(log.Contains("Archive entry 'big.htm' is too large: 2000 bytes (limit 1024)"));
  ASSERT_TRUE(zip.Extract(L"small.htm", L"", out));
  EXPECT_EQ(Text(out), "ok");
}

// Stored data changed after the archive was written: the header's checksum catches it.
TEST(UnzipArchive, RefusesDamagedData) {
  TempFolder folder;
  const std::filesystem::path archive = folder / "damaged.ui";
  // Stored, not deflated, so "Connect" appears literally in the file. Lowercasing its first letter
  // changes the data but not its size.
  MakeZipWithLibzip(archive, {{"connect.htm", kPage}}, ZipMethod::kStored);
  std::string bytes = ReadFile(archive);
  const std::size_t at = bytes.find("Connect");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'c';
  WriteFile(archive, bytes);
  LogCapture log;
  UnzipArchive zip(archive);
  std::vector<char> out;
  EXPECT_FALSE(zip.Extract(L"connect.htm", L"", out));
  // Only the prefix is checked; the code after "returned " is not pinned.
  EXPECT_TRUE(AnyMessageStartsWith(log, "unzReadCurrentFile returned "));
}

TEST(UnzipArchive, NeverServesNamesThatClimbOut) {
  TempFolder folder;
  const std::filesystem::path archive = folder / "climb.ui";
  // Parent, absolute, drive-letter and inner ".." names sit beside one plain entry; only
  // "page.htm" may be served.
  MakeZipWithLibzip(archive,
                    {{"../secret.htm", "outside"},
                     {"/etc/passwd.htm", "absolute"},
                     {"c:/drive.htm", "drive"},
                     {"a/../b.htm", "inner"},
                     {"page.htm", "inside"}},
                    ZipMethod::kDeflated);
  UnzipArchive zip(archive);
  for (const wchar_t* name :
       {L"../secret.htm", L"..\\secret.htm", L"/etc/passwd.htm", L"c:/drive.htm", L"a/../b.htm"}) {
    std::vector<char> out;
    EXPECT_FALSE(zip.Extract(name, L"", out)) << name;
  }
  std::vector<char> out;
  ASSERT_TRUE(zip.Extract(L"page.htm", L"", out));
  EXPECT_EQ(Text(out), "inside");
}

}  // namespace
}  // namespace Quillbeacon
