/*
 * Builds Windows Installer packages for tests: builder calls record tables in IDT text,
 * properties, upgrade rows, SQL statements, raw streams and cabinets to make, and Build replays
 * them into a fresh file with one msibuild run per step. Build works in a fixed order: it creates
 * the package, sets the code page, imports the recorded tables followed by the Upgrade and
 * Property tables, runs the SQL, packs each cabinet with gcab, and finally adds every stream. The
 * file-install helpers write the Directory, Component, File and Media tables together with a
 * matching embedded cabinet. That cabinet is made either by gcab or, for zero-filled files, built
 * here byte by byte.
 */
#include "Helpers/MsiPackage.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "Helpers/TempFolder.h"
#include "Platform/Posix/Spawn.h"

namespace Quillbeacon::Testing {
namespace {

// Runs a helper program to completion and fails the test unless it exits normally with status 0. A
// fatal assertion returns only from this function, so the caller goes on to its next step.
void Run(const char* program, const std::vector<std::string>& arguments) {
  Platform::SpawnOptions options;
  options.program = program;
  options.arguments = arguments;
  pid_t pid = Platform::Spawn(options);
  ASSERT_GT(pid, 0) << "msibuild did not start";
  int status = 0;
  ASSERT_EQ(Platform::WaitForChild(pid, status), pid);
  // A child killed by a signal fails here too, and the raw wait status is printed.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << program << " failed: " << status;
}

void RunMsibuild(const std::vector<std::string>& arguments) {
  Run(MSIBUILD_PROGRAM, arguments);
}

// Appends the low `bytes` bytes of `value`, least significant first, and drops any higher bits;
// PutLe(out, 0x1234, 2) appends 0x34 then 0x12.
void PutLe(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The checksum of a cabinet's data block: the block's bytes taken as little-endian 32-bit
// words XORed together (a short tail as one word, its first byte highest), started from `seed`.
std::uint32_t CabinetChecksum(const std::string& bytes, std::uint32_t seed) {
  std::uint32_t sum = seed;
  std::size_t i = 0;
  for (; i + 4 <= bytes.size(); i += 4) {
    std::uint32_t word = 0;
    // Byte i ends up lowest, so the bytes 01 02 03 04 give the word 0x04030201.
    for (int b = 3; b >= 0; --b)
      word = (word << 8) | static_cast<unsigned char>(bytes[i + b]);
    sum ^= word;
  }
  // A tail of the bytes 01 02 gives 0x0102; an empty tail stays 0 and leaves the sum unchanged.
  std::uint32_t tail = 0;
  for (; i < bytes.size(); ++i)
    tail = (tail << 8) | static_cast<unsigned char>(bytes[i]);
  return sum ^ tail;
}

// A cabinet of files of zero bytes: one MSZIP folder whose data is the same block of 32 KiB of
// zeros, deflated once, over and over.
std::string ZerosCabinet(const std::vector<std::pair<std::string, std::uint32_t>>& files) {
  // The payload of every data block, used as given after the signature.
  static const unsigned char kDeflatedZeros[] = {
      0xed, 0xc1, 0x01, 0x01, 0x00, 0x00, 0x00, 0x80, 0x90, 0xfe, 0xaf, 0xee,
      0x08, 0x0a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x18};
  constexpr std::uint32_t kBlock = 32768;
  std::string entries;
  std::uint64_t offset = 0;
  for (const auto& [name, size] : files) {
    // Each block expands to exactly kBlock bytes, so a size that is not a multiple would not match
    // the data; the cabinet is still built.
    EXPECT_EQ(size % kBlock, 0u) << name;
    // One file entry: uncompressed size, offset in the folder's uncompressed data, folder 0, zero
    // date and time, attributes, and the name ended by a zero byte. For sizes 65536 and 32768 the
    // offsets are 0 and 65536.
    PutLe(entries, size, 4);
    PutLe(entries, offset, 4);
    PutLe(entries, 0, 2);     // folder
    PutLe(entries, 0, 2);     // date
    PutLe(entries, 0, 2);     // time
    PutLe(entries, 0x20, 2);  // archive attribute
    entries += name;
    entries.push_back('\0');
    offset += size;
  }
  // The total of the sizes in blocks; for the example above, 98304 / 32768 gives 3 blocks.
  const std::uint64_t blocks = offset / kBlock;
  // The folder's block count is written in 2 bytes, so a larger count would be truncated.
  EXPECT_LE(blocks, 0xFFFFu) << "one folder holds at most 65535 blocks";
  // Each data block holds the MSZIP signature "CK" followed by the deflated block.
  const std::string payload =
      "CK" + std::string(reinterpret_cast<const char*>(kDeflatedZeros), sizeof(kDeflatedZeros));
  std::string sizes;
  // The block's compressed size (the payload) and its uncompressed size, 2 bytes each.
  PutLe(sizes, payload.size(), 2);
  PutLe(sizes, kBlock, 2);
  std::string block;
  // The payload's checksum seeds the checksum of the four size bytes, and the result leads the
  // block. Because every block is identical, this one checksum serves them all.
  PutLe(block, CabinetChecksum(sizes, CabinetChecksum(payload, 0)), 4);
  block += sizes + payload;

  // The fixed 36-byte header, then the one 8-byte folder entry; the file entries start right
  // after.
  const std::uint64_t files_at = 36 + 8;
  const std::uint64_t data_at = files_at + entries.size();
  std::string cabinet = "MSCF";
  PutLe(cabinet, 0, 4);
  // The whole cabinet's size: header, folder, file entries and all the blocks.
  PutLe(cabinet, data_at + blocks * block.size(), 4);
  PutLe(cabinet, 0, 4);
  PutLe(cabinet, files_at, 4);
  PutLe(cabinet, 0, 4);
  cabinet += std::string("\x03\x01", 2);  // format version 1.3
  PutLe(cabinet, 1, 2);                   // folders
  PutLe(cabinet, files.size(), 2);
  PutLe(cabinet, 0, 2);        // flags
  PutLe(cabinet, 0, 2);        // set id
  PutLe(cabinet, 0, 2);        // number in the set
  PutLe(cabinet, data_at, 4);  // the folder: its data, blocks, MSZIP
  PutLe(cabinet, blocks, 2);
  // Compression type 1, MSZIP.
  PutLe(cabinet, 1, 2);
  cabinet += entries;
  // Reserving first avoids repeated reallocation when many blocks are appended.
  cabinet.reserve(cabinet.size() + blocks * block.size());
  for (std::uint64_t i = 0; i < blocks; ++i)
    cabinet += block;
  return cabinet;
}

}  // namespace

// Rows are kept in call order, duplicates included; Build turns them into the Property table.
MsiPackage& MsiPackage::Property(const std::string& name, const std::string& value) {
  properties_.emplace_back(name, value);
  return *this;
}

// Tables are imported in call order; a name given twice is imported twice.
MsiPackage& MsiPackage::Table(const std::string& name, const std::string& idt) {
  tables_.emplace_back(name, idt);
  return *this;
}

// Statements run after all tables, whatever the order of the calls.
MsiPackage& MsiPackage::Sql(const std::string& statement) {
  statements_.push_back(statement);
  return *this;
}

MsiPackage& MsiPackage::Stream(const std::string& name, const std::string& bytes) {
  streams_.emplace_back(name, bytes);
  return *this;
}

MsiPackage& MsiPackage::Cabinet(const std::string& name,
                                const std::vector<std::pair<std::string, std::string>>& files) {
  cabinets_.emplace_back(name, files);
  return *this;
}

// In each IDT text the first line names the columns, the second gives their types and the third
// gives the table name and its keys. INSTALLDIR named `folder` sits under LocalAppDataFolder,
// which sits under TARGETDIR.
void MsiPackage::FileTables(const std::string& folder,
                            const std::vector<std::pair<std::string, std::uint64_t>>& files,
                            const std::string& cabinet) {
  Table("Directory",
        "Directory\tDirectory_Parent\tDefaultDir\ns72\tS72\tl255\nDirectory\tDirectory\n"
        "TARGETDIR\t\tSourceDir\nLocalAppDataFolder\tTARGETDIR\t.\n"
        "INSTALLDIR\tLocalAppDataFolder\t" +
            folder + "\n");
  Table("Component",
        "Component\tComponentId\tDirectory_\tAttributes\tCondition\tKeyPath\n"
        "s72\tS38\ts72\ti2\tS255\tS72\nComponent\tComponent\nMain\t\tINSTALLDIR\t0\t\t\n");
  std::string rows;
  // File keys F1, F2, ... and sequences 1, 2, ... follow the list order, so the Media row's
  // LastSequence of files.size() covers every file.
  for (std::size_t i = 0; i < files.size(); ++i) {
    rows += "F" + std::to_string(i + 1) + "\tMain\t" + files[i].first + "\t" +
            std::to_string(files[i].second) + "\t\t\t\t" + std::to_string(i + 1) + "\n";
  }
  Table("File",
        "File\tComponent_\tFileName\tFileSize\tVersion\tLanguage\tAttributes\tSequence\n"
        "s72\ts72\tl255\ti4\tS72\tS20\tI2\ti2\nFile\tFile\n" +
            rows);
  // A cabinet name starting with "#" means a stream inside the package rather than a file beside
  // it.
  Table("Media",
        "DiskId\tLastSequence\tDiskPrompt\tCabinet\tVolumeLabel\tSource\n"
        "i2\ti2\tL64\tS255\tS32\tS72\nMedia\tDiskId\n1\t" +
            std::to_string(files.size()) + "\t\t#" + cabinet + "\t\t\n");
}

MsiPackage& MsiPackage::InstallsFiles(
    const std::string& folder, const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<std::pair<std::string, std::uint64_t>> sizes;
  std::vector<std::pair<std::string, std::string>> stored;
  for (std::size_t i = 0; i < files.size(); ++i) {
    sizes.emplace_back(files[i].first, files[i].second.size());
    // Each file is stored in the cabinet under its File key, which is the name under which the
    // installer finds its data.
    stored.emplace_back("F" + std::to_string(i + 1), files[i].second);
  }
  FileTables(folder, sizes, "files.cab");
  return Cabinet("files.cab", stored);
}

MsiPackage& MsiPackage::InstallsZeros(
    const std::string& folder, const std::vector<std::pair<std::string, std::uint32_t>>& files) {
  std::vector<std::pair<std::string, std::uint64_t>> sizes;
  std::vector<std::pair<std::string, std::uint32_t>> stored;
  for (std::size_t i = 0; i < files.size(); ++i) {
    sizes.emplace_back(files[i].first, files[i].second);
    stored.emplace_back("F" + std::to_string(i + 1), files[i].second);
  }
  FileTables(folder, sizes, "zeros.cab");
  // The cabinet is added directly as a stream, without gcab.
  return Stream("zeros.cab", ZerosCabinet(stored));
}

// The UPDATE needs the INSTALLDIR row written by the install helpers; since SQL runs after the
// tables, the call order does not matter. A second call inserts PARENT again.
MsiPackage& MsiPackage::InstallsBelow(const std::string& parent) {
  return Sql("INSERT INTO `Directory` (`Directory`, `Directory_Parent`, `DefaultDir`) "
             "VALUES ('PARENT', 'LocalAppDataFolder', '" +
             parent + "')")
      .Sql("UPDATE `Directory` SET `Directory_Parent` = 'PARENT' WHERE `Directory` = 'INSTALLDIR'");
}

MsiPackage& MsiPackage::Upgrade(const std::string& upgrade_code, const std::string& min,
                                const std::string& max, int attributes,
                                const std::string& property) {
  // Language and Remove are left empty; the Upgrade table itself is added in Build only when a row
  // exists.
  upgrade_rows_ += upgrade_code + "\t" + min + "\t" + max + "\t\t" + std::to_string(attributes) +
                   "\t\t" + property + "\n";
  return *this;
}

MsiPackage& MsiPackage::HostRequiresValue(const std::string& key, const std::string& value_name) {
  // Root 1 is HKEY_CURRENT_USER and Type 2 reads the value raw. AppSearch puts what is found into
  // HOSTFOUND, and the launch condition stops the install when HOSTFOUND is empty.
  Table("RegLocator",
        "Signature_\tRoot\tKey\tName\tType\ns72\ti2\ts255\tS255\tI2\nRegLocator\tSignature_\n"
        "HostSig\t1\t" +
            key + "\t" + value_name + "\t2\n");
  Table("AppSearch",
        "Property\tSignature_\ns72\ts72\nAppSearch\tProperty\tSignature_\n"
        "HOSTFOUND\tHostSig\n");
  Table("LaunchCondition",
        "Condition\tDescription\ns255\tl255\nLaunchCondition\tCondition\n"
        "HOSTFOUND\tThe host program is missing.\n");
  return *this;
}

MsiPackage& MsiPackage::HostAlwaysPresent() {
  // The same three tables with their headers but no rows, so nothing is searched and nothing is
  // checked.
  Table("RegLocator",
        "Signature_\tRoot\tKey\tName\tType\ns72\ti2\ts255\tS255\tI2\nRegLocator\tSignature_\n");
  Table("AppSearch", "Property\tSignature_\ns72\ts72\nAppSearch\tProperty\tSignature_\n");
  Table("LaunchCondition", "Condition\tDescription\ns255\tl255\nLaunchCondition\tCondition\n");
  return *this;
}

void MsiPackage::Build(const std::filesystem::path& path) const {
  // Starts from no file, so the first msibuild run makes a new package.
  std::filesystem::remove(path);
  TempFolder work;
  // A copy, so that Build stays const while the Upgrade and Property tables are appended after the
  // recorded ones.
  std::vector<std::pair<std::string, std::string>> tables = tables_;
  if (!upgrade_rows_.empty()) {
    tables.emplace_back("Upgrade",
                        "UpgradeCode\tVersionMin\tVersionMax\tLanguage\tAttributes\tRemove\t"
                        "ActionProperty\ns38\tS20\tS20\tS255\ti4\tS255\ts72\n"
                        "Upgrade\tUpgradeCode\tVersionMin\tVersionMax\tLanguage\tAttributes\n" +
                            upgrade_rows_);
  }
  if (!properties_.empty()) {
    std::string idt = "Property\tValue\ns72\tl0\nProperty\tProperty\n";
    for (const auto& [name, value] : properties_)
      idt += name + "\t" + value + "\n";
    tables.emplace_back("Property", idt);
  }
  // Creates the package even when it has no table.
  RunMsibuild(
      {path.string(), "-q", "CREATE TABLE `Empty` (`Id` CHAR(8) NOT NULL PRIMARY KEY `Id`)"});
  // Texts are UTF-8 (msibuild crashes on other bytes in a package of the default code page).
  const std::filesystem::path codepage = work / "_ForceCodepage.idt";
  // An IDT file with two empty header lines and code page 65001 for the _ForceCodepage table.
  WriteFile(codepage, "\n\n65001\t_ForceCodepage\n");
  RunMsibuild({path.string(), "-i", codepage.string()});
  for (const auto& [name, idt] : tables) {
    std::filesystem::path file = work / (name + ".idt");
    WriteFile(file, idt);
    RunMsibuild({path.string(), "-i", file.string()});
  }
  for (const std::string& statement : statements_)
    RunMsibuild({path.string(), "-q", statement});
  // One counter names both the cabinet folders and the stream files, so they never collide; with
  // two cabinets the streams start at stream2.
  int index = 0;
  std::vector<std::pair<std::string, std::string>> streams = streams_;
  for (const auto& [name, files] : cabinets_) {
    const std::filesystem::path folder = work / ("cabinet" + std::to_string(index++));
    std::filesystem::create_directory(folder);
    // -c creates the cabinet and -n stores the files under their bare names.
    std::vector<std::string> arguments = {"-c", "-n", (folder / name).string()};
    for (const auto& [file, bytes] : files) {
      WriteFile(folder / file, bytes);
      arguments.push_back((folder / file).string());
    }
    Run(GCAB_PROGRAM, arguments);
    // The finished cabinets are added as streams after the ones given through Stream.
    streams.emplace_back(name, ReadFile(folder / name));
  }
  for (const auto& [name, bytes] : streams) {
    std::filesystem::path file = work / ("stream" + std::to_string(index++));
    WriteFile(file, bytes);
    // -a adds the file's bytes as a stream under `name`.
    RunMsibuild({path.string(), "-a", name, file.string()});
  }
}

// The path comes from the build definition DAMAGED_PACKAGE.
std::filesystem::path DamagedPackage() {
  return DAMAGED_PACKAGE;
}

}  // namespace Quillbeacon::Testing
