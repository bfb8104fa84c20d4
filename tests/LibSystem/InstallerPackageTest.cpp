/*
 * Tests ReadInstallerPackage, which runs a separate reader program to get a package's properties,
 * registry signatures, property searches and launch conditions, plus one named stream when asked.
 * It also tests the text format that carries that answer back from the reader. Packages are built
 * with MsiPackage under a temporary home. Reader puts a shell script in the real reader's place so
 * that crashes, hangs, floods and wrong output can be staged. Failure turns the Exception a
 * reading raises into its message. PackageReading holds the reader path and the limits on time,
 * output and stream size.
 */
#include "LibSystem/InstallerPackage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Helpers/FileNames.h"
#include "Helpers/LogCapture.h"
#include "Helpers/MsiPackage.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"

namespace Quillbeacon::System {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Testing::MsiPackage;

class InstallerPackageTest : public testing::Test {
 protected:
  // A stand-in reader: a shell script, run as the reader is (package, stream, limit).
  fs::path Reader(const std::string& name, const std::string& script) const {
    // The script is written into the temporary home, and chmod 0700 lets it be executed as the
    // reader.
    const fs::path path = environment_.home() / name;
    Testing::WriteFile(path, "#!/bin/sh\n" + script + "\n");
    ::chmod(path.c_str(), 0700);
    return path;
  }

  // What a read raises; empty when it answers.
  static std::string Failure(const fs::path& package, const PackageReading& reading) {
    // A read that answers, with or without a package, gives an empty result; otherwise the
    // Exception's message is returned so cases can match on a substring.
    try {
      ReadInstallerPackage(package, reading);
      return "";
    } catch (const Exception& error) {
      return error.what();
    }
  }

