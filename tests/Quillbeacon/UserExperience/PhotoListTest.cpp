// The photo-list checks on a folder of real files and symbolic links (the shortcuts here),
// with names in several scripts.
#include "Quillbeacon/UserExperience/PhotoList.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Helpers/TempFolder.h"
#include "LibCommon/Unicode.h"
#include "LibWin32/Com.h"

namespace Quillbeacon {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every byte outside the unreserved ASCII set as %XX, as a file manager writes a URL.
std::wstring PercentEncoded(const std::wstring& path) {
  // Upper-case hex digits indexed by one nibble. For the byte 0xC3, c >> 4 is 12 and gives 'C',
  // and c & 15 is 3 and gives '3', so the output is "%C3".
  static const char* kHex = "0123456789ABCDEF";
  std::wstring out;
  // The loop walks UTF-8 bytes, not wide characters, so every byte of a multi-byte character gets
  // its own %XX; 'é' (0xC3 0xA9) becomes "%C3%A9" and a space becomes "%20".
  for (unsigned char c : ToUtf8(path)) {
    // '/' is kept so the path's separators survive. '%' is not in this set, so a literal percent
    // sign is written as "%25".
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
        c == '.' || c == '-' || c == '_') {
      // Only bytes below 0x80 reach this branch, so widening the byte to wchar_t keeps the same
      // character.
      out += static_cast<wchar_t>(c);
    } else {
      out += L'%';
      out += static_cast<wchar_t>(kHex[c >> 4]);
      out += static_cast<wchar_t>(kHex[c & 15]);
    }
  }
  return out;
}

// Each test gets a fresh temporary folder filled by the constructor. The constructor body runs
// only after folder_ and then com_ are built, in declaration order, and COM stays initialised
// until the fixture is destroyed.
class PhotoListTest : public ::testing::Test {
 protected:
  PhotoListTest() {
    // Non-ASCII names go through ToPath, so the wide name becomes a filesystem path and is not
    // narrowed byte by byte.
    Testing::WriteFile(folder_ / ToPath(L"Fête 写真.jpg"), "jpeg");
    Testing::WriteFile(folder_ / "notes.txt", "text");
    Testing::WriteFile(folder_ / "100%.jpg", "jpeg");
    // Link targets are relative, so they resolve against the link's own folder wherever the
    // temporary folder lives.
    fs::create_symlink(ToPath(L"Fête 写真.jpg"), folder_ / ToPath(L"ссылка.jpg"));
    // "chain" is two hops from the real file: chain, then ссылка.jpg, then Fête 写真.jpg.
    fs::create_symlink(ToPath(L"ссылка.jpg"), folder_ / "chain");  // a link to a link
    // A .jpg-named link to a .txt file: resolving it yields notes.txt, which only the extension
    // check then rejects.
    fs::create_symlink("notes.txt", folder_ / "notes link.jpg");
    fs::create_symlink("missing.jpg", folder_ / "broken.jpg");
    // loop-a.jpg and loop-b.jpg point at each other, so following them never reaches a file and
    // the cases expect loop-a to be reported.
    fs::create_symlink("loop-b.jpg", folder_ / "loop-a.jpg");
    fs::create_symlink("loop-a.jpg", folder_ / "loop-b.jpg");
    // A link to the folder itself resolves to a directory; the cases expect it removed and
    // reported, despite its .png name.
    fs::create_symlink(".", folder_ / "folder.png");
    // A plain file with a .LNK name but no shortcut content; the cases expect it removed and
    // reported.
    Testing::WriteFile(folder_ / "Old Shortcut.LNK", "not a link");
  }

  std::wstring Path(const std::wstring& name) { return FromPath(folder_.path()) + L"/" + name; }
  std::wstring Url(const std::wstring& name) { return L"file://" + Path(name); }

  // Photo GUIDs are "p-" plus the array size before each insert, giving p-0, p-1 and so on.
  // RemovedPhotosDoNotSkipTheirNeighbours relies on these to see which photo survived first.
  static json::Object Bundle(const std::vector<std::wstring>& urls) {
    json::Object bundle;
    bundle[L"bundle_guid"] = L"b-1";
    json::Array photos;
    for (const std::wstring& url : urls) {
      json::Object photo;
      photo[L"photo_guid"] = L"p-" + std::to_wstring(photos.Size());
      photo[L"url"] = url;
      photos.Insert(photo);
    }
    bundle[L"photos"] = photos;
    return bundle;
  }

  static std::vector<std::wstring> Urls(const json::Object& bundle) {
    std::vector<std::wstring> urls;
    const json::Array photos = bundle[L"photos"].AsArray();
    for (std::size_t i = 0; i < photos.Size(); ++i)
      urls.push_back(photos[i][L"url"].AsString());
    return urls;
  }

