/*
 * Checks the Windows Installer style API against packages built on the fly in a temporary home,
 * and the records kept for installed products. Each package test builds p.msi with BuildPackage,
 * opens it read-only, opens a view on an SQL query, executes the view and fetches records. It then
 * reads strings, integers or streams from those records, and QueryOne wraps that sequence for a
 * single bound parameter. The product tests register and remove products and read them back by
 * product code, by upgrade code or by index. Return codes are compared exactly, including the
 * rules for buffer sizes and nulls, and the errors for missing packages, tables, handles and
 * products.
 */
#include "Platform/Installer/Installer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "Helpers/LogCapture.h"
#include "Helpers/MsiPackage.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/Unicode.h"

namespace Quillbeacon::Platform {
namespace {

using ::testing::HasSubstr;
using Testing::MsiPackage;
using Testing::TempEnvironment;

// kUpgrade is the upgrade code that ties products into one family, and the two product codes are
// registered under it or under another code.
constexpr const wchar_t* kUpgrade = L"{11111111-2222-3333-4444-555555555555}";
constexpr const wchar_t* kProductA = L"{AAAAAAAA-0000-0000-0000-000000000001}";
constexpr const wchar_t* kProductB = L"{BBBBBBBB-0000-0000-0000-000000000002}";

class InstallerTest : public ::testing::Test {
 protected:
  std::wstring PackagePath() const { return (environment_.home() / "p.msi").wstring(); }

  void BuildPackage() {
    // The package holds two properties, one containing a single quote, and a Numbers table. The
    // table text gives column names, column types, then the table name with its key, then the rows
    // full with 42 and none with an empty Count. It also holds a 1003-byte stream named
    // Binary.icon.
    MsiPackage()
        .Property("PLUGIN_NAME", "viewer")
        .Property("Quote", "it's")
        .Table("Numbers", "Id\tCount\ns8\tI4\nNumbers\tId\nfull\t42\nnone\t\n")
        .Stream("Binary.icon", std::string(1000, 'x') + "end")
        .Build(environment_.home() / "p.msi");
  }

  // The first field of the one row the query gives with the parameter.
  UINT QueryOne(MSIHANDLE db, const wchar_t* sql, const wchar_t* parameter, std::wstring& out) {
    PMSIHANDLE view;
    UINT result = MsiDatabaseOpenViewW(db, sql, view.put());
    if (result != ERROR_SUCCESS)
      return result;
    // The parameter travels in a one-field record given to MsiViewExecute, so it is matched as a
    // value and never read as SQL text.
    PMSIHANDLE params(MsiCreateRecord(1));
    MsiRecordSetStringW(params.get(), 1, parameter);
    if ((result = MsiViewExecute(view.get(), params.get())) != ERROR_SUCCESS)
      return result;
    PMSIHANDLE record;
    if ((result = MsiViewFetch(view.get(), record.put())) != ERROR_SUCCESS)
      return result;
    // A value longer than 255 characters returns ERROR_MORE_DATA and leaves out as it was.
    wchar_t buffer[256];
    DWORD size = 256;
    result = MsiRecordGetStringW(record.get(), 1, buffer, &size);
    if (result == ERROR_SUCCESS)
      out.assign(buffer, size);
    // Each step returns its failure at once, so ERROR_NO_MORE_ITEMS from the fetch means that no
    // row matched.
    return result;
  }