  // Every test works under a home whose path holds non-ASCII characters, so each package and
  // reader path handed on carries them.
  Testing::TempEnvironment environment_{Testing::kNonAsciiHome};
};

TEST_F(InstallerPackageTest, TheReaderAnswersWhatThePackageHolds) {
  // A 3000-character value checks that long property values come back whole.
  const std::string long_text(3000, 'z');
  std::string icon;
  // i * 7 mod 256 steps through all 256 byte values because 7 and 256 share no factor (i = 37
  // gives 259 % 256 = 3). The 1000-byte stream therefore holds zero bytes and every high byte, and
  // it must come back unchanged.
  for (int i = 0; i < 1000; ++i)
    icon.push_back(static_cast<char>(i * 7 % 256));
  const fs::path path = environment_.home() / "W\xc3\xa4hler \xe5\x86\x99.msi";  // Wähler 写
  MsiPackage()
      .Property("PLUGIN_NAME", "viewer")
      .Property("Long", long_text)
      .Property("Quote", "it's")
      .Property("Accented",
                "Gr\xc3\xb6\xc3\x9f"
                "e")  // Größe (msibuild writes no CJK text)
      .Table("RegLocator",
             "Signature_\tRoot\tKey\tName\tType\ns72\ti2\ts255\tS255\tI2\nRegLocator\tSignature_\n"
             "User\t1\tSoftware\\Found\tPath\t2\nBare\t2\tSoftware\\Bare\t\t\n")
      .Table("AppSearch",
             "Property\tSignature_\ns72\ts72\nAppSearch\tProperty\tSignature_\nUSER\tUser\n")
      .Stream("Binary.plugin_icon.png", icon)
      .Stream("Binary.other.png", "other")
      .Build(path);

  PackageReading reading;
  // This name differs from the stored Binary.plugin_icon.png only in letter case, yet the icon is
  // returned: stream names match without regard to case, and Binary.other.png is not taken.
  reading.stream = L"binary.PLUGIN_icon.png";
  const std::optional<InstallerPackage> package = ReadInstallerPackage(path, reading);
  ASSERT_TRUE(package);
  // Properties come back as a sorted map of wide text decoded from UTF-8; the apostrophe in Quote
  // passes unchanged.
  EXPECT_EQ(package->properties, (std::map<std::wstring, std::wstring>{
                                     {L"Accented", L"Gr\u00f6\u00dfe"},
                                     {L"Long", std::wstring(long_text.begin(), long_text.end())},
                                     {L"PLUGIN_NAME", L"viewer"},
                                     {L"Quote", L"it's"}}));
  // The Bare row leaves Name and the nullable integer Type empty: the empty string cell comes back
  // as an empty string and the empty integer cell as MSI_NULL_INTEGER.
  EXPECT_EQ(package->registry_signatures,
            (std::vector<RegistrySignature>{
                {L"User", 1, L"Software\\Found", L"Path", 2},
                {L"Bare", 2, L"Software\\Bare", L"", Platform::MSI_NULL_INTEGER}}));
  EXPECT_EQ(package->property_searches, (std::vector<PropertySearch>{{L"USER", L"User"}}));
  EXPECT_FALSE(package->launch_conditions);  // the package has no such table
  EXPECT_EQ(package->stream, icon);

  // Without a stream asked for, none is read; a stream over the limit is not given at all.
  EXPECT_EQ(ReadInstallerPackage(path)->stream, "");
  // icon.size() - 1 is 999 against a 1000-byte stream, so being one byte over is already enough to
  // drop it.
  reading.stream_limit = icon.size() - 1;
  EXPECT_EQ(ReadInstallerPackage(path, reading)->stream, "");
}

// The answer survives its trip whole, and text that is not a whole answer is refused.
TEST_F(InstallerPackageTest, AnswersGoAndComeBackWhole) {
  // Each kind of value is covered: non-ASCII text, quotes and a newline in a property, an empty
  // value, a null integer in a signature, an empty but present search list, launch conditions, and
  // a stream holding a zero byte and 0xff.
  InstallerPackage package;
  package.properties = {{L"PLUGIN_NAME", L"\u5199\u771f \"x\"\n"}, {L"Empty", L""}};
  package.registry_signatures =
      std::vector<RegistrySignature>{{L"S", Platform::MSI_NULL_INTEGER, L"K\\k", L"", 18}};
  package.property_searches = std::vector<PropertySearch>{};
  package.launch_conditions = std::vector<std::wstring>{L"A or B", L"VersionNT>=600"};
  package.stream = std::string("\x00\x01\xff png", 7);
  std::vector<std::wstring> messages;
  // Formatting then parsing must give back an equal package, and the messages given to the
  // formatter come out through the parser's out list.
  EXPECT_EQ(ParsePackageAnswer(FormatPackageAnswer(package, {L"said"}), messages), package);
  EXPECT_EQ(messages, std::vector<std::wstring>{L"said"});
  // No package formats to an answer that parses back to nullopt.
  EXPECT_EQ(ParsePackageAnswer(FormatPackageAnswer(std::nullopt, {}), messages), std::nullopt);

  const std::wstring whole = FormatPackageAnswer(package, {});
  // Each text here is refused: the whole answer less its last character, wrong top-level shapes, a
  // number as a property value, a fractional Root, a signature row of one field, and two stream
  // values the parser will not take.
  for (const std::wstring& text : {
           whole.substr(0, whole.size() - 1),
           std::wstring(L"[]"),
           std::wstring(L"{}"),
           std::wstring(L"{\"package\":{}}"),
           std::wstring(L"{\"package\":{\"properties\":{\"a\":1},\"registry_signatures\":null,"
                        L"\"property_searches\":null,\"launch_conditions\":null,\"stream\":\"\"}}"),
           std::wstring(L"{\"package\":{\"properties\":{},\"registry_signatures\":[[\"s\",1.5,"
                        L"\"k\",\"n\",2]],\"property_searches\":null,\"launch_conditions\":null,"
                        L"\"stream\":\"\"}}"),
           std::wstring(L"{\"package\":{\"properties\":{},\"registry_signatures\":[[\"s\"]],"
                        L"\"property_searches\":null,\"launch_conditions\":null,\"stream\":\"\"}}"),
           std::wstring(
               L"{\"package\":{\"properties\":{},\"registry_signatures\":null,"
               L"\"property_searches\":null,\"launch_conditions\":null,\"stream\":\"abc\"}}"),
           std::wstring(
               L"{\"package\":{\"properties\":{},\"registry_signatures\":null,"
               L"\"property_searches\":null,\"launch_conditions\":null,\"stream\":\"zz\"}}"),
       }) {
    SCOPED_TRACE(ToUtf8(text));
    try {
      ParsePackageAnswer(text, messages);
      ADD_FAILURE() << "taken as an answer";
    } catch (const Exception& error) {
      // Every refusal carries the same prefix that the something-else reader case below expects.
      EXPECT_THAT(error.what(), HasSubstr("The package reader failed: "));
    }
  }
}

TEST_F(InstallerPackageTest, WhatIsNotAPackageIsNothing) {
  Testing::WriteFile(environment_.home() / "notes.txt", "not a package");
  fs::create_directories(environment_.home() / "folder.msi");
  // A plain text file, a path that does not exist and a folder named like a package all read as no
  // package, not as an error.
  for (const char* name : {"notes.txt", "missing.msi", "folder.msi"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadInstallerPackage(environment_.home() / name), std::nullopt);
  }
}

// A package that crashes libmsi, a reader that hangs, says too much or says something else:
// each fails the reading of that package, within the limits, and the caller goes on.
TEST_F(InstallerPackageTest, AReaderThatFailsFailsOnlyThatReading) {
  const fs::path package = environment_.home() / "p.msi";
  MsiPackage().Property("PLUGIN_NAME", "viewer").Build(package);
  struct Case {
    const char* name;
    fs::path reader;
    std::string failure;
  };
  // Five cases are scripts; the last names a file that does not exist, so the reader cannot even
  // be started.
  const Case cases[] = {
      {"crash", Reader("crash", "kill -SEGV $$"), "exit code 139"},
      {"hang", Reader("hang", "exec sleep 600"), "no answer within the limits"},
      {"flood", Reader("flood", "exec yes"), "no answer within the limits"},
      {"half an answer, then a crash", Reader("half", "printf '{\\000\"\\000'; kill -SEGV $$"),
       "exit code 139"},
      {"something else", Reader("else", "printf 'n\\000o\\000'"), "The package reader failed: "},
      {"missing", environment_.home() / "no-such-reader", "it could not be run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackageReading reading;
    reading.reader = c.reader;
    // Two seconds and 64 KiB keep the hang and flood cases short: sleep 600 outlasts the time
    // limit, and yes writes without end.
    reading.time_limit = 2s;
    reading.output_limit = 64 * 1024;
    EXPECT_THAT(Failure(package, reading), HasSubstr(c.failure));
  }
  // The real reader, then, on a package damaged where libmsi does not look before it leaps.
  EXPECT_THAT(Failure(Testing::DamagedPackage(), {}),
              HasSubstr("The package reader failed: exit code "));
  // The same package still reads with the default reader after all those failures, so they did not
  // stop later readings.
  EXPECT_EQ(ReadInstallerPackage(package)->properties.at(L"PLUGIN_NAME"), L"viewer");
}

// Whatever G_DEBUG asks, what libmsi says about a file is not the end of its reader; it reaches
// the debug log at level 4.
TEST_F(InstallerPackageTest, LibraryMessagesReachTheLogAndNeverEndTheReader) {
  // These flags turn any GLib warning or critical into an abort, the harshest setting the reader
  // can inherit.
  environment_.Set("G_DEBUG", "fatal-warnings,fatal-criticals");
  // A text file with a package's extension gives the library something to complain about that
  // names notes.msi.
  Testing::WriteFile(environment_.home() / "notes.msi", "not a package");
  Testing::LogCapture log;
  EXPECT_EQ(ReadInstallerPackage(environment_.home() / "notes.msi"), std::nullopt);
  const std::vector<std::string> messages = log.Messages();
  const std::vector<int> levels = log.Levels();
  bool heard = false;
  // Messages and levels are parallel lists; only lines with the reader prefix that name this file
  // are checked, and at least one must exist.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].starts_with("Package reader: ") &&
        messages[i].find("notes.msi") != std::string::npos) {
      heard = true;
      EXPECT_EQ(levels[i], 4);
    }
  }
  EXPECT_TRUE(heard);
}

// Packages of any name are read; a name that is not UTF-8 cannot be handed to the reader.
TEST_F(InstallerPackageTest, PackagesOfAnyNameAreRead) {
  // Each name becomes a package whose PLUGIN_NAME is the name's label, so a read can be matched to
  // its file.
  for (const Testing::FileName& name : Testing::FileNames()) {
    SCOPED_TRACE(name.label);
    const fs::path path = environment_.home() / name.bytes;
    MsiPackage().Property("PLUGIN_NAME", name.label).Build(path);
    if (name.utf8) {
      const auto package = ReadInstallerPackage(path);
      ASSERT_TRUE(package);
      EXPECT_EQ(package->properties.at(L"PLUGIN_NAME"), FromUtf8(name.label));
    } else {
      // A name that is not UTF-8 raises an Exception, unlike the non-packages above, which give
      // nullopt.
      EXPECT_THROW(ReadInstallerPackage(path), Exception);
    }
  }
}

}  // namespace
}  // namespace Quillbeacon::System