  Testing::TempFolder folder_;
  Win32::CoInit com_{Platform::COINIT_APARTMENTTHREADED};
};

TEST_F(PhotoListTest, ShortcutsAreResolvedAndWhatCannotBeIsReportedInvalid) {
  struct Case {
    std::wstring url;
    std::wstring after;  // empty: removed and reported with its URL
  };
  const Case cases[] = {
      {Url(L"ссылка.jpg"), Url(L"Fête 写真.jpg")},
      {Url(L"chain"), Url(L"Fête 写真.jpg")},
      {Url(L"notes link.jpg"), Url(L"notes.txt")},  // the next check's to judge
      {Url(L"broken.jpg"), L""},
      {Url(L"loop-a.jpg"), L""},
      {Url(L"folder.png"), L""},
      {Url(L"Old Shortcut.LNK"), L""},
      {Url(L"Fête 写真.jpg"), Url(L"Fête 写真.jpg")},
      {Url(L"absent.jpg"), Url(L"absent.jpg")},  // no shortcut: the copy reports it later
      {L"FILE://" + Path(L"ссылка.jpg"), Url(L"Fête 写真.jpg")},
      {L"http://example.com/ссылка.lnk", L"http://example.com/ссылка.lnk"},
      {L"file://" + PercentEncoded(Path(L"Fête 写真.jpg")), Url(L"Fête 写真.jpg")},
      {L"file://" + PercentEncoded(Path(L"ссылка.jpg")), Url(L"Fête 写真.jpg")},
      {Url(L"100%.jpg"), Url(L"100%.jpg")},  // as written: the file is there
  };
  // Each case runs on its own one-photo bundle, so one case's removals and reports cannot leak
  // into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.url));
    json::Object bundle = Bundle({c.url});
    std::vector<std::wstring> reported;
    // The callback receives the URL as the bundle held it before resolution.
    ResolveShortcuts(bundle, [&](const std::wstring& url) { reported.push_back(url); });
    if (c.after.empty()) {
      EXPECT_THAT(Urls(bundle), IsEmpty());
      EXPECT_THAT(reported, ElementsAre(c.url));
    } else {
      EXPECT_THAT(Urls(bundle), ElementsAre(c.after));
      EXPECT_THAT(reported, IsEmpty());
    }
  }
}

// Links to links are followed as far as the system follows them when it opens a file (40);
// a longer chain counts as a loop.
TEST_F(PhotoListTest, ChainsOfLinksAreFollowedAsFarAsTheSystemFollowsThem) {
  // Link N points to link N-1, and link 1 points to the real file, so link N is N hops from the
  // file.
  const auto name = [](int hop) { return L"Schritt " + std::to_wstring(hop) + L" 写真.jpg"; };
  fs::create_symlink(ToPath(L"Fête 写真.jpg"), folder_ / ToPath(name(1)));
  // Together with the link made above this builds links 1 to 41; 41 is one hop past the limit of
  // 40 that the test's comment states.
  for (int hop = 2; hop <= 41; ++hop)
    fs::create_symlink(ToPath(name(hop - 1)), folder_ / ToPath(name(hop)));
  // Name 40 sits exactly at the limit and name 2 is well inside it, so both resolve; name 41 is
  // reported. The kept photos stay in their original order.
  json::Object bundle = Bundle({Url(name(40)), Url(name(41)), Url(name(2))});
  std::vector<std::wstring> invalid;
  ResolveShortcuts(bundle, [&](const std::wstring& url) { invalid.push_back(url); });
  EXPECT_THAT(Urls(bundle), ElementsAre(Url(L"Fête 写真.jpg"), Url(L"Fête 写真.jpg")));
  EXPECT_THAT(invalid, ElementsAre(Url(name(41))));
}