  TempEnvironment environment_;
};

TEST_F(InstallerTest, PropertiesAreFoundThroughBoundParametersOnly) {
  BuildPackage();
  PMSIHANDLE db;
  ASSERT_EQ(MsiOpenDatabaseW(PackagePath().c_str(), MSIDBOPEN_READONLY, db.put()), ERROR_SUCCESS);
  // The ? marker is filled from the record that QueryOne builds.
  const wchar_t* sql = L"SELECT `Value` FROM `Property` WHERE `Property` = ?";
  std::wstring value;
  EXPECT_EQ(QueryOne(db.get(), sql, L"PLUGIN_NAME", value), ERROR_SUCCESS);
  EXPECT_EQ(value, L"viewer");
  // The quote in it's comes back as stored, and the caller escapes nothing.
  EXPECT_EQ(QueryOne(db.get(), sql, L"Quote", value), ERROR_SUCCESS);
  EXPECT_EQ(value, L"it's");
  // A value that would change the query as SQL text matches nothing.
  EXPECT_EQ(QueryOne(db.get(), sql, L"x' OR '1'='1", value), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(QueryOne(db.get(), sql, L"Missing", value), ERROR_NO_MORE_ITEMS);
}

TEST_F(InstallerTest, StringBufferRulesFollowTheInstaller) {
  BuildPackage();
  PMSIHANDLE db, view, record;
  ASSERT_EQ(MsiOpenDatabaseW(PackagePath().c_str(), MSIDBOPEN_READONLY, db.put()), ERROR_SUCCESS);
  ASSERT_EQ(
      MsiDatabaseOpenViewW(
          db.get(), L"SELECT `Value` FROM `Property` WHERE `Property`='PLUGIN_NAME'", view.put()),
      ERROR_SUCCESS);
  ASSERT_EQ(MsiViewExecute(view.get(), 0), ERROR_SUCCESS);
  ASSERT_EQ(MsiViewFetch(view.get(), record.put()), ERROR_SUCCESS);
  // A size of 0 asks only for the length: the call returns ERROR_MORE_DATA and sets size to 6, the
  // characters of viewer without the terminator.
  wchar_t empty[1] = {L'?'};
  DWORD size = 0;
  EXPECT_EQ(MsiRecordGetStringW(record.get(), 1, empty, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 6u);
  std::vector<wchar_t> exact(6);
  size = 6;  // no room for the terminator
  EXPECT_EQ(MsiRecordGetStringW(record.get(), 1, exact.data(), &size), ERROR_MORE_DATA);
  // Seven characters fit viewer and its terminator, and on success size drops back to 6, the
  // length copied.
  std::vector<wchar_t> buffer(7);
  size = 7;
  EXPECT_EQ(MsiRecordGetStringW(record.get(), 1, buffer.data(), &size), ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(buffer.data()), L"viewer");
  EXPECT_EQ(size, 6u);
  PMSIHANDLE next;
  // Only one row matched, so a second fetch reports no more items.
  EXPECT_EQ(MsiViewFetch(view.get(), next.put()), ERROR_NO_MORE_ITEMS);
}

TEST_F(InstallerTest, IntegersAndNulls) {
  BuildPackage();
  PMSIHANDLE db, view, full, none;
  ASSERT_EQ(MsiOpenDatabaseW(PackagePath().c_str(), MSIDBOPEN_READONLY, db.put()), ERROR_SUCCESS);
  // ORDER BY Id puts full before none, so the two fetches below get them in that order.
  ASSERT_EQ(MsiDatabaseOpenViewW(db.get(), L"SELECT `Id`, `Count` FROM `Numbers` ORDER BY `Id`",
                                 view.put()),
            ERROR_SUCCESS);
  ASSERT_EQ(MsiViewExecute(view.get(), 0), ERROR_SUCCESS);
  ASSERT_EQ(MsiViewFetch(view.get(), full.put()), ERROR_SUCCESS);
  ASSERT_EQ(MsiViewFetch(view.get(), none.put()), ERROR_SUCCESS);
  EXPECT_EQ(MsiRecordGetInteger(full.get(), 2), 42);
  // The empty Count reads back as MSI_NULL_INTEGER, not as 0.
  EXPECT_EQ(MsiRecordGetInteger(none.get(), 2), MSI_NULL_INTEGER);
  // Field 9 of a two-field record also gives MSI_NULL_INTEGER rather than an error code.
  EXPECT_EQ(MsiRecordGetInteger(full.get(), 9), MSI_NULL_INTEGER);
}

TEST_F(InstallerTest, StreamsReadInChunksToTheEnd) {
  BuildPackage();
  PMSIHANDLE db, view;
  ASSERT_EQ(MsiOpenDatabaseW(PackagePath().c_str(), MSIDBOPEN_READONLY, db.put()), ERROR_SUCCESS);
  // _Streams lists every stream in the package, so the loop picks Binary.icon out by its name.
  ASSERT_EQ(MsiDatabaseOpenViewW(db.get(), L"SELECT `Name`, `Data` FROM `_Streams`", view.put()),
            ERROR_SUCCESS);
  ASSERT_EQ(MsiViewExecute(view.get(), 0), ERROR_SUCCESS);
  std::string bytes;
  bool seen = false;
  // Any result other than success ends the loop, and ERROR_NO_MORE_ITEMS after the last row is the
  // normal way out.
  for (;;) {
    PMSIHANDLE record;
    if (MsiViewFetch(view.get(), record.put()) != ERROR_SUCCESS)
      break;
    wchar_t name[64];
    DWORD size = 64;
    ASSERT_EQ(MsiRecordGetStringW(record.get(), 1, name, &size), ERROR_SUCCESS);
    if (std::wstring(name) != L"Binary.icon")
      continue;
    seen = true;
    char chunk[256];
    for (;;) {
      // count goes in as the room in chunk and comes back as the bytes read. The 1003 bytes arrive
      // as three reads of 256 and one of 235, then a read of 0 ends the inner loop.
      DWORD count = sizeof chunk;
      ASSERT_EQ(MsiRecordReadStream(record.get(), 2, chunk, &count), ERROR_SUCCESS);
      if (count == 0)
        break;
      EXPECT_LE(count, sizeof chunk);
      bytes.append(chunk, count);
    }
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(bytes, std::string(1000, 'x') + "end");
}

TEST_F(InstallerTest, WhatIsNotAPackageDoesNotOpen) {
  // The three inputs are a plain text file, a path that does not exist, and the first half of a
  // real package.
  Testing::WriteFile(environment_.home() / "text.msi", "just some text, not a package");
  BuildPackage();
  std::string whole = Testing::ReadFile(environment_.home() / "p.msi");
  Testing::WriteFile(environment_.home() / "cut.msi", whole.substr(0, whole.size() / 2));
  for (const char* name : {"text.msi", "missing.msi", "cut.msi"}) {
    SCOPED_TRACE(name);
    // db starts nonzero so the check below shows that a failed open writes 0 into it.
    MSIHANDLE db = 77;
    std::wstring path = (environment_.home() / name).wstring();
    UINT result = MsiOpenDatabaseW(path.c_str(), MSIDBOPEN_READONLY, &db);
    if (result == ERROR_SUCCESS) {
      // A cut package may still open; its tables then fail to read, they never crash.
      PMSIHANDLE owned(db), view;
      if (MsiDatabaseOpenViewW(db, L"SELECT `Value` FROM `Property`", view.put()) ==
              ERROR_SUCCESS &&
          MsiViewExecute(view.get(), 0) == ERROR_SUCCESS) {
        PMSIHANDLE record;
        // Fetch results are ignored, and the loop only reads rows until the first failure.
        while (MsiViewFetch(view.get(), record.put()) == ERROR_SUCCESS) {
        }
      }
    } else {
      // Each input that fails to open gives ERROR_OPEN_FAILED.
      EXPECT_EQ(result, ERROR_OPEN_FAILED);
      EXPECT_EQ(db, 0u);
    }
  }
  // A null handle pointer is rejected with ERROR_INVALID_PARAMETER, even for a package that would
  // open.
  EXPECT_EQ(MsiOpenDatabaseW(PackagePath().c_str(), MSIDBOPEN_READONLY, nullptr),
            ERROR_INVALID_PARAMETER);
}

// What libmsi says about a file that is not a package goes to the handler, or to the debug log
// at level 4, never to the standard error stream.
TEST_F(InstallerTest, LibraryMessagesGoToTheHandlerOrTheLog) {
  Testing::WriteFile(environment_.home() / "text.msi", "just some text, not a package");
  const std::wstring path = FromPath(environment_.home() / "text.msi");
  std::vector<std::wstring> heard;
  // The lambda appends, through a reference to heard, every message reported until the handler is
  // cleared.
  SetInstallerMessageHandler([&](const std::wstring& message) { heard.push_back(message); });
  MSIHANDLE db = 0;
  EXPECT_EQ(MsiOpenDatabaseW(path.c_str(), MSIDBOPEN_READONLY, &db), ERROR_OPEN_FAILED);
  // With the handler cleared, the second open's message is looked for in the captured log.
  SetInstallerMessageHandler(nullptr);
  ASSERT_FALSE(heard.empty());
  EXPECT_THAT(ToUtf8(heard[0]), HasSubstr("failed for " + ToUtf8(path)));

  Testing::LogCapture log;
  EXPECT_EQ(MsiOpenDatabaseW(path.c_str(), MSIDBOPEN_READONLY, &db), ERROR_OPEN_FAILED);
  const std::vector<std::string> messages = log.Messages();
  // The log line must start with libmsi: and end with the same failed for text that the handler
  // received.
  const auto line = std::find_if(messages.begin(), messages.end(), [&](const std::string& m) {
    return m.starts_with("libmsi: ") && m.ends_with("failed for " + ToUtf8(path));
  });
  ASSERT_NE(line, messages.end());
  // Levels runs parallel to Messages, so the index of the matching line selects its level.
  EXPECT_EQ(log.Levels()[static_cast<std::size_t>(line - messages.begin())], 4);
}

TEST_F(InstallerTest, MissingTablesAndBadHandlesAreErrors) {
  BuildPackage();
  PMSIHANDLE db, view;
  ASSERT_EQ(MsiOpenDatabaseW(PackagePath().c_str(), MSIDBOPEN_READONLY, db.put()), ERROR_SUCCESS);
  // The built package has no LaunchCondition table, and a query on a missing table fails as
  // ERROR_BAD_QUERY_SYNTAX.
  EXPECT_EQ(
      MsiDatabaseOpenViewW(db.get(), L"SELECT `Condition` FROM `LaunchCondition`", view.put()),
      ERROR_BAD_QUERY_SYNTAX);
  // A failed open leaves the view handle at 0.
  EXPECT_EQ(view.get(), 0u);
  EXPECT_EQ(MsiDatabaseOpenViewW(12345, L"SELECT `Value` FROM `Property`", view.put()),
            ERROR_INVALID_HANDLE);
  // 12345 was never returned by an open here, so closing it fails, while closing 0 succeeds.
  EXPECT_EQ(MsiCloseHandle(12345), ERROR_INVALID_HANDLE);
  EXPECT_EQ(MsiCloseHandle(0), ERROR_SUCCESS);
}

TEST_F(InstallerTest, InstalledProductsAreFoundByTheirFamily) {
  // 39 characters hold a braced GUID: 32 hex digits, 4 dashes, 2 braces and the terminator.
  wchar_t code[39];
  // Before anything is registered the family has no members, so index 0 is already past the end.
  EXPECT_EQ(MsiEnumRelatedProductsW(kUpgrade, 0, 0, code), ERROR_NO_MORE_ITEMS);
  ASSERT_EQ(RegisterInstalledProduct(kProductB, kUpgrade, {{L"VersionString", L"1.2.3"}}),
            ERROR_SUCCESS);
  // kProductA is registered under another upgrade code, so it must not appear in kUpgrade's
  // family.
  ASSERT_EQ(RegisterInstalledProduct(kProductA, L"{99999999-2222-3333-4444-555555555555}",
                                     {{L"VersionString", L"9.9.9"}}),
            ERROR_SUCCESS);
  // The upgrade code is a separate literal with the same text, so products are matched by the
  // code's value.
  ASSERT_EQ(MsiEnumRelatedProductsW(L"{11111111-2222-3333-4444-555555555555}", 0, 0, code),
            ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(code), kProductB);
  // Index 1 is past the family's only member, kProductB.
  EXPECT_EQ(MsiEnumRelatedProductsW(kUpgrade, 0, 1, code), ERROR_NO_MORE_ITEMS);

  wchar_t version[16];
  // A size of 0 returns ERROR_MORE_DATA with size set to 5, the length of 1.2.3.
  DWORD size = 0;
  EXPECT_EQ(MsiGetProductInfoW(kProductB, L"VersionString", version, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 5u);
  size = 16;
  EXPECT_EQ(MsiGetProductInfoW(kProductB, L"VersionString", version, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(version), L"1.2.3");
  // Only properties given at registration exist, and ProductName was not given.
  EXPECT_EQ(MsiGetProductInfoW(kProductB, L"ProductName", version, &size), ERROR_UNKNOWN_PROPERTY);

  ASSERT_EQ(RemoveInstalledProduct(kProductB), ERROR_SUCCESS);
  // After removal the product is unknown, which is code 1605, and its family is empty again.
  EXPECT_EQ(MsiGetProductInfoW(kProductB, L"VersionString", version, &size), ERROR_UNKNOWN_PRODUCT);
  EXPECT_EQ(MsiEnumRelatedProductsW(kUpgrade, 0, 0, code), ERROR_NO_MORE_ITEMS);
}

TEST_F(InstallerTest, WhatAnInstallMadeIsKeptWithTheProduct) {
  InstalledItems items;
  // A product that was never registered is unknown.
  EXPECT_EQ(GetInstalledItems(kProductA, items), ERROR_UNKNOWN_PRODUCT);
  ASSERT_EQ(RegisterInstalledProduct(kProductA, kUpgrade, {{L"VersionString", L"1.0.0"}}),
            ERROR_SUCCESS);
  // A product registered without an items record reports that record as an unknown property.
  EXPECT_EQ(GetInstalledItems(kProductA, items), ERROR_UNKNOWN_PROPERTY);

  // The file names include characters outside ASCII and nested paths, and both lists must come
  // back unchanged.
  const InstalledItems made{{L"Viewer/Zdj\u0119cia \u5199.so", L"Viewer/lib/a.so"},
                            {L"Viewer", L"Viewer/lib"}};
  // Registering kProductA again with items replaces its record, and the enumeration below still
  // lists it once.
  ASSERT_EQ(RegisterInstalledProduct(kProductA, kUpgrade, {{L"VersionString", L"1.0.0"}}, &made),
            ERROR_SUCCESS);
  ASSERT_EQ(GetInstalledItems(kProductA, items), ERROR_SUCCESS);
  EXPECT_EQ(items.files, made.files);
  EXPECT_EQ(items.folders, made.folders);
  // Nothing made at all is a record that says so.
  const InstalledItems nothing;
  // An empty items record still counts as a record, so it reads back as success with empty lists.
  ASSERT_EQ(RegisterInstalledProduct(kProductB, kUpgrade, {}, &nothing), ERROR_SUCCESS);
  ASSERT_EQ(GetInstalledItems(kProductB, items), ERROR_SUCCESS);
  EXPECT_TRUE(items.files.empty());
  EXPECT_TRUE(items.folders.empty());

  wchar_t code[39];
  std::vector<std::wstring> all;
  // Enumeration runs by index from 0 until a call fails, and two registrations of A plus one of B
  // give exactly two entries.
  for (DWORD i = 0; MsiEnumProductsW(i, code) == ERROR_SUCCESS; ++i)
    all.emplace_back(code);
  EXPECT_EQ(all, (std::vector<std::wstring>{kProductA, kProductB}));
}

TEST_F(InstallerTest, CodesThatAreNotGuidsNeverReachTheRegistry) {
  wchar_t buffer[39];
  DWORD size = 39;
  // The codes are empty, a GUID followed by a parent step, a relative path with no GUID, and a
  // GUID with the non-hex digit G.
  for (const wchar_t* code : {L"", L"{AAAAAAAA-0000-0000-0000-000000000001}\\..",
                              L"..\\..\\Software", L"{AAAAAAAA-0000-0000-0000-00000000000G}"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(code)));
    // Lookup, family enumeration and registration each reject every one of these codes with
    // ERROR_INVALID_PARAMETER.
    EXPECT_EQ(MsiGetProductInfoW(code, L"VersionString", buffer, &size), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(MsiEnumRelatedProductsW(code, 0, 0, buffer), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegisterInstalledProduct(code, kUpgrade, {}), ERROR_INVALID_PARAMETER);
  }
}

TEST_F(InstallerTest, PackagesAreReadFromSeveralThreads) {
  BuildPackage();
  std::vector<std::thread> threads;
  // Each thread counts in its own slot of found, so no two threads write the same int.
  std::vector<int> found(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value so that each thread keeps its own index, and the rest is shared by
    // reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        PMSIHANDLE db;
        // A failed open skips the query, so that attempt goes uncounted and the final check
        // catches it.
        if (MsiOpenDatabaseW(PackagePath().c_str(), MSIDBOPEN_READONLY, db.put()) != ERROR_SUCCESS)
          continue;
        std::wstring value;
        if (QueryOne(db.get(), L"SELECT `Value` FROM `Property` WHERE `Property` = ?",
                     L"PLUGIN_NAME", value) == ERROR_SUCCESS &&
            value == L"viewer")
          ++found[t];
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  // All four threads must succeed on all ten of their opens and queries.
  EXPECT_EQ(found, std::vector<int>(4, 10));
}

}  // namespace
}  // namespace Quillbeacon::Platform
