// The installer's command-line program (see Installer.h). It reads the package with libmsi in
// its own process: it is a child of whoever installs, so a package that crashes libmsi ends
// only this run, with an exit code that is not success.
//
// A run changes files and records step by step and notes how to undo each step, in a journal on
// disk, before it makes it; a failure undoes them in reverse order, so the machine is left as it
// was, and a run cut short is undone so by the next run before anything else. Files it replaces
// or removes are moved aside into a workspace in the data folder, and deleted only once the run
// has succeeded. Every path is reached from a descriptor of the data folder, name by name, never
// through a link (Platform/Posix/FolderBelow.h).
#include <fcntl.h>
#include <libgcab.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include "LibCommon/Unicode.h"
#include "LibSystem/InstallerPackage.h"
#include "LibWin32/RegistryKey.h"
#include "Platform/Base/Ascii.h"
#include "Platform/Installer/Installer.h"
#include "Platform/Kernel/Kernel.h"
#include "Platform/Posix/FileDescriptor.h"
#include "Platform/Posix/FolderBelow.h"
#include "Platform/Posix/RemoveTree.h"
#include "Platform/Registry/Registry.h"
#include "Platform/Shell/KnownFolders.h"

namespace Quillbeacon::Platform {
namespace {

namespace fs = std::filesystem;

using Rows = std::vector<std::vector<std::wstring>>;

// Cabinets of plug-ins are small; a bigger one is refused rather than held in memory.
constexpr std::size_t kCabinetLimit = 256 * 1024 * 1024;
// What the files of one package may unpack to, all together; a package that says its files
// are bigger is refused before any is written.
constexpr std::uint64_t kUnpackedLimit = 512ull * 1024 * 1024;
// The product's own data folder in the user's data, which no package may install over.
constexpr const char* kProductDataFolder = "Quillbeacon";

// Attributes of the Upgrade table.
constexpr unsigned kOnlyDetect = 0x2;
constexpr unsigned kIgnoreRemoveFailure = 0x4;
constexpr unsigned kVersionMinInclusive = 0x100;
constexpr unsigned kVersionMaxInclusive = 0x200;

constexpr const wchar_t* kProductsKey = L"Software\\Installer\\Products";

struct Failure {
  UINT code;
  std::wstring why;
};

[[noreturn]] void Fail(UINT code, const std::wstring& why) {
  throw Failure{code, why};
}

std::wstring Why(const std::error_code& error) {
  return FromUtf8Lenient(error.message());
}

std::wstring Why(int number) {
  return Why(std::error_code(number, std::generic_category()));
}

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
  auto [mismatch, rest] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return mismatch == folder.end() && rest != path.end();
}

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
  const std::size_t bar = field.find(L'|');
  std::wstring name = bar == std::wstring::npos ? field : field.substr(bar + 1);
  if (name.empty() || name == L"." || name == L".." || name.find_first_of(L"/\\") != name.npos ||
      name.find(L'\0') != name.npos)
    Fail(ERROR_INSTALL_PACKAGE_INVALID, L"The package names an unsafe path: '" + field + L"'.");
  return name;
}

// The rows of a table the package may leave out: none when it is not there.
Rows Table(const fs::path& package, const std::wstring& query, std::size_t columns) {
  return System::ReadPackageTableInProcess(package, query, columns).value_or(Rows());
}

// The rows of a table that says what is installed where: a package that cannot answer it is
// refused, never installed as if it held nothing.
Rows RequiredTable(const fs::path& package, const std::wstring& query, std::size_t columns) {
  std::optional<Rows> rows = System::ReadPackageTableInProcess(package, query, columns);
  if (!rows)
    Fail(ERROR_INSTALL_PACKAGE_INVALID, L"The package cannot be read: " + query + L".");
  return std::move(*rows);
}

// The folders of the Directory table, each resolved from the data folder down.
class Folders {
 public:
  Folders(const fs::path& package, fs::path data) : data_(std::move(data)) {
    for (const auto& row : RequiredTable(
             package, L"SELECT `Directory`, `Directory_Parent`, `DefaultDir` FROM `Directory`", 3))
      rows_[row[0]] = {row[1], row[2]};
  }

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

// A product version as the installer compares it: major.minor.build; a fourth field counts
// for nothing.
using Version = std::array<std::uint32_t, 3>;

// A decimal number of at most nine digits.
std::optional<std::uint32_t> ParseNumber(const std::wstring& text) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of(L"0123456789") != text.npos)
    return std::nullopt;
  return static_cast<std::uint32_t>(std::stoul(text));
}

std::optional<Version> ParseVersion(const std::wstring& text) {
  Version version{};
  std::size_t field = 0;
  for (std::size_t start = 0;; ++field) {
    const std::size_t dot = std::min(text.find(L'.', start), text.size());
    const auto number = ParseNumber(text.substr(start, dot - start));
    if (!number || field > 3)
      return std::nullopt;
    if (field < version.size())
      version[field] = *number;
    if (dot == text.size())
      return version;
    start = dot + 1;
  }
}

// One row of the package's Upgrade table: the products it finds, and whether it removes them.
struct UpgradeRow {
  std::wstring upgrade_code;
  std::optional<Version> min;
  std::optional<Version> max;
  unsigned attributes = 0;

  bool Finds(const Version& version) const {
    if (min && (version < *min || (version == *min && !(attributes & kVersionMinInclusive))))
      return false;
    if (max && (version > *max || (version == *max && !(attributes & kVersionMaxInclusive))))
      return false;
    return true;
  }
};

std::vector<UpgradeRow> UpgradeRows(const fs::path& package) {
  std::vector<UpgradeRow> rows;
  for (const auto& row :
       Table(package,
             L"SELECT `UpgradeCode`, `VersionMin`, `VersionMax`, `Attributes` FROM `Upgrade`", 4)) {
    UpgradeRow upgrade;
    upgrade.upgrade_code = row[0];
    if (!IsProductCode(upgrade.upgrade_code))
      Fail(ERROR_INSTALL_PACKAGE_INVALID,
           L"The Upgrade table names no upgrade code: '" + row[0] + L"'.");
    for (auto [text, bound] :
         {std::pair{&row[1], &upgrade.min}, std::pair{&row[2], &upgrade.max}}) {
      if (text->empty())
        continue;
      *bound = ParseVersion(*text);
      if (!*bound)
        Fail(ERROR_INSTALL_PACKAGE_INVALID,
             L"The Upgrade table names no version: '" + *text + L"'.");
    }
    if (!row[3].empty()) {
      const auto attributes = ParseNumber(row[3]);
      if (!attributes)
        Fail(ERROR_INSTALL_PACKAGE_INVALID, L"The Upgrade table's attributes are not a number.");
      upgrade.attributes = *attributes;
    }
    rows.push_back(std::move(upgrade));
  }
  return rows;
}

