#include "support/MsiPackage.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "Platform/Posix/Spawn.h"
#include "support/TempFolder.h"

namespace Quillbeacon::Testing {
namespace {

void RunMsibuild(const std::vector<std::string>& arguments) {
  Platform::SpawnOptions options;
  options.program = MSIBUILD_PROGRAM;
  options.arguments = arguments;
  pid_t pid = Platform::Spawn(options);
  ASSERT_GT(pid, 0) << "msibuild did not start";
  int status = 0;
  ASSERT_EQ(Platform::WaitForChild(pid, status), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "msibuild failed: " << status;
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
  for (const auto& [name, idt] : tables) {
    std::filesystem::path file = work / (name + ".idt");
    WriteFile(file, idt);
    RunMsibuild({path.string(), "-i", file.string()});
  }
  for (const std::string& statement : statements_)
    RunMsibuild({path.string(), "-q", statement});
  int index = 0;
  for (const auto& [name, bytes] : streams_) {
    std::filesystem::path file = work / ("stream" + std::to_string(index++));
    WriteFile(file, bytes);
    RunMsibuild({path.string(), "-a", name, file.string()});
  }
}

std::filesystem::path DamagedPackage() {
  return DAMAGED_PACKAGE;
}

}  // namespace Quillbeacon::Testing
