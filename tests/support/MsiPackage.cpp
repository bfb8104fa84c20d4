#include "support/MsiPackage.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "Platform/Posix/Spawn.h"
#include "support/TempFolder.h"

namespace Quillbeacon::Testing {
namespace {

void Run(const char* program, const std::vector<std::string>& arguments) {
  Platform::SpawnOptions options;
  options.program = program;
  options.arguments = arguments;
  pid_t pid = Platform::Spawn(options);
  ASSERT_GT(pid, 0) << "msibuild did not start";
  int status = 0;
  ASSERT_EQ(Platform::WaitForChild(pid, status), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << program << " failed: " << status;
}

void RunMsibuild(const std::vector<std::string>& arguments) {
  Run(MSIBUILD_PROGRAM, arguments);
}

}  // namespace

MsiPackage& MsiPackage::Property(const std::string& name, const std::string& value) {
  properties_.emplace_back(name, value);
  return *this;
}

MsiPackage& MsiPackage::Table(const std::string& name, const std::string& idt) {
  tables_.emplace_back(name, idt);
  return *this;
}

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

MsiPackage& MsiPackage::InstallsFiles(
    const std::string& folder, const std::vector<std::pair<std::string, std::string>>& files) {
  Table("Directory",
        "Directory\tDirectory_Parent\tDefaultDir\ns72\tS72\tl255\nDirectory\tDirectory\n"
        "TARGETDIR\t\tSourceDir\nLocalAppDataFolder\tTARGETDIR\t.\n"
        "INSTALLDIR\tLocalAppDataFolder\t" +
            folder + "\n");
  Table("Component",
        "Component\tComponentId\tDirectory_\tAttributes\tCondition\tKeyPath\n"
        "s72\tS38\ts72\ti2\tS255\tS72\nComponent\tComponent\nMain\t\tINSTALLDIR\t0\t\t\n");
  std::string rows;
  std::vector<std::pair<std::string, std::string>> stored;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string key = "F" + std::to_string(i + 1);
    rows += key + "\tMain\t" + files[i].first + "\t" + std::to_string(files[i].second.size()) +
            "\t\t\t\t" + std::to_string(i + 1) + "\n";
    stored.emplace_back(key, files[i].second);
  }
  Table("File",
        "File\tComponent_\tFileName\tFileSize\tVersion\tLanguage\tAttributes\tSequence\n"
        "s72\ts72\tl255\ti4\tS72\tS20\tI2\ti2\nFile\tFile\n" +
            rows);
  Table("Media",
        "DiskId\tLastSequence\tDiskPrompt\tCabinet\tVolumeLabel\tSource\n"
        "i2\ti2\tL64\tS255\tS32\tS72\nMedia\tDiskId\n1\t" +
            std::to_string(files.size()) + "\t\t#files.cab\t\t\n");
  return Cabinet("files.cab", stored);
}

MsiPackage& MsiPackage::HostRequiresValue(const std::string& key, const std::string& value_name) {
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
  Table("RegLocator",
        "Signature_\tRoot\tKey\tName\tType\ns72\ti2\ts255\tS255\tI2\nRegLocator\tSignature_\n");
  Table("AppSearch", "Property\tSignature_\ns72\ts72\nAppSearch\tProperty\tSignature_\n");
  Table("LaunchCondition", "Condition\tDescription\ns255\tl255\nLaunchCondition\tCondition\n");
  return *this;
}

void MsiPackage::Build(const std::filesystem::path& path) const {
  std::filesystem::remove(path);
  TempFolder work;
  std::vector<std::pair<std::string, std::string>> tables = tables_;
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
  WriteFile(codepage, "\n\n65001\t_ForceCodepage\n");
  RunMsibuild({path.string(), "-i", codepage.string()});
  for (const auto& [name, idt] : tables) {
    std::filesystem::path file = work / (name + ".idt");
    WriteFile(file, idt);
    RunMsibuild({path.string(), "-i", file.string()});
  }
  for (const std::string& statement : statements_)
    RunMsibuild({path.string(), "-q", statement});
  int index = 0;
  std::vector<std::pair<std::string, std::string>> streams = streams_;
  for (const auto& [name, files] : cabinets_) {
    const std::filesystem::path folder = work / ("cabinet" + std::to_string(index++));
    std::filesystem::create_directory(folder);
    std::vector<std::string> arguments = {"-c", "-n", (folder / name).string()};
    for (const auto& [file, bytes] : files) {
      WriteFile(folder / file, bytes);
      arguments.push_back((folder / file).string());
    }
    Run(GCAB_PROGRAM, arguments);
    streams.emplace_back(name, ReadFile(folder / name));
  }
  for (const auto& [name, bytes] : streams) {
    std::filesystem::path file = work / ("stream" + std::to_string(index++));
    WriteFile(file, bytes);
    RunMsibuild({path.string(), "-a", name, file.string()});
  }
}

std::filesystem::path DamagedPackage() {
  return DAMAGED_PACKAGE;
}

}  // namespace Quillbeacon::Testing
