#pragma once
// Installer packages, read where a damaged one cannot hurt. libmsi crashes on some damaged
// packages, and nothing promises that it ends on every one, so the program never opens a
// package itself: the package reader (the program PackageReader, installed beside this one)
// opens it, reads what the plug-in list and the client description need and answers with one
// JSON text. The reader runs under a time limit and an output limit; a reader that crashes,
// hangs or says too much costs the reading of that one package, never the program.
//
// The answer, one JSON object (UTF-16LE on the reader's standard output):
//   {"package": null}                 the file is not an installer package
//   {"package": {"properties": {name: value, ...},
//                "registry_signatures": [[signature, root, key, name, type], ...] | null,
//                "property_searches": [[property, signature], ...] | null,
//                "launch_conditions": [condition, ...] | null,
//                "stream": "<the stream's bytes as lower-case hexadecimal digits>"},
//    "messages": ["what libmsi said while reading", ...]}
// A table's member is null when the package lacks the table or its query cannot run; an
// integer column that is null reads as MSI_NULL_INTEGER.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Installer/Installer.h"

namespace Quillbeacon::System {

// A row of RegLocator: a registry value whose presence shows the host program.
struct RegistrySignature {
  std::wstring signature;
  int root = Platform::MSI_NULL_INTEGER;
  std::wstring key;
  std::wstring name;
  int type = Platform::MSI_NULL_INTEGER;
  friend bool operator==(const RegistrySignature&, const RegistrySignature&) = default;
};

// A row of AppSearch: the property that a signature's result sets.
struct PropertySearch {
  std::wstring property;
  std::wstring signature;
  friend bool operator==(const PropertySearch&, const PropertySearch&) = default;
};

// What the program reads of a package.
struct InstallerPackage {
  // The Property table; a property the package does not define is absent.
  std::map<std::wstring, std::wstring> properties;
  // The tables that describe the host program (see PluginInstall's host test); nothing when
  // the package lacks the table or its query cannot run.
  std::optional<std::vector<RegistrySignature>> registry_signatures;
  std::optional<std::vector<PropertySearch>> property_searches;
  std::optional<std::vector<std::wstring>> launch_conditions;
  // The streams named as asked (in any letter case), appended in the order the package lists
  // them; empty when none was asked for or they are longer than the limit together.
  std::string stream;
  friend bool operator==(const InstallerPackage&, const InstallerPackage&) = default;
};

// What to read and how far to trust the reader.
struct PackageReading {
  // The streams to read, by name; empty reads none.
  std::wstring stream;
  std::size_t stream_limit = 1024 * 1024;
  // The reader; empty means PackageReader beside this program.
  std::filesystem::path reader;
  // Reading a package takes milliseconds; a reader still busy after this is taken to hang.
  std::chrono::milliseconds time_limit = std::chrono::seconds(5);
  // Bytes of answer: room for the hexadecimal stream at its limit, in UTF-16, and much more.
  std::size_t output_limit = 16 * 1024 * 1024;
};

// The package at `path`, or nothing for a file that is not an installer package (a missing
// file included). Raises Exception "The package reader failed: <why>" when the reader does
// not answer: it could not be started, crashed, ran past the time limit, wrote more than the
// output limit, or wrote something that is not a whole answer; and Exception for a path that
// is not UTF-8. What libmsi said while reading goes to the debug log at level 4.
std::optional<InstallerPackage> ReadInstallerPackage(const std::filesystem::path& path,
                                                     const PackageReading& reading = {});

// The reader's side, in the reader's own process: the package read here with libmsi.
std::optional<InstallerPackage> ReadInstallerPackageInProcess(const std::filesystem::path& path,
                                                              const std::wstring& stream,
                                                              std::size_t stream_limit);

// The rows of a query on the package, every column as text (an integer column as its digits),
// read here with libmsi; nothing when the package does not open or the query cannot run (a
// table the package lacks, for one). For a process that may die on a damaged package: the
// installer stand-in, which is itself a child of whoever runs it.
std::optional<std::vector<std::vector<std::wstring>>> ReadPackageTableInProcess(
    const std::filesystem::path& path, const std::wstring& query, std::size_t columns);

// The answer text, and back. Parsing raises Exception for text that is not a whole answer.
std::wstring FormatPackageAnswer(const std::optional<InstallerPackage>& package,
                                 const std::vector<std::wstring>& messages);
std::optional<InstallerPackage> ParsePackageAnswer(const std::wstring& text,
                                                   std::vector<std::wstring>& messages);

}  // namespace Quillbeacon::System