// Two removals in a row, at broken/loop-a and at a.txt/b.doc, check that deleting during the walk
// does not skip the element that follows.
TEST_F(PhotoListTest, RemovedPhotosDoNotSkipTheirNeighbours) {
  json::Object bundle = Bundle({Url(L"broken.jpg"), Url(L"loop-a.jpg"), Url(L"ссылка.jpg"),
                                Url(L"a.txt"), Url(L"b.doc"), L"http://x/y.exe",
                                L"FILE://" + Path(L"C.JPG"), Url(L"notes link.jpg")});
  std::vector<std::wstring> invalid;
  std::vector<std::wstring> unsupported;
  ResolveShortcuts(bundle, [&](const std::wstring& url) { invalid.push_back(url); });
  RemoveUnsupported(bundle, [&](const std::wstring& url) { unsupported.push_back(url); });
  EXPECT_THAT(invalid, ElementsAre(Url(L"broken.jpg"), Url(L"loop-a.jpg")));
  EXPECT_THAT(unsupported, ElementsAre(Url(L"a.txt"), Url(L"b.doc"), Url(L"notes.txt")));
  EXPECT_THAT(Urls(bundle),
              ElementsAre(Url(L"Fête 写真.jpg"), L"http://x/y.exe", L"FILE://" + Path(L"C.JPG")));
  // The photos keep their other members.
  EXPECT_EQ(bundle[L"photos"][0][L"photo_guid"].AsString(), L"p-2");
  // Members outside "photos" are left untouched.
  EXPECT_EQ(bundle[L"bundle_guid"].AsString(), L"b-1");
}

// Bundles come from other programs: an entry that is not a photo goes, reported without a URL,
// and the photos around it stay.
TEST_F(PhotoListTest, EntriesThatAreNoPhotosAreRemovedNotFatal) {
  // The entries are one object without a url, one bare number, one object whose url is a number,
  // and one real photo. The first three are each reported with an empty string.
  json::Object bundle = json::Parse(
      L"{\"photos\":[{\"photo_guid\":\"p-1\"}, 7, "
      L"{\"url\":3}, {\"url\":\"" +
      Url(L"Fête 写真.jpg") + L"\"}]}");
  std::vector<std::wstring> invalid;
  ResolveShortcuts(bundle, [&](const std::wstring& url) { invalid.push_back(url); });
  EXPECT_THAT(invalid, ElementsAre(L"", L"", L""));
  EXPECT_THAT(Urls(bundle), ElementsAre(Url(L"Fête 写真.jpg")));

  // When "photos" is an object rather than a list, RemoveUnsupported reports nothing.
  json::Object not_a_list = json::Parse(L"{\"photos\":{\"url\":\"x\"}}");
  int reports = 0;
  RemoveUnsupported(not_a_list, [&](const std::wstring&) { ++reports; });
  EXPECT_EQ(reports, 0);
}

// Only the last extension of the last path component counts, in any letter case: "a.jpg.exe" ends
// in .exe, and the .jpg of "dir.jpg/file" belongs to a folder name.
TEST_F(PhotoListTest, EverySupportedExtensionPassesInAnyCase) {
  json::Object bundle =
      Bundle({Url(L"a.bmp"), Url(L"a.GIF"), Url(L"a.ico"), Url(L"a.Jpeg"), Url(L"a.jpg"),
              Url(L"a.png"), Url(L"a.tif"), Url(L"a.TIFF"), Url(L"a.wmf"), Url(L"a.jpg.exe"),
              Url(L"noextension"), Url(L"dir.jpg/file")});
  std::vector<std::wstring> reported;
  RemoveUnsupported(bundle, [&](const std::wstring& url) { reported.push_back(url); });
  // Twelve entries minus the three reported leaves nine.
  EXPECT_EQ(Urls(bundle).size(), 9u);
  EXPECT_THAT(reported, ElementsAre(Url(L"a.jpg.exe"), Url(L"noextension"), Url(L"dir.jpg/file")));
}

TEST_F(PhotoListTest, ABundleWithoutPhotosIsLeftAsItIs) {
  json::Object bundle;
  bundle[L"bundle_guid"] = L"b-2";
  // The copy is kept so that equality afterwards proves the whole object came through unchanged.
  const json::Object before = bundle;
  int reports = 0;
  ResolveShortcuts(bundle, [&](const std::wstring&) { ++reports; });
  RemoveUnsupported(bundle, [&](const std::wstring&) { ++reports; });
  EXPECT_EQ(bundle, before);
  EXPECT_EQ(reports, 0);
}

// A path counts as a shortcut if it is a symbolic link, even a dangling one, or if its final name
// ends in .lnk in any case, whether or not the path exists. A folder named "x.lnk" higher up the
// path does not count.
TEST_F(PhotoListTest, ShortcutsAreLinksOrCarryTheShortcutExtension) {
  EXPECT_TRUE(IsShortcut(Path(L"ссылка.jpg")));
  EXPECT_TRUE(IsShortcut(Path(L"broken.jpg")));
  EXPECT_TRUE(IsShortcut(L"/nowhere/Photo.Lnk"));
  EXPECT_FALSE(IsShortcut(Path(L"Fête 写真.jpg")));
  EXPECT_FALSE(IsShortcut(L"/nowhere/x.lnk/photo.jpg"));
}

}  // namespace
}  // namespace Quillbeacon
