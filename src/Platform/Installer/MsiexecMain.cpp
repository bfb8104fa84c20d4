// The installer's command-line program (see Installer.h). It reads the package with libmsi in
// its own process: it is a child of whoever installs, so a package that crashes libmsi ends
// only this run, with an exit code that is not success.
#include <fcntl.h>
#include <libgcab.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "LibCommon/Unicode.h"
#include "LibSystem/InstallerPackage.h"
#include "LibWin32/RegistryKey.h"
#include "Platform/Base/Ascii.h"
#include "Platform/Installer/Installer.h"
#include "Platform/Posix/RemoveTree.h"
#include "Platform/Registry/Registry.h"
#include "Platform/Shell/KnownFolders.h"

namespace Quillbeacon::Platform {
namespace {

namespace fs = std::filesystem;

using Rows = std::vector<std::vector<std::wstring>>;

// Cabinets of plug-ins are small; a bigger one is refused rather than held in memory.
constexpr std::size_t kCabinetLimit = 256 * 1024 * 1024;

// The status and the log line that Fail throws; Run catches it and turns it into the exit code.
struct Failure {
  UINT code;
  std::wstring why;
};

[[noreturn]] void Fail(UINT code, const std::wstring& why) {
  throw Failure{code, why};
}

// Appends to the /l file once it is open, and writes to standard error otherwise, also when
// opening the file failed. Each line is flushed so that it survives if the process dies later.
class Log {
 public:
  void Open(const fs::path& path) { file_.open(path, std::ios::app); }
  void Line(const std::wstring& text) {
    std::ostream& out = file_.is_open() ? static_cast<std::ostream&>(file_) : std::cerr;
    out << ToUtf8Lenient(text) << '\n';
    out.flush();
  }

 private:
  std::ofstream file_;
};

// Whether `path` lies strictly inside `folder`; both are lexical paths without "." or "..".
bool IsInside(const fs::path& path, const fs::path& folder) {
  // Components are compared one by one. Example: folder /h/u/.local/share with path
  // /h/u/.local/share/App is true, because the mismatch reaches the folder's end and "App" is
  // left. The folder itself is false, because nothing is left.
  auto [mismatch, rest] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return mismatch == folder.end() && rest != path.end();
}

// CSIDL_FLAG_CREATE asks for the folder to be made when it is missing; a failure ends the run with
// ERROR_INSTALL_FAILURE.
fs::path DataFolder() {
  std::wstring path;
  if (SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr,
                       SHGFP_TYPE_CURRENT, path) != S_OK)
    Fail(ERROR_INSTALL_FAILURE, L"The local application data folder is not known.");
  return ToPath(path);
}

// The long form of a name of the Directory or File table ("short|long"). A name that is not
// one plain folder entry could lead out of its folder: the package is refused.
std::wstring PlainName(const std::wstring& field) {
  // Example: "PLUGIN~1|Plugins" gives "Plugins" and "app.dll" stays "app.dll". "a/b", "..", "" and
  // a long part that is empty ("X|") are all refused.
  const std::size_t bar = field.find(L'|');
  std::wstring name = bar == std::wstring::npos ? field : field.substr(bar + 1);
  if (name.empty() || name == L"." || name == L".." || name.find_first_of(L"/\\") != name.npos ||
      name.find(L'\0') != name.npos)
    Fail(ERROR_INSTALL_PACKAGE_INVALID, L"The package names an unsafe path: '" + field + L"'.");
  return name;
}

// The rows of a table the package may leave out: none when it is not there.
Rows Table(const fs::path& package, const std::wstring& query, std::size_t columns) {
  // A missing table or a query that cannot be answered gives no rows, so optional tables such as
  // Media and CustomAction are treated as empty.
  return System::ReadPackageTableHere(package, query, columns).value_or(Rows());
}

// The rows of a table that says what is installed where: a package that cannot answer it is
// refused, never installed as if it held nothing.
Rows RequiredTable(const fs::path& package, const std::wstring& query, std::size_t columns) {
  std::optional<Rows> rows = System::ReadPackageTableHere(package, query, columns);
  if (!rows)
    Fail(ERROR_INSTALL_PACKAGE_INVALID, L"The package cannot be read: " + query + L".");
  return std::move(*rows);
}

// The folders of the Directory table, each resolved from the data folder down.
class Folders {
 public:
  // rows_ maps each Directory id to its parent id and DefaultDir. If an id appears twice, the
  // later row wins.
  Folders(const fs::path& package, fs::path data) : data_(std::move(data)) {
    for (const auto& row : RequiredTable(
             package, L"SELECT `Directory`, `Directory_Parent`, `DefaultDir` FROM `Directory`", 3))
      rows_[row[0]] = {row[1], row[2]};
  }