std::wstring ProductInfo(const std::wstring& code, const wchar_t* property) {
  wchar_t empty[1] = {};
  DWORD size = 0;
  if (MsiGetProductInfoW(code.c_str(), property, empty, &size) != ERROR_MORE_DATA)
    return {};
  std::wstring value(size + 1, L'\0');
  size += 1;
  if (MsiGetProductInfoW(code.c_str(), property, value.data(), &size) != ERROR_SUCCESS)
    return {};
  value.resize(size);
  return value;
}

// An installed product, as its record says.
struct Installed {
  std::wstring code;
  std::wstring upgrade_code;
  std::wstring version_text;
  std::optional<Version> version;
  std::wstring location;
  // None when the record does not say what the product made.
  std::optional<InstalledItems> items;
};

std::optional<Installed> ReadInstalled(const std::wstring& code) {
  wchar_t empty[1] = {};
  DWORD size = 0;
  const UINT known = MsiGetProductInfoW(code.c_str(), L"UpgradeCode", empty, &size);
  if (known == ERROR_UNKNOWN_PRODUCT || known == ERROR_INVALID_PARAMETER)
    return std::nullopt;
  Installed product;
  product.code = code;
  product.upgrade_code = ProductInfo(code, L"UpgradeCode");
  product.version_text = ProductInfo(code, L"VersionString");
  product.version = ParseVersion(product.version_text);
  product.location = ProductInfo(code, L"InstallLocation");
  InstalledItems items;
  if (GetInstalledItems(code, items) == ERROR_SUCCESS)
    product.items = std::move(items);
  return product;
}

std::vector<std::wstring> InstalledCodes() {
  std::vector<std::wstring> codes;
  wchar_t code[39];
  for (DWORD i = 0; MsiEnumProductsW(i, code) == ERROR_SUCCESS; ++i)
    codes.emplace_back(code);
  return codes;
}

std::vector<std::wstring> RelatedCodes(const std::wstring& upgrade_code) {
  std::vector<std::wstring> codes;
  wchar_t code[39];
  for (DWORD i = 0; MsiEnumRelatedProductsW(upgrade_code.c_str(), 0, i, code) == ERROR_SUCCESS; ++i)
    codes.emplace_back(code);
  return codes;
}

std::wstring MachineKey(const std::wstring& code) {
  return std::wstring(kProductsKey) + L"\\" + code;
}

std::wstring UserKey(const std::wstring& code) {
  return std::wstring(kUserProductsKey) + L"\\" + PackProductCode(code);
}

// One line of the journal of a run: fields separated by blanks, texts and bytes in
// hexadecimal behind an "x" (never empty, and without a blank or a line end whatever a name
// holds), numbers in decimal.
class JournalLine {
 public:
  JournalLine() = default;
  explicit JournalLine(const std::string& text) : fields_(text) {}

  const std::string& text() const { return text_; }

  void Number(std::uint64_t number) { Field(std::to_string(number)); }
  void Bytes(std::string_view bytes) {
    std::string field = "x";
    for (const unsigned char byte : bytes) {
      field += Hex(byte >> 4);
      field += Hex(byte & 0xF);
    }
    Field(field);
  }
  void Wide(const std::wstring& text) {
    std::string bytes;
    for (const wchar_t unit : text) {
      for (int shift = 24; shift >= 0; shift -= 8)
        bytes += static_cast<char>((static_cast<std::uint32_t>(unit) >> shift) & 0xFF);
    }
    Bytes(bytes);
  }

  // The next field as written; nothing once the line has none or another kind of field.
  std::optional<std::uint64_t> ReadNumber() {
    std::string field;
    if (!(fields_ >> field) || field.empty() || field.size() > 19 ||
        field.find_first_not_of("0123456789") != field.npos)
      return std::nullopt;
    return std::stoull(field);
  }
  std::optional<std::string> ReadBytes() {
    std::string field;
    if (!(fields_ >> field) || field.empty() || field[0] != 'x' || field.size() % 2 == 0)
      return std::nullopt;
    std::string bytes;
    for (std::size_t i = 1; i < field.size(); i += 2) {
      const int high = Digit(field[i]);
      const int low = Digit(field[i + 1]);
      if (high < 0 || low < 0)
        return std::nullopt;
      bytes += static_cast<char>(high << 4 | low);
    }
    return bytes;
  }
  std::optional<std::wstring> ReadWide() {
    const auto bytes = ReadBytes();
    if (!bytes || bytes->size() % 4 != 0)
      return std::nullopt;
    std::wstring text;
    for (std::size_t i = 0; i < bytes->size(); i += 4) {
      std::uint32_t unit = 0;
      for (std::size_t j = 0; j < 4; ++j)
        unit = unit << 8 | static_cast<unsigned char>((*bytes)[i + j]);
      text += static_cast<wchar_t>(unit);
    }
    return text;
  }
  // Whether every field was read.
  bool AtEnd() {
    std::string rest;
    return !(fields_ >> rest);
  }

 private:
  static char Hex(int digit) { return "0123456789abcdef"[digit]; }
  static int Digit(char digit) {
    if (digit >= '0' && digit <= '9')
      return digit - '0';
    if (digit >= 'a' && digit <= 'f')
      return digit - 'a' + 10;
    return -1;
  }
  void Field(const std::string& field) {
    if (!text_.empty())
      text_ += ' ';
    text_ += field;
  }

  std::string text_;
  std::istringstream fields_;
};

// A registry key's values as they were, to be written back when a run is undone. A key this
// user may not read is left as it is.
class KeySnapshot {
 public:
  KeySnapshot(HKEY root, std::wstring path) : root_(root), path_(std::move(path)) {
    HKEY key{};
    const LSTATUS status = RegOpenKeyExW(root_, path_.c_str(), 0, KEY_READ, &key);
    readable_ = status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
    if (status != ERROR_SUCCESS)
      return;
    existed_ = true;
    std::wstring name;
    DWORD type = 0;
    std::vector<BYTE> data;
    for (DWORD i = 0; RegEnumValueW(key, i, name, &type, &data) == ERROR_SUCCESS; ++i)
      values_.emplace_back(name, type, data);
    RegCloseKey(key);
  }

