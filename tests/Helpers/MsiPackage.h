#pragma once
// Installer packages made at test time with msibuild: tables in IDT form, SQL run on the
// package, and raw streams.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace Quillbeacon::Testing {

class MsiPackage {
 public:
  // Adds a row to the Property table (created on first use).
  MsiPackage& Property(const std::string& name, const std::string& value);
  // A whole table in IDT form: column names, column types, table name with its keys, rows.
  MsiPackage& Table(const std::string& name, const std::string& idt);
  // One SQL statement, run after the tables are imported.
  MsiPackage& Sql(const std::string& statement);
  // A stream of the package's storage under its stored name.
  MsiPackage& Stream(const std::string& name, const std::string& bytes);

  // Host-test tables whose one condition holds when the registry value
  // HKEY_CURRENT_USER\<key> <value name> exists.
  MsiPackage& HostRequiresValue(const std::string& key, const std::string& value_name);
  // Host-test tables with no condition at all.
  MsiPackage& HostAlwaysPresent();

  // An embedded cabinet of the package, made with gcab, holding each file (its name in the
  // cabinet, its contents).
  MsiPackage& Cabinet(const std::string& name,
                      const std::vector<std::pair<std::string, std::string>>& files);
  // The tables of a package that installs each file (its name, its contents) into the folder
  // `folder` of the user's data (INSTALLDIR, below TARGETDIR and LocalAppDataFolder), with one
  // component, from the embedded cabinet "files.cab" (the files' keys are F1, F2, ...).
  MsiPackage& InstallsFiles(const std::string& folder,
                            const std::vector<std::pair<std::string, std::string>>& files);
  // The same for files of zero bytes (their names, their sizes, each a multiple of 32 KiB),
  // from an embedded cabinet "zeros.cab" made here with MSZIP compression, so that the package
  // stays small (about 1.5 KiB per MiB) however big the files are.
  MsiPackage& InstallsZeros(const std::string& folder,
                            const std::vector<std::pair<std::string, std::uint32_t>>& files);
  // Moves the install folder of InstallsFiles or InstallsZeros into the folder `parent` of the
  // user's data (a Directory row PARENT between it and LocalAppDataFolder).
  MsiPackage& InstallsBelow(const std::string& parent);
  // A row of the Upgrade table (made on first use): the products of `upgrade_code` whose
  // version lies between `min` and `max` (an empty one is no bound), with the row's
  // attributes, found into the property `property`.
  MsiPackage& Upgrade(const std::string& upgrade_code, const std::string& min,
                      const std::string& max, int attributes,
                      const std::string& property = "UPGRADEFOUND");

  // Writes the package (replacing the file); fails the test on any msibuild error.
  void Build(const std::filesystem::path& path) const;

 private:
  // The Directory, Component, File and Media tables of files (name, size) from `cabinet`.
  void FileTables(const std::string& folder,
                  const std::vector<std::pair<std::string, std::uint64_t>>& files,
                  const std::string& cabinet);

  std::vector<std::pair<std::string, std::string>> properties_;
  std::string upgrade_rows_;
  std::vector<std::pair<std::string, std::string>> tables_;
  std::vector<std::string> statements_;
  std::vector<std::pair<std::string, std::string>> streams_;
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> cabinets_;
};

// A small plug-in package ("damaged", host always present) with one byte of its storage
// changed, so that libmsi (0.101) crashes while reading it: the damage the package reader
// exists for.
std::filesystem::path DamagedPackage();

}  // namespace Quillbeacon::Testing
