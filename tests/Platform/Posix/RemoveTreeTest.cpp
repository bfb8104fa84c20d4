// Removing a tree below a base folder, and the walk to it: never through a link.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "Helpers/TempFolder.h"
#include "Platform/Posix/FolderBelow.h"
#include "Platform/Posix/RemoveTree.h"

namespace Quillbeacon::Platform {
namespace {

namespace fs = std::filesystem;
using Testing::ReadFile;
using Testing::TempFolder;
using Testing::WriteFile;

// The literal is split in two because a \x escape takes every hex digit that follows it, and the
// second part begins with one. The joined name serves as the top folder in these tests.
const std::string kName =
    "Zdj\xc4\x99"
    "cia \xe5\x86\x99";

// RemoveTree takes a base folder and a path relative to it. When a symbolic link stands on the way
// to what is named, it answers false with an error and removes nothing, which the files outside
// the base show by keeping their text.
TEST(RemoveTreeTest, ALinkOnTheWayFailsBeforeAnythingGoes) {
  TempFolder base;
  TempFolder outside;
  fs::create_directories(outside / "sub");
  WriteFile(outside / "keep.txt", "keep");
  WriteFile(outside / "sub" / "deep.txt", "deep");
  fs::create_directories(base / kName);
  // The link sits inside the base but points to a separate temp folder, so anything removed
  // through it would show up as missing files there.
  fs::create_directory_symlink(outside.path(), base / kName / "link");

  for (const char* through : {"link/sub", "link/keep.txt", "link/sub/deep.txt"}) {
    SCOPED_TRACE(through);
    std::error_code error;
    EXPECT_FALSE(RemoveTree(base.path(), fs::path(kName) / through, error));
    EXPECT_TRUE(error);
    EXPECT_EQ(ReadFile(outside / "keep.txt"), "keep");
    EXPECT_EQ(ReadFile(outside / "sub" / "deep.txt"), "deep");
  }
  // The link itself goes as a link.
  std::error_code error;
  EXPECT_TRUE(RemoveTree(base.path(), fs::path(kName) / "link", error)) << error.message();
  // symlink_status looks at the link itself. A plain exists would follow the link to the outside
  // folder, which still exists.
  EXPECT_FALSE(fs::exists(fs::symlink_status(base / kName / "link")));
  EXPECT_EQ(ReadFile(outside / "sub" / "deep.txt"), "deep");
  // What is not there, or has no way to it, is removed already.
  EXPECT_TRUE(RemoveTree(base.path(), "missing/deeper", error)) << error.message();
  EXPECT_TRUE(RemoveTree(base / "missing", "deeper", error)) << error.message();
}

TEST(RemoveTreeTest, OnlyPlainNamesBelowTheBase) {
  TempFolder base;
  fs::create_directories(base / "a");
  // Each path is refused with invalid_argument: the empty path, a parent step, a current-folder
  // step, an absolute path, a trailing separator, and even a/../a, which would lead back to a
  // folder that exists.
  for (const char* relative : {"", "..", "../a", "a/../a", "a/.", "/tmp/a", "a/"}) {
    SCOPED_TRACE(relative);
    std::error_code error;
    EXPECT_FALSE(RemoveTree(base.path(), relative, error));
    EXPECT_EQ(error, std::errc::invalid_argument);
  }
  EXPECT_TRUE(fs::exists(base / "a"));
}

TEST(RemoveTreeTest, DeepTreesGoWholeAndTooDeepOnesFailWithoutRecursingOn) {
  struct Case {
    int folders;
    bool removed;
  };
  // Counting the top folder, 256 deep is the deepest a removal walks into.
  for (const Case c : {Case{40, true}, Case{256, true}, Case{257, false}}) {
    SCOPED_TRACE(c.folders);
    TempFolder base;
    // The path has c.folders names, the top folder plus c.folders-1 folders named d, so 257 gives
    // the top folder and 256 below it.
    fs::path deepest = kName;
    for (int i = 1; i < c.folders; ++i)
      deepest /= "d";
    fs::create_directories(base / deepest);
    // One file sits at the very bottom and one at the top, to see which end is removed when the
    // walk stops.
    WriteFile(base / deepest / "photo.jpg", "x");
    WriteFile(base / kName / "top.txt", "top");

    std::error_code error;
    // A tree too deep answers false with too_many_symbolic_link_levels, the same error a link on
    // the way gives, after removing what it could reach.
    EXPECT_EQ(RemoveTree(base.path(), kName, error), c.removed) << error.message();
    if (c.removed) {
      EXPECT_FALSE(error) << error.message();
      EXPECT_FALSE(fs::exists(base / kName));
    } else {
      EXPECT_EQ(error, std::errc::too_many_symbolic_link_levels);
      // What could be removed went; the part too deep to walk stays.
      EXPECT_FALSE(fs::exists(base / kName / "top.txt"));
      EXPECT_EQ(ReadFile(base / deepest / "photo.jpg"), "x");
    }
  }
}

// OpenFolder gives a descriptor for the base, and MakeFolderBelow and OpenFolderBelow work
// relative to that descriptor. MakeFolderBelow appends each folder it creates to made, shallowest
// first, as a path relative to the base.
TEST(FolderBelowTest, MakesWhatIsMissingAndNeverLeavesTheBase) {
  TempFolder base;
  TempFolder outside;
  std::error_code error;
  FileDescriptor root = OpenFolder(base.path(), error);
  ASSERT_TRUE(root) << error.message();

  std::vector<fs::path> made;
  FileDescriptor folder = MakeFolderBelow(root.get(), fs::path("a") / kName / "c", made, error);
  EXPECT_TRUE(folder) << error.message();
  EXPECT_EQ(made, (std::vector<fs::path>{"a", fs::path("a") / kName, fs::path("a") / kName / "c"}));
  made.clear();
  // Making folders that already exist succeeds and appends nothing.
  EXPECT_TRUE(MakeFolderBelow(root.get(), fs::path("a") / kName, made, error));
  EXPECT_TRUE(made.empty());
  EXPECT_TRUE(OpenFolderBelow(root.get(), fs::path("a") / kName / "c", error));

  fs::create_directory_symlink(outside.path(), base / "a" / "link");
  WriteFile(base / "a" / "file", "x");
  // Each way leads through the link or through a file. Making fails with a link-level or
  // not-a-folder error, and opening fails as well.
  for (const char* way : {"a/link/new", "a/link", "a/file/new"}) {
    SCOPED_TRACE(way);
    EXPECT_FALSE(MakeFolderBelow(root.get(), way, made, error));
    EXPECT_TRUE(error == std::errc::too_many_symbolic_link_levels ||
                error == std::errc::not_a_directory)
        << error.message();
    EXPECT_FALSE(OpenFolderBelow(root.get(), way, error));
  }
  // Nothing was made in the link's target. made stayed empty across all three failures, since the
  // loop never clears it.
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_TRUE(made.empty());
  // OpenFolderBelow does not create, so a missing folder answers no_such_file_or_directory.
  EXPECT_FALSE(OpenFolderBelow(root.get(), "a/missing", error));
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace Quillbeacon::Platform