  void Write(JournalLine& line) const {
    line.Number(static_cast<std::uint32_t>(root_));
    line.Wide(path_);
    line.Number(readable_);
    line.Number(existed_);
    line.Number(values_.size());
    for (const auto& [name, type, data] : values_) {
      line.Wide(name);
      line.Number(type);
      line.Bytes(std::string(data.begin(), data.end()));
    }
  }
  static std::optional<KeySnapshot> Read(JournalLine& line) {
    const auto root = line.ReadNumber();
    auto path = line.ReadWide();
    const auto readable = line.ReadNumber();
    const auto existed = line.ReadNumber();
    const auto count = line.ReadNumber();
    if (!root ||
        (*root != static_cast<std::uint32_t>(HKEY_LOCAL_MACHINE) &&
         *root != static_cast<std::uint32_t>(HKEY_CURRENT_USER)) ||
        !path || !readable || !existed || !count)
      return std::nullopt;
    KeySnapshot snapshot(static_cast<HKEY>(*root), std::move(*path), *readable != 0, *existed != 0);
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto name = line.ReadWide();
      const auto type = line.ReadNumber();
      const auto data = line.ReadBytes();
      if (!name || !type || *type > 0xFFFFFFFF || !data)
        return std::nullopt;
      snapshot.values_.emplace_back(std::move(*name), static_cast<DWORD>(*type),
                                    std::vector<BYTE>(data->begin(), data->end()));
    }
    return snapshot;
  }

  bool Restore() const {
    if (!readable_)
      return true;
    const LSTATUS deleted = RegDeleteTreeW(root_, path_.c_str());
    bool restored = deleted == ERROR_SUCCESS || deleted == ERROR_FILE_NOT_FOUND;
    if (!existed_)
      return restored;
    HKEY key{};
    if (RegCreateKeyExW(root_, path_.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr) != ERROR_SUCCESS)
      return false;
    for (const auto& [name, type, data] : values_) {
      restored = RegSetValueExW(key, name.c_str(), 0, type, data.data(),
                                static_cast<DWORD>(data.size())) == ERROR_SUCCESS &&
                 restored;
    }
    RegCloseKey(key);
    return restored;
  }

 private:
  KeySnapshot(HKEY root, std::wstring path, bool readable, bool existed)
      : root_(root), path_(std::move(path)), readable_(readable), existed_(existed) {}

  HKEY root_;
  std::wstring path_;
  bool readable_ = false;
  bool existed_ = false;
  std::vector<std::tuple<std::wstring, DWORD, std::vector<BYTE>>> values_;
};

// One change of a run, as its journal keeps it. Each is noted before it is made, so a step may
// be undone that was never made, or undone twice (a roll-back cut short and started again):
// undoing then changes nothing.
struct Step {
  enum class Kind { kAside, kPlaced, kFolder, kKeys };
  Kind kind{};
  // The file moved aside or put in place, or the folder made; relative to the data folder.
  fs::path path;
  // Where in the workspace the file was moved aside, or staged before it was put in place.
  std::string name;
  // The file put in place: only that file is taken back.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::vector<KeySnapshot> keys;

  static Step Aside(fs::path path, std::string kept) {
    return {Kind::kAside, std::move(path), std::move(kept), 0, 0, {}};
  }
  static Step Placed(fs::path path, std::string staged, const struct stat& file) {
    return {Kind::kPlaced, std::move(path), std::move(staged), file.st_dev, file.st_ino, {}};
  }
  static Step Folder(fs::path path) { return {Kind::kFolder, std::move(path), {}, 0, 0, {}}; }
  static Step Keys(std::vector<KeySnapshot> keys) {
    return {Kind::kKeys, {}, {}, 0, 0, std::move(keys)};
  }

  std::string Text() const {
    JournalLine line;
    line.Number(static_cast<std::uint64_t>(kind));
    line.Bytes(path.native());
    line.Bytes(name);
    line.Number(device);
    line.Number(inode);
    line.Number(keys.size());
    for (const KeySnapshot& key : keys)
      key.Write(line);
    return line.text();
  }
  static std::optional<Step> Parse(const std::string& text) {
    JournalLine line(text);
    Step step;
    const auto kind = line.ReadNumber();
    const auto path = line.ReadBytes();
    auto name = line.ReadBytes();
    const auto device = line.ReadNumber();
    const auto inode = line.ReadNumber();
    const auto keys = line.ReadNumber();
    if (!kind || *kind > static_cast<std::uint64_t>(Kind::kKeys) || !path || !name || !device ||
        !inode || !keys)
      return std::nullopt;
    step.kind = static_cast<Kind>(*kind);
    step.path = fs::path(*path);
    step.name = std::move(*name);
    step.device = *device;
    step.inode = *inode;
    for (std::uint64_t i = 0; i < *keys; ++i) {
      auto key = KeySnapshot::Read(line);
      if (!key)
        return std::nullopt;
      step.keys.push_back(std::move(*key));
    }
    const bool has_path = step.kind == Kind::kKeys || IsPlainRelativePath(step.path);
    const bool has_name = step.kind == Kind::kKeys || step.kind == Kind::kFolder ||
                          IsPlainRelativePath(fs::path(step.name));
    if (!line.AtEnd() || !has_path || !has_name)
      return std::nullopt;
    return step;
  }
};

// The journal's name in the workspace. While it is there, the run it belongs to has not
// finished: the next run undoes its steps before anything else.
constexpr const char* kJournal = "undo";

// A change the disk has no room for fails the run as a full disk, with the installer's code for
// it; any other as a failed installation.
[[noreturn]] void FailChange(int number, const std::wstring& what) {
  if (number == ENOSPC || number == EDQUOT)
    Fail(ERROR_DISK_FULL, what + L": the disk is full (" + Why(number) + L").");
  Fail(ERROR_INSTALL_FAILURE, what + L": " + Why(number));
}

// Removes the folder `path` (relative to the folder `data`) if it is empty; quietly keeps it
// otherwise.
void RemoveEmptyFolderAt(int data, const fs::path& path) {
  std::error_code error;
  const FileDescriptor folder = OpenFolderBelow(data, path.parent_path(), error);
  if (folder)
    unlinkat(folder.get(), path.filename().c_str(), AT_REMOVEDIR);
}