  // Walks up through the parents until it reaches one of the three root ids, which all stand for
  // the data folder. A folder that is its own parent is refused directly. Any longer loop is
  // stopped once the depth passes 64. Example: INSTALLDIR with parent TARGETDIR and DefaultDir
  // "PLUGIN~1|Plugins:src" keeps only the target part before ':', which gives data/Plugins. A
  // target of "." stays in the parent folder.
  fs::path Resolve(const std::wstring& id, int depth = 0) {
    if (id == L"TARGETDIR" || id == L"LocalAppDataFolder" || id == L"AppDataFolder")
      return data_;
    const auto found = rows_.find(id);
    if (found == rows_.end() || depth > 64 || found->second.first.empty() ||
        found->second.first == id)
      Fail(ERROR_INSTALL_PACKAGE_INVALID, L"The package's folder '" + id + L"' has no place.");
    const fs::path parent = Resolve(found->second.first, depth + 1);
    const std::wstring& default_dir = found->second.second;
    const std::wstring target = default_dir.substr(0, default_dir.find(L':'));
    return target == L"." ? parent : parent / ToPath(PlainName(target));
  }

 private:
  fs::path data_;
  std::map<std::wstring, std::pair<std::wstring, std::wstring>> rows_;
};

// The files of one embedded cabinet, by their names in it.
void ReadCabinet(const fs::path& package, const std::wstring& stream,
                 std::map<std::wstring, std::string>& files) {
  // The stream is read with a limit of kCabinetLimit bytes; a read that fails or is empty refuses
  // the package.
  const auto read = System::ReadInstallerPackageHere(package, stream, kCabinetLimit);
  if (!read || read->stream.empty())
    Fail(ERROR_INSTALL_PACKAGE_INVALID, L"The cabinet '" + stream + L"' cannot be read.");
  std::unique_ptr<GBytes, decltype(&g_bytes_unref)> bytes(
      g_bytes_new(read->stream.data(), read->stream.size()), g_bytes_unref);
  std::unique_ptr<GInputStream, decltype(&g_object_unref)> input(
      g_memory_input_stream_new_from_bytes(bytes.get()), g_object_unref);
  std::unique_ptr<GCabCabinet, decltype(&g_object_unref)> cabinet(gcab_cabinet_new(),
                                                                  g_object_unref);
  GError* error = nullptr;
  // The cabinet is loaded and then extracted. Any error from either step refuses the package and
  // carries libmsi's message, or an empty reason when there is none.
  if (!gcab_cabinet_load(cabinet.get(), input.get(), nullptr, &error) ||
      !gcab_cabinet_extract_simple(cabinet.get(), nullptr, nullptr, nullptr, nullptr, &error)) {
    std::wstring why = FromUtf8Lenient(error ? error->message : "");
    g_clear_error(&error);
    Fail(ERROR_INSTALL_PACKAGE_INVALID, L"The cabinet '" + stream + L"' is damaged: " + why);
  }
  // Each file's decompressed bytes are taken from its GCabFile. A file without bytes is stored as
  // empty. A name found again in a later folder or cabinet replaces the earlier contents.
  GPtrArray* folders = gcab_cabinet_get_folders(cabinet.get());
  for (guint i = 0; i < folders->len; ++i) {
    GSList* list = gcab_folder_get_files(static_cast<GCabFolder*>(g_ptr_array_index(folders, i)));
    for (GSList* item = list; item; item = item->next) {
      auto* file = static_cast<GCabFile*>(item->data);
      GBytes* data = gcab_file_get_bytes(file);
      gsize size = 0;
      const auto* start = static_cast<const char*>(data ? g_bytes_get_data(data, &size) : nullptr);
      files[FromUtf8Lenient(gcab_file_get_name(file))] = std::string(start ? start : "", size);
    }
    // Only the list cells are freed; the files belong to the cabinet.
    g_slist_free(list);
  }
}

// Makes each missing folder of `folder` below `base`; one that is not a folder (a link
// included) fails the install.
void MakeFolders(const fs::path& base, const fs::path& folder) {
  // `folder` must be `base` or lie below it. Only the parts past `base` are made, one by one.
  // symlink_status does not follow links, so a link anywhere on the way counts as "not a folder"
  // and fails the install.
  fs::path made = base;
  for (auto part = std::mismatch(base.begin(), base.end(), folder.begin(), folder.end()).second;
       part != folder.end(); ++part) {
    made /= *part;
    std::error_code error;
    const fs::file_status status = fs::symlink_status(made, error);
    if (status.type() == fs::file_type::not_found) {
      // create_directory answers false without an error when the folder already exists; only a
      // real error fails.
      if (!fs::create_directory(made, error) && error)
        Fail(ERROR_INSTALL_FAILURE, L"Cannot make the folder " + FromPathLenient(made) + L".");
    } else if (status.type() != fs::file_type::directory) {
      Fail(ERROR_INSTALL_FAILURE, L"Not a folder: " + FromPathLenient(made) + L".");
    }
  }
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  // O_NOFOLLOW refuses a link as the last part of the path, and O_TRUNC replaces an existing file.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  bool written = fd >= 0;
  for (std::size_t done = 0; written && done < bytes.size();) {
    const ssize_t count = write(fd, bytes.data() + done, bytes.size() - done);
    if (count < 0 && errno == EINTR)
      continue;
    // A write that returns 0 counts as a failure, so the loop cannot spin forever. An interrupted
    // write is retried from the same offset.
    written = count > 0;
    done += written ? static_cast<std::size_t>(count) : 0;
  }
  // A failed close also fails the write, because data the kernel could not flush would otherwise
  // go unnoticed.
  if (fd >= 0 && close(fd) != 0)
    written = false;
  if (!written)
    Fail(ERROR_INSTALL_FAILURE, L"Cannot write " + FromPathLenient(path) + L".");
}

// A property the package does not set reads as the empty string.
std::wstring Property(const System::InstallerPackage& package, const wchar_t* name) {
  const auto found = package.properties.find(name);
  return found != package.properties.end() ? found->second : std::wstring();
}

// Removes an installed product: its install location (never a link's target, never outside the
// data folder) and both records of it.
void Remove(const std::wstring& product_code, const fs::path& data, Log& log) {
  // The first call has a size of 0, so it only learns the length. A known product answers
  // ERROR_MORE_DATA with *size set to that length. Example: a location of 20 characters gets a
  // buffer of 21, and the string is then cut back to 20.
  wchar_t empty[1] = {};
  DWORD size = 0;
  UINT result = MsiGetProductInfoW(product_code.c_str(), L"InstallLocation", empty, &size);
  // Any other answer, such as a product with no InstallLocation, skips the folder removal but
  // still drops both records below.
  if (result == ERROR_UNKNOWN_PRODUCT || result == ERROR_INVALID_PARAMETER)
    Fail(ERROR_UNKNOWN_PRODUCT, L"The product " + product_code + L" is not installed.");
  std::wstring location(size + 1, L'\0');
  size += 1;
  if (MsiGetProductInfoW(product_code.c_str(), L"InstallLocation", location.data(), &size) ==
      ERROR_SUCCESS) {
    location.resize(size);
    // The path is normalized before the inside check, so a stored "data/App/../.." is caught as
    // lying outside the data folder.
    const fs::path folder = ToPath(location).lexically_normal();
    if (!IsInside(folder, data))
      Fail(ERROR_INSTALL_FAILURE, L"The install location " + location + L" is not the user's.");
    std::error_code error;
    if (!RemoveTree(folder, error))
      Fail(ERROR_INSTALL_FAILURE, L"Cannot remove " + location + L".");
  }
  RemoveInstalledProduct(product_code);
  RegDeleteTreeW(HKEY_CURRENT_USER,
                 (std::wstring(kUserProductsKey) + L"\\" + PackProductCode(product_code)).c_str());
  log.Line(L"Removed the product " + product_code + L".");
}

// The steps run in this order: read the package's properties, resolve every target path, load all
// cabinets and check that each file is present, write the files to a staging folder, remove the
// related products, swap the staging folder into place, then register the product. Every refusal
// of the package comes before the first write.
void Install(const fs::path& package_path, const fs::path& data, Log& log) {
  const auto package = System::ReadInstallerPackageHere(package_path, L"", 0);
  if (!package)
    Fail(ERROR_INSTALL_PACKAGE_OPEN_FAILED,
         L"Not an installer package: " + FromPathLenient(package_path) + L".");
  const std::wstring product_code = Property(*package, L"ProductCode");
  const std::wstring upgrade_code = Property(*package, L"UpgradeCode");
  const std::wstring version = Property(*package, L"ProductVersion");
  // Both codes must be braced GUIDs and the version must not be empty, because they become
  // registry paths and values.
  if (!IsProductCode(product_code) || !IsProductCode(upgrade_code) || version.empty())
    Fail(ERROR_INSTALL_PACKAGE_INVALID,
         L"The package lacks a product code, an upgrade code or a version.");

  Folders folders(package_path, data);
  // INSTALLDIR must lie strictly below the data folder; the data folder itself is refused.
  const fs::path install = folders.Resolve(L"INSTALLDIR");
  if (!IsInside(install, data))
    Fail(ERROR_INSTALL_PACKAGE_INVALID, L"The install folder is not inside the user's data.");
  std::map<std::wstring, fs::path> component_folders;
  for (const auto& row :
       RequiredTable(package_path, L"SELECT `Component`, `Directory_` FROM `Component`", 2))
    component_folders[row[0]] = folders.Resolve(row[1]);
  // Every target is checked before anything is written.
  std::vector<std::pair<std::wstring, fs::path>> targets;
  for (const auto& row :
       RequiredTable(package_path, L"SELECT `File`, `Component_`, `FileName` FROM `File`", 3)) {
    // Each File row must name a component from the Component table.
    const auto folder = component_folders.find(row[1]);
    if (folder == component_folders.end())
      Fail(ERROR_INSTALL_PACKAGE_INVALID, L"The file '" + row[0] + L"' has no component.");
    fs::path target = folder->second / ToPath(PlainName(row[2]));
    if (!IsInside(target, install))
      Fail(ERROR_INSTALL_PACKAGE_INVALID,
           L"The file '" + row[2] + L"' is outside the install folder.");
    targets.emplace_back(row[0], std::move(target));
  }
  std::map<std::wstring, std::string> contents;
  for (const auto& row : Table(package_path, L"SELECT `Cabinet` FROM `Media`", 1)) {
    if (row[0].empty())
      continue;
    // A cabinet name that starts with '#' is a stream inside the package, read without the '#'. An
    // empty name means the Media row has no cabinet.
    if (row[0].front() != L'#')
      Fail(ERROR_INSTALL_PACKAGE_INVALID, L"Cabinets outside the package are not supported.");
    ReadCabinet(package_path, row[0].substr(1), contents);
  }
  for (const auto& [key, target] : targets) {
    if (!contents.count(key))
      Fail(ERROR_INSTALL_PACKAGE_INVALID, L"The file '" + key + L"' is not in the package.");
  }
  if (const auto actions = Table(package_path, L"SELECT `Action` FROM `CustomAction`", 1);
      !actions.empty())
    log.Line(L"Custom actions are not run by this installer; skipped: " +
             std::to_wstring(actions.size()) + L".");
  if (const auto services = Table(package_path, L"SELECT `Name` FROM `ServiceInstall`", 1);
      !services.empty())
    log.Line(L"Services are not installed by this installer; skipped: " +
             std::to_wstring(services.size()) + L".");

  // The files are written aside first and put in place whole, so that a failed install leaves
  // nothing of itself and the installed copy as it was.
  std::error_code error;
  // The staging folder sits beside the install folder and is named after the process, e.g.
  // ".installing-4242", so the final rename only moves it within the same parent.
  const fs::path staging = install.parent_path() / (".installing-" + std::to_string(getpid()));
  // Makes every folder from the data folder down to the staging folder, and fails on a link along
  // the way.
  MakeFolders(data, staging);
  try {
    for (const auto& [key, target] : targets) {
      // The staged path mirrors the target's place below the install folder: install/sub/a.dll
      // becomes staging/sub/a.dll.
      const fs::path staged = staging / target.lexically_relative(install);
      MakeFolders(staging, staged.parent_path());
      WriteFile(staged, contents[key]);
    }
    // Then the family's installed members go, a reinstall's own copy among them.
    std::vector<std::wstring> related;
    // Room for the 38 characters of a braced GUID plus the terminator.
    wchar_t code[39];
    // All related codes are collected before any removal, because a removal drops the product's
    // record and would shift the indices being enumerated.
    for (DWORD i = 0; MsiEnumRelatedProductsW(upgrade_code.c_str(), 0, i, code) == ERROR_SUCCESS;
         ++i)
      related.emplace_back(code);
    for (const std::wstring& older : related)
      Remove(older, data, log);
    if (!RemoveTree(install, error))
      Fail(ERROR_INSTALL_FAILURE, L"Cannot replace " + FromPathLenient(install) + L".");
    // Any exception up to this point, including a filesystem_error from the rename, removes the
    // staging folder and is rethrown to Run.
    fs::rename(staging, install);
  } catch (...) {
    RemoveTree(staging, error);
    throw;
  }

  const UINT registered =
      RegisterInstalledProduct(product_code, upgrade_code,
                               {{L"ProductName", Property(*package, L"ProductName")},
                                {L"VersionString", version},
                                {L"InstallLocation", FromPath(install)}});
  // If the product cannot be registered, the files just put in place are removed again before
  // failing.
  if (registered != ERROR_SUCCESS) {
    RemoveTree(install, error);
    Fail(ERROR_INSTALL_FAILURE, L"The product could not be registered.");
  }
  // The user's own entry is keyed by the packed product code, and its ProductIcon path ends in the
  // braced code.
  RegistryKey user;
  user.CreateKey(HKEY_CURRENT_USER,
                 std::wstring(kUserProductsKey) + L"\\" + PackProductCode(product_code),
                 KEY_ALL_ACCESS, 0);
  user.SetStringValue(L"ProductName", Property(*package, L"ProductName"));
  user.SetStringValue(L"ProductIcon", FromPath(data / "Installer" / ToPath(product_code)));
  log.Line(L"Installed the product " + product_code + L" version " + version + L" in " +
           FromPath(install) + L".");
}

// Options are compared with ASCII lowercasing. /i, /x and any /l form take the next argument as
// their value. /q with at most one letter (e.g. "/qn") is accepted and ignored. Anything else,
// including /i given as the last argument with no value, answers ERROR_INVALID_COMMAND_LINE.
int Run(const std::vector<std::wstring>& arguments) {
  Log log;
  std::optional<std::wstring> install;
  std::optional<std::wstring> remove;
  try {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      const std::wstring option = AsciiLowered(arguments[i]);
      const bool has_value = i + 1 < arguments.size();
      if (option == L"/i" && has_value) {
        install = arguments[++i];
      } else if (option == L"/x" && has_value) {
        remove = arguments[++i];
      } else if (option.rfind(L"/l", 0) == 0 && has_value) {
        log.Open(ToPath(arguments[++i]));
      } else if (option.rfind(L"/q", 0) != 0 || option.size() > 3) {
        Fail(ERROR_INVALID_COMMAND_LINE, L"Unknown option '" + arguments[i] + L"'.");
      }
    }
    // Exactly one of /i and /x must be given: neither or both is refused.
    if (install.has_value() == remove.has_value())
      Fail(ERROR_INVALID_COMMAND_LINE, L"Give either /i <package> or /x <product>.");
    const fs::path data = DataFolder();
    if (install) {
      Install(ToPath(*install), data, log);
    } else if (IsProductCode(*remove)) {
      Remove(*remove, data, log);
    } else {
      const auto package = System::ReadInstallerPackageHere(ToPath(*remove), L"", 0);
      if (!package)
        Fail(ERROR_INSTALL_PACKAGE_OPEN_FAILED, L"Not an installer package: " + *remove + L".");
      Remove(Property(*package, L"ProductCode"), data, log);
    }
    return 0;
  } catch (const Failure& failure) {
    log.Line(failure.why + L" Exit code " + std::to_wstring(failure.code) + L".");
    // Only the low byte fits in an exit status. Example: 1603 (0x643) exits as 67, which
    // MsiexecExitCode maps back.
    return static_cast<int>(failure.code & 0xFF);
  } catch (const std::exception& failure) {
    // Any other standard exception, for example from the filesystem calls, ends as
    // ERROR_INSTALL_FAILURE.
    log.Line(L"The installation failed: " + FromUtf8Lenient(failure.what()));
    return ERROR_INSTALL_FAILURE & 0xFF;
  }
}

}  // namespace
}  // namespace Quillbeacon::Platform

// The program name is skipped, and each argument is converted from UTF-8 with the lenient
// converter.
int main(int argc, char** argv) {
  std::vector<std::wstring> arguments;
  for (int i = 1; i < argc; ++i)
    arguments.push_back(Quillbeacon::FromUtf8Lenient(argv[i]));
  return Quillbeacon::Platform::Run(arguments);
}