// Undoes one step, reaching every path from the data folder `data` without following a link;
// false when what it changed cannot be put back.
bool Undo(const Step& step, int data, int workspace) {
  if (step.kind == Step::Kind::kFolder) {
    RemoveEmptyFolderAt(data, step.path);
    return true;
  }
  if (step.kind == Step::Kind::kKeys) {
    bool restored = true;
    for (const KeySnapshot& key : step.keys)
      restored = key.Restore() && restored;
    return restored;
  }
  std::error_code error;
  const FileDescriptor folder = OpenFolderBelow(data, step.path.parent_path(), error);
  const fs::path name = step.path.filename();
  struct stat status {};
  if (step.kind == Step::Kind::kAside) {
    // Back in its place, unless it is not in the workspace (any more).
    if (folder)
      return renameat(workspace, step.name.c_str(), folder.get(), name.c_str()) == 0 ||
             errno == ENOENT;
    return fstatat(workspace, step.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 &&
           errno == ENOENT;
  }
  // The file put in place goes back to the workspace; anything else there stays.
  if (!folder)
    return error == std::errc::no_such_file_or_directory;
  if (fstatat(folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT;
  if (status.st_dev != step.device || status.st_ino != step.inode)
    return true;
  return renameat(folder.get(), name.c_str(), workspace, step.name.c_str()) == 0;
}

// Undoes the steps of the journal `journal`, newest first; false when one of them could not be
// undone or the journal cannot be read.
bool UndoJournal(int data, int workspace, int journal) {
  struct stat status {};
  if (fstat(journal, &status) != 0 || !S_ISREG(status.st_mode))
    return false;
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(journal, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return false;
    if (got == 0)
      break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  // A last line without its end was being written when the run was cut: its step was not made.
  std::vector<Step> steps;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != text.npos; start = end + 1) {
    auto step = Step::Parse(text.substr(start, end - start));
    if (!step)
      return false;
    steps.push_back(std::move(*step));
  }
  bool restored = true;
  for (auto step = steps.rbegin(); step != steps.rend(); ++step)
    restored = Undo(*step, data, workspace) && restored;
  return restored;
}

// Whether `name` is one of the workspaces runs make in the data folder.
bool IsWorkspaceName(const std::string& name) {
  return name.rfind(".msiexec-", 0) == 0;
}

// Rolls back what runs cut short (killed, or the machine stopped) left in the data folder,
// before this run changes anything: each workspace with a journal has its steps undone, newest
// first, then goes; one without a journal is what a run left after it had finished, or before
// its first step, and goes too. False when something could not be put back: that workspace
// stays, journal and all, for a later run to try again.
bool RollBackUnfinished(const fs::path& data_path, Log& log) {
  std::error_code error;
  const FileDescriptor data = OpenFolder(data_path, error);
  if (!data)
    return error == std::errc::no_such_file_or_directory;
  std::vector<std::string> names;
  for (fs::directory_iterator entry(data_path, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().native();
    if (IsWorkspaceName(name))
      names.push_back(name);
  }
  bool restored = true;
  for (const std::string& name : names) {
    const FileDescriptor workspace = OpenFolderBelow(data.get(), name, error);
    if (!workspace)
      continue;
    const FileDescriptor journal(
        openat(workspace.get(), kJournal, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (journal) {
      if (!UndoJournal(data.get(), workspace.get(), journal.get())) {
        log.Line(
            L"An installation that did not finish could not be wholly undone; what could "
            L"not be put back is kept in " +
            FromPathLenient(data_path / name) + L".");
        restored = false;
        continue;
      }
      log.Line(L"Undid an installation that did not finish.");
      if (unlinkat(workspace.get(), kJournal, 0) != 0)
        continue;
    } else if (errno != ENOENT) {
      restored = false;
      continue;
    }
    RemoveTreeAt(data.get(), name, error);
  }
  return restored;
}

// The changes of one run: each step is noted in the run's journal, on disk, before it is made,
// and a run that does not reach Commit is undone in reverse order: by this run when it fails,
// by the next one when this one is cut short. What may only go once the run has succeeded
// (files moved aside) waits in the workspace, a folder of the data folder that also holds the
// journal and the files staged; it is removed at the end unless something could not be put
// back.
class Changes {
 public:
  Changes(const fs::path& data, Log& log) : data_path_(data), log_(log) {
    std::error_code error;
    data_ = OpenFolder(data, error);
    if (!data_)
      Fail(ERROR_INSTALL_FAILURE, L"Cannot open " + FromPathLenient(data) + L": " + Why(error));
  }

  ~Changes() {
    const bool restored = UndoTo(0);
    if (!workspace_)
      return;
    if (!restored) {
      log_.Line(L"What could not be put back is kept in " +
                FromPathLenient(data_path_ / workspace_name_) + L".");
      return;
    }
    if (journal_ && unlinkat(workspace_.get(), kJournal, 0) != 0)
      return;
    journal_.Reset();
    workspace_.Reset();
    std::error_code error;
    RemoveTreeAt(data_.get(), workspace_name_, error);
  }

  Changes(const Changes&) = delete;
  Changes& operator=(const Changes&) = delete;

  int data() const { return data_.get(); }

  // The workspace, made on first use with its journal: a folder of the data folder only this
  // run uses.
  int Workspace() {
    if (workspace_)
      return workspace_.get();
    for (int attempt = 0; !workspace_; ++attempt) {
      const std::string name =
          ".msiexec-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
      if (mkdirat(data(), name.c_str(), 0700) != 0) {
        const int number = errno;
        if (number == EEXIST && attempt < 100)
          continue;
        FailChange(number, L"Cannot make a workspace");
      }
      workspace_name_ = name;
      std::error_code error;
      workspace_ = OpenFolderBelow(data(), workspace_name_, error);
      if (!workspace_)
        Fail(ERROR_INSTALL_FAILURE, L"Cannot open the workspace: " + Why(error));
    }
    journal_.Reset(openat(workspace_.get(), kJournal,
                          O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!journal_)
      FailChange(errno, L"Cannot start the journal of this run");
    // The journal is found after a loss of power too.
    if (fsync(workspace_.get()) != 0 || fsync(data()) != 0)
      FailChange(errno, L"Cannot keep the journal of this run");
    return workspace_.get();
  }
  fs::path WorkspacePath() {
    Workspace();
    return data_path_ / workspace_name_;
  }

  // Notes the step in the journal, and on disk, before the caller makes it.
  void Note(Step step) {
    Workspace();
    const std::string line = step.Text() + "\n";
    for (std::size_t written = 0; written < line.size();) {
      const ssize_t put = write(journal_.get(), line.data() + written, line.size() - written);
      if (put < 0 && errno == EINTR)
        continue;
      if (put < 0)
        FailChange(errno, L"Cannot note a step in the journal of this run");
      written += static_cast<std::size_t>(put);
    }
    if (fdatasync(journal_.get()) != 0)
      FailChange(errno, L"Cannot note a step in the journal of this run");
    steps_.push_back(std::move(step));
  }
  std::size_t Mark() const { return steps_.size(); }
  // Undoes the steps after `mark`; false when one of them failed.
  bool UndoTo(std::size_t mark) {
    bool restored = true;
    while (steps_.size() > mark) {
      try {
        restored = Undo(steps_.back(), data(), workspace_.get()) && restored;
      } catch (...) {
        restored = false;
      }
      steps_.pop_back();
    }
    return restored;
  }
  // The run has succeeded: its journal goes, so nothing of it is undone any more.
  void Commit() {
    if (journal_ && (unlinkat(workspace_.get(), kJournal, 0) != 0 || fsync(workspace_.get()) != 0))
      FailChange(errno, L"Cannot end the journal of this run");
    journal_.Reset();
    steps_.clear();
  }

  // The folder of the data-relative `path`, reached without following a link.
  std::shared_ptr<FileDescriptor> FolderOf(const fs::path& path, std::error_code& error) {
    return std::make_shared<FileDescriptor>(OpenFolderBelow(data(), path.parent_path(), error));
  }

  // Moves the entry `name` of `folder`, the folder of the data-relative `path`, into the
  // workspace, to be put back on undo; false when there is no such entry.
  bool MoveAside(const std::shared_ptr<FileDescriptor>& folder, const fs::path& path) {
    const std::string kept = "old-" + std::to_string(next_++);
    const int workspace = Workspace();
    Note(Step::Aside(path, kept));
    if (renameat(folder->get(), path.filename().c_str(), workspace, kept.c_str()) != 0) {
      const int number = errno;
      if (number == ENOENT)
        return false;
      FailChange(number, L"Cannot move " + FromPathLenient(path) + L" aside");
    }
    return true;
  }

  // Removes the folder `path` (data-relative) if it is empty; quietly keeps it otherwise.
  void RemoveEmptyFolder(const fs::path& path) { RemoveEmptyFolderAt(data(), path); }

 private:
  fs::path data_path_;
  Log& log_;
  FileDescriptor data_;
  FileDescriptor workspace_;
  FileDescriptor journal_;
  std::string workspace_name_;
  std::vector<Step> steps_;
  int next_ = 0;
};

std::vector<fs::path> PathsOf(const std::vector<std::wstring>& texts, Log& log) {
  std::vector<fs::path> paths;
  for (const std::wstring& text : texts) {
    fs::path path = ToPath(text);
    if (IsPlainRelativePath(path)) {
      paths.push_back(std::move(path));
    } else {
      log.Line(L"Skipped a path that is not one of the data folder: '" + text + L"'.");
    }
  }
  return paths;
}

std::vector<Installed> AllInstalled() {
  std::vector<Installed> products;
  for (const std::wstring& code : InstalledCodes()) {
    if (auto product = ReadInstalled(code))
      products.push_back(std::move(*product));
  }
  return products;
}

// The files that the products other than those in `leaving` name, which stay.
std::set<fs::path> FilesOfOthers(const std::vector<Installed>& products,
                                 const std::set<std::wstring>& leaving, Log& log) {
  std::set<fs::path> files;
  for (const Installed& product : products) {
    if (product.items && !leaving.count(product.code)) {
      for (fs::path& path : PathsOf(product.items->files, log))
        files.insert(std::move(path));
    }
  }
  return files;
}

// Moves the files the product put in place aside, except those in `keep`. A file that is gone
// already is passed over; a link on the way to one fails the run.
void TakeFilesAway(Changes& changes, const Installed& product, const std::set<fs::path>& keep,
                   Log& log) {
  if (!product.items) {
    log.Line(L"The record of the product " + product.code +
             L" does not say what it installed; its files stay in " + product.location + L".");
    return;
  }
  for (const fs::path& path : PathsOf(product.items->files, log)) {
    if (keep.count(path))
      continue;
    std::error_code error;
    const auto folder = changes.FolderOf(path, error);
    if (!*folder) {
      if (error == std::errc::no_such_file_or_directory)
        continue;
      Fail(ERROR_INSTALL_FAILURE, L"Cannot reach " + FromPathLenient(path) +
                                      L" without leaving the data folder: " + Why(error) + L".");
    }
    struct stat status {};
    if (fstatat(folder->get(), path.filename().c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
      continue;
    if (S_ISDIR(status.st_mode)) {
      log.Line(L"Kept " + FromPathLenient(path) + L": a folder now, not the file installed.");
      continue;
    }
    changes.MoveAside(folder, path);
  }
}

// Both records of the product as they are, to be written back on undo.
std::vector<KeySnapshot> KeysOf(const std::wstring& code) {
  return {KeySnapshot(HKEY_LOCAL_MACHINE, MachineKey(code)),
          KeySnapshot(HKEY_CURRENT_USER, UserKey(code))};
}

// Forgets the product in both records, to be written back on undo.
void Unregister(Changes& changes, const std::wstring& code) {
  changes.Note(Step::Keys(KeysOf(code)));
  if (RemoveInstalledProduct(code) != ERROR_SUCCESS)
    Fail(ERROR_INSTALL_FAILURE, L"The product " + code + L" could not be unregistered.");
  const LSTATUS status = RegDeleteTreeW(HKEY_CURRENT_USER, UserKey(code).c_str());
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
    Fail(ERROR_INSTALL_FAILURE, L"The product " + code + L" could not be taken off the list.");
}

// The folders the products made, innermost first.
std::vector<fs::path> CreatedFolders(const std::vector<Installed>& products, Log& log) {
  std::vector<fs::path> folders;
  for (const Installed& product : products) {
    if (product.items) {
      for (fs::path& path : PathsOf(product.items->folders, log))
        folders.push_back(std::move(path));
    }
  }
  std::stable_sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  return folders;
}

// Removes an installed product: the files it put in place, unless another product names them
// too, both records, then the folders it made once they are empty.
void Remove(const std::wstring& product_code, const fs::path& data, Log& log) {
  const auto product = ReadInstalled(product_code);
  if (!product)
    Fail(ERROR_UNKNOWN_PRODUCT, L"The product " + product_code + L" is not installed.");
  Changes changes(data, log);
  TakeFilesAway(changes, *product, FilesOfOthers(AllInstalled(), {product_code}, log), log);
  Unregister(changes, product_code);
  changes.Commit();
  for (const fs::path& folder : CreatedFolders({*product}, log))
    changes.RemoveEmptyFolder(folder);
  log.Line(L"Removed the product " + product_code + L".");
}

std::wstring Property(const System::InstallerPackage& package, const wchar_t* name) {
  const auto found = package.properties.find(name);
  return found != package.properties.end() ? found->second : std::wstring();
}

// A file of the package: its key in the File table and cabinet, and where it goes.
struct Target {
  std::wstring key;
  fs::path path;  // relative to the data folder
  std::string staged;
};

// What an install does to the installed products: the products it takes the place of (the
// same product at the same version among them), and whether a failed removal of each is
// passed over.
struct Plan {
  std::vector<Installed> replaced;
  std::vector<bool> ignore_failure;
};

Plan PlanInstall(const fs::path& package, const std::wstring& product_code,
                 const std::wstring& upgrade_code, const Version& version, Log& log) {
  Plan plan;
  if (auto self = ReadInstalled(product_code)) {
    if (self->version != version)
      Fail(ERROR_PRODUCT_VERSION,
           L"Another version of this product is installed: " + self->version_text + L".");
    plan.replaced.push_back(std::move(*self));
    plan.ignore_failure.push_back(false);
  }
  for (const UpgradeRow& row : UpgradeRows(package)) {
    for (const std::wstring& code : RelatedCodes(row.upgrade_code)) {
      if (code == product_code)
        continue;
      auto related = ReadInstalled(code);
      if (!related || !related->version || !row.Finds(*related->version))
        continue;
      if (row.attributes & kOnlyDetect) {
        log.Line(L"Found the related product " + code + L" version " + related->version_text +
                 L".");
        continue;
      }
      const auto known = std::find_if(plan.replaced.begin(), plan.replaced.end(),
                                      [&](const Installed& other) { return other.code == code; });
      const bool ignore = (row.attributes & kIgnoreRemoveFailure) != 0;
      if (known == plan.replaced.end()) {
        plan.replaced.push_back(std::move(*related));
        plan.ignore_failure.push_back(ignore);
      } else {
        const auto index = static_cast<std::size_t>(known - plan.replaced.begin());
        plan.ignore_failure[index] = plan.ignore_failure[index] && ignore;
      }
    }
  }
  // A newer member of the package's own family stays, and so the package is refused, unless
  // the package removes it.
  for (const std::wstring& code : RelatedCodes(upgrade_code)) {
    const auto related = ReadInstalled(code);
    if (!related || !related->version || *related->version <= version)
      continue;
    if (std::none_of(plan.replaced.begin(), plan.replaced.end(),
                     [&](const Installed& other) { return other.code == code; }))
      Fail(ERROR_INSTALL_FAILURE, L"A newer version of this product is installed: " + code +
                                      L" version " + related->version_text + L".");
  }
  return plan;
}

struct Extraction {
  const std::map<std::wstring, std::string>* wanted;
  std::set<std::wstring> extracted;
};

// Which files of a cabinet are extracted, and under which name in the workspace.
gboolean PickFile(GCabFile* file, gpointer data) {
  auto* extraction = static_cast<Extraction*>(data);
  const std::wstring name = FromUtf8Lenient(gcab_file_get_name(file));
  const auto found = extraction->wanted->find(name);
  if (found == extraction->wanted->end() || !extraction->extracted.insert(name).second)
    return FALSE;
  gcab_file_set_extract_name(file, found->second.c_str());
  return TRUE;
}

// Writes the wanted files of one embedded cabinet into the workspace, each streamed to its
// file. `unpacked` counts what the package's files come to: the sizes the cabinet gives are
// what its extraction writes, so a cabinet that would write more than kUnpackedLimit is
// refused before it writes anything.
void ExtractCabinet(const fs::path& package, const std::wstring& stream,
                    const std::map<std::wstring, std::string>& wanted,
                    std::set<std::wstring>& extracted, std::uint64_t& unpacked,
                    const fs::path& workspace) {
  const auto read = System::ReadInstallerPackageInProcess(package, stream, kCabinetLimit);
  if (!read || read->stream.empty())
    Fail(ERROR_INSTALL_PACKAGE_INVALID, L"The cabinet '" + stream + L"' cannot be read.");
  std::unique_ptr<GBytes, decltype(&g_bytes_unref)> bytes(
      g_bytes_new_static(read->stream.data(), read->stream.size()), g_bytes_unref);
  std::unique_ptr<GInputStream, decltype(&g_object_unref)> input(
      g_memory_input_stream_new_from_bytes(bytes.get()), g_object_unref);
  std::unique_ptr<GCabCabinet, decltype(&g_object_unref)> cabinet(gcab_cabinet_new(),
                                                                  g_object_unref);
  const auto damaged = [&](GError* error) {
    std::wstring why = FromUtf8Lenient(error ? error->message : "");
    g_clear_error(&error);
    Fail(ERROR_INSTALL_PACKAGE_INVALID, L"The cabinet '" + stream + L"' is damaged: " + why);
  };
  GError* error = nullptr;
  if (!gcab_cabinet_load(cabinet.get(), input.get(), nullptr, &error))
    damaged(error);
  // Every entry of a wanted name counts, so that of two entries of one name the smaller one
  // cannot stand in for the one extracted.
  GPtrArray* folders = gcab_cabinet_get_folders(cabinet.get());
  for (guint i = 0; i < folders->len; ++i) {
    GSList* list = gcab_folder_get_files(static_cast<GCabFolder*>(g_ptr_array_index(folders, i)));
    for (GSList* item = list; item; item = item->next) {
      auto* file = static_cast<GCabFile*>(item->data);
      const std::wstring name = FromUtf8Lenient(gcab_file_get_name(file));
      if (wanted.count(name) && !extracted.count(name))
        unpacked += gcab_file_get_size(file);
    }
    g_slist_free(list);
  }
  if (unpacked > kUnpackedLimit)
    Fail(ERROR_INSTALL_PACKAGE_INVALID, L"The package's files come to more than " +
                                            std::to_wstring(kUnpackedLimit >> 20) + L" MiB.");
  Extraction extraction{&wanted, extracted};
  std::unique_ptr<GFile, decltype(&g_object_unref)> folder(g_file_new_for_path(workspace.c_str()),
                                                           g_object_unref);
  if (!gcab_cabinet_extract(cabinet.get(), folder.get(), PickFile, nullptr, &extraction, nullptr,
                            &error)) {
    // A disk without room for the files is no fault of the package.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NO_SPACE)) {
      g_clear_error(&error);
      FailChange(ENOSPC, L"Cannot unpack the cabinet '" + stream + L"'");
    }
    damaged(error);
  }
  extracted = std::move(extraction.extracted);
}

// Puts the staged file in its place, making the folders it needs (added to `made`); what was
// there goes aside.
void PlaceFile(Changes& changes, const Target& target, std::vector<fs::path>& made) {
  std::error_code error;
  std::vector<fs::path> new_folders;
  auto folder = std::make_shared<FileDescriptor>(
      MakeFolderBelow(changes.data(), target.path.parent_path(), new_folders, error));
  for (const fs::path& path : new_folders) {
    made.push_back(path);
    changes.Note(Step::Folder(path));
  }
  if (!*folder) {
    if (error == std::errc::no_space_on_device)
      FailChange(error.value(), L"Cannot make the folder of " + FromPathLenient(target.path));
    Fail(ERROR_INSTALL_FAILURE, L"Cannot reach the folder of " + FromPathLenient(target.path) +
                                    L" without leaving the data folder: " + Why(error) + L".");
  }
  const fs::path name = target.path.filename();
  struct stat status {};
  if (fstatat(folder->get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(status.st_mode))
      Fail(ERROR_INSTALL_FAILURE,
           L"A folder stands where " + FromPathLenient(target.path) + L" goes.");
    changes.MoveAside(folder, target.path);
  }
  const int workspace = changes.Workspace();
  struct stat staged {};
  if (fstatat(workspace, target.staged.c_str(), &staged, AT_SYMLINK_NOFOLLOW) != 0)
    FailChange(errno, L"Cannot find the file staged for " + FromPathLenient(target.path));
  changes.Note(Step::Placed(target.path, target.staged, staged));
  if (renameat(workspace, target.staged.c_str(), folder->get(), name.c_str()) != 0)
    FailChange(errno, L"Cannot put " + FromPathLenient(target.path) + L" in place");
}

void Install(const fs::path& package_path, const fs::path& data, Log& log) {
  const auto package = System::ReadInstallerPackageInProcess(package_path, L"", 0);
  if (!package)
    Fail(ERROR_INSTALL_PACKAGE_OPEN_FAILED,
         L"Not an installer package: " + FromPathLenient(package_path) + L".");
  const std::wstring product_code = Property(*package, L"ProductCode");
  const std::wstring upgrade_code = Property(*package, L"UpgradeCode");
  const std::wstring version_text = Property(*package, L"ProductVersion");
  const std::optional<Version> version = ParseVersion(version_text);
  if (!IsProductCode(product_code) || !IsProductCode(upgrade_code) || !version)
    Fail(ERROR_INSTALL_PACKAGE_INVALID,
         L"The package lacks a product code, an upgrade code or a version.");

  Folders folders(package_path, data);
  const fs::path install = folders.Resolve(L"INSTALLDIR");
  if (!IsInside(install, data))
    Fail(ERROR_INSTALL_PACKAGE_INVALID, L"The install folder is not inside the user's data.");
  const fs::path own_data = data / kProductDataFolder;
  if (install == own_data || IsInside(own_data, install))
    Fail(ERROR_INSTALL_PACKAGE_INVALID,
         L"The install folder " + FromPathLenient(install) + L" is the product's data folder.");
  std::map<std::wstring, fs::path> component_folders;
  for (const auto& row :
       RequiredTable(package_path, L"SELECT `Component`, `Directory_` FROM `Component`", 2))
    component_folders[row[0]] = folders.Resolve(row[1]);
  // Every target is checked before anything is written; of two files with one target, the
  // later one is installed.
  std::map<fs::path, std::wstring> keys;
  for (const auto& row :
       RequiredTable(package_path, L"SELECT `File`, `Component_`, `FileName` FROM `File`", 3)) {
    const auto folder = component_folders.find(row[1]);
    if (folder == component_folders.end())
      Fail(ERROR_INSTALL_PACKAGE_INVALID, L"The file '" + row[0] + L"' has no component.");
    const fs::path target = folder->second / ToPath(PlainName(row[2]));
    if (!IsInside(target, install))
      Fail(ERROR_INSTALL_PACKAGE_INVALID,
           L"The file '" + row[2] + L"' is outside the install folder.");
    keys[target.lexically_relative(data)] = row[0];
  }
  std::vector<Target> targets;
  std::map<std::wstring, std::string> staged_names;
  for (const auto& [path, key] : keys) {
    const std::string staged = "new-" + std::to_string(targets.size());
    targets.push_back({key, path, staged});
    staged_names[key] = staged;
  }
  if (const auto actions = Table(package_path, L"SELECT `Action` FROM `CustomAction`", 1);
      !actions.empty())
    log.Line(L"Custom actions are not run by this installer; skipped: " +
             std::to_wstring(actions.size()) + L".");
  if (const auto services = Table(package_path, L"SELECT `Name` FROM `ServiceInstall`", 1);
      !services.empty())
    log.Line(L"Services are not installed by this installer; skipped: " +
             std::to_wstring(services.size()) + L".");
  const Plan plan = PlanInstall(package_path, product_code, upgrade_code, *version, log);

  Changes changes(data, log);
  std::set<std::wstring> extracted;
  std::uint64_t unpacked = 0;
  for (const auto& row : Table(package_path, L"SELECT `Cabinet` FROM `Media`", 1)) {
    if (row[0].empty())
      continue;
    if (row[0].front() != L'#')
      Fail(ERROR_INSTALL_PACKAGE_INVALID, L"Cabinets outside the package are not supported.");
    ExtractCabinet(package_path, row[0].substr(1), staged_names, extracted, unpacked,
                   changes.WorkspacePath());
  }
  for (const Target& target : targets) {
    if (!extracted.count(target.key))
      Fail(ERROR_INSTALL_PACKAGE_INVALID, L"The file '" + target.key + L"' is not in the package.");
  }

  // The products replaced go first, then the files are put in place, then the records change;
  // each step is undone if a later one fails.
  std::set<std::wstring> leaving;
  for (const Installed& product : plan.replaced)
    leaving.insert(product.code);
  const std::vector<Installed> installed = AllInstalled();
  const std::set<fs::path> others = FilesOfOthers(installed, leaving, log);
  std::vector<Installed> removed;
  for (std::size_t i = 0; i < plan.replaced.size(); ++i) {
    const Installed& product = plan.replaced[i];
    const std::size_t mark = changes.Mark();
    try {
      TakeFilesAway(changes, product, others, log);
      if (product.code != product_code)
        log.Line(L"Removing the related product " + product.code + L" version " +
                 product.version_text + L".");
      removed.push_back(product);
    } catch (const Failure& failure) {
      if (!plan.ignore_failure[i])
        throw;
      changes.UndoTo(mark);
      log.Line(failure.why + L" The related product " + product.code + L" stays.");
    }
  }
  std::vector<fs::path> made;
  for (const Target& target : targets)
    PlaceFile(changes, target, made);

  // A folder that another product made and the new one puts files in is the new one's too, so
  // that whichever of them goes last takes it away; what the products replaced made and
  // nothing uses any more goes once the install has succeeded.
  for (const fs::path& folder : CreatedFolders(installed, log)) {
    const bool used = std::any_of(targets.begin(), targets.end(), [&](const Target& target) {
      return IsInside(target.path, folder);
    });
    if (used && std::find(made.begin(), made.end(), folder) == made.end())
      made.push_back(folder);
  }
  std::vector<fs::path> left_behind;
  for (const fs::path& folder : CreatedFolders(removed, log)) {
    if (std::find(made.begin(), made.end(), folder) == made.end())
      left_behind.push_back(folder);
  }
  InstalledItems items;
  for (const Target& target : targets)
    items.files.push_back(FromPath(target.path));
  for (const fs::path& folder : made)
    items.folders.push_back(FromPath(folder));

  changes.Note(Step::Keys(KeysOf(product_code)));
  if (RegisterInstalledProduct(product_code, upgrade_code,
                               {{L"ProductName", Property(*package, L"ProductName")},
                                {L"VersionString", version_text},
                                {L"InstallLocation", FromPath(install)}},
                               &items) != ERROR_SUCCESS)
    Fail(ERROR_INSTALL_FAILURE, L"The product could not be registered.");
  for (const Installed& product : removed) {
    if (product.code != product_code)
      Unregister(changes, product.code);
  }
  RegistryKey user_entry;
  user_entry.CreateKey(HKEY_CURRENT_USER, UserKey(product_code), KEY_ALL_ACCESS, 0);
  user_entry.SetStringValue(L"ProductName", Property(*package, L"ProductName"));
  user_entry.SetStringValue(L"ProductIcon", FromPath(data / "Installer" / ToPath(product_code)));

  changes.Commit();
  for (const fs::path& folder : left_behind)
    changes.RemoveEmptyFolder(folder);
  log.Line(L"Installed the product " + product_code + L" version " + version_text + L" in " +
           FromPath(install) + L".");
}

int Run(const std::vector<std::wstring>& arguments) {
  Log log;
  std::optional<std::wstring> install;
  std::optional<std::wstring> remove;
  bool roll_back_only = false;
  try {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      const std::wstring option = AsciiLowered(arguments[i]);
      const bool has_value = i + 1 < arguments.size();
      if (option == L"/i" && has_value) {
        install = arguments[++i];
      } else if (option == L"/x" && has_value) {
        remove = arguments[++i];
      } else if (option == L"/rollback") {
        roll_back_only = true;
      } else if (option.rfind(L"/l", 0) == 0 && has_value) {
        log.Open(ToPath(arguments[++i]));
      } else if (option.rfind(L"/q", 0) != 0 || option.size() > 3) {
        Fail(ERROR_INVALID_COMMAND_LINE, L"Unknown option '" + arguments[i] + L"'.");
      }
    }
    if (install.has_value() + remove.has_value() + roll_back_only != 1)
      Fail(ERROR_INVALID_COMMAND_LINE, L"Give one of /i <package>, /x <product> or /rollback.");
    // One installation at a time: the lock goes with the process.
    const HANDLE running = CreateMutexW(nullptr, false, kInstallerMutex);
    if (!running)
      Fail(ERROR_INSTALL_FAILURE, L"The installer's lock cannot be made.");
    if (WaitForSingleObject(running, 0) != WAIT_OBJECT_0)
      Fail(ERROR_INSTALL_ALREADY_RUNNING, L"Another installation is in progress.");
    const fs::path data = DataFolder();
    // What a run cut short changed is undone first, so this run starts from where it did.
    if (!RollBackUnfinished(data, log) && roll_back_only)
      Fail(ERROR_INSTALL_FAILURE, L"An installation that did not finish is not wholly undone.");
    if (roll_back_only) {
      // Done.
    } else if (install) {
      Install(ToPath(*install), data, log);
    } else if (IsProductCode(*remove)) {
      Remove(*remove, data, log);
    } else {
      const auto package = System::ReadInstallerPackageInProcess(ToPath(*remove), L"", 0);
      if (!package)
        Fail(ERROR_INSTALL_PACKAGE_OPEN_FAILED, L"Not an installer package: " + *remove + L".");
      Remove(Property(*package, L"ProductCode"), data, log);
    }
    return 0;
  } catch (const Failure& failure) {
    log.Line(failure.why + L" Exit code " + std::to_wstring(failure.code) + L".");
    return static_cast<int>(failure.code & 0xFF);
  } catch (const std::exception& failure) {
    log.Line(L"The installation failed: " + FromUtf8Lenient(failure.what()));
    return ERROR_INSTALL_FAILURE & 0xFF;
  }
}

}  // namespace
}  // namespace Quillbeacon::Platform

int main(int argc, char** argv) {
  std::vector<std::wstring> arguments;
  for (int i = 1; i < argc; ++i)
    arguments.push_back(Quillbeacon::FromUtf8Lenient(argv[i]));
  return Quillbeacon::Platform::Run(arguments);
}
