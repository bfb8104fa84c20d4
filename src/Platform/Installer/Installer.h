#pragma once
// Windows Installer on Linux: the calls the program makes to read installer packages and the
// database of installed products.
//
// Packages are read with libmsi, read-only. libmsi crashes on some damaged packages, so only a
// process that can afford to die reads one: the program itself asks the package reader, a
// child process (LibSystem/InstallerPackage.h). Handles are small numbers in one process-wide
// table; every call takes the table's lock, so the calls are safe from any thread (libmsi
// itself is used by one thread at a time). Text lengths count characters (code points).
//
// libmsi reports what it finds odd (a file that is not a package, for one) through GLib's log.
// Once a package or record has been opened here, no GLib message of the process ends it any
// more, whatever G_DEBUG asks (fatal-warnings, fatal-criticals); each message goes to the
// handler set with SetInstallerMessageHandler, or without one to the debug log at level 4.
//
// Installed products live in the registry model, one key per product under
// HKEY_LOCAL_MACHINE\Software\Installer\Products\<product code>, with a REG_SZ value per
// product property ("VersionString", "ProductName", ...) and "UpgradeCode", the family the
// product belongs to. Whatever installs a package (msiexec or a test's stand-in) writes it with
// RegisterInstalledProduct. Product and upgrade codes are braced GUIDs of 38 characters;
// anything else is refused before it reaches a registry path.
//
// Every call answers a Win32 or installer status (ERROR_SUCCESS on success) and never throws.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Platform/Base/Errors.h"

namespace Quillbeacon::Platform {

using UINT = std::uint32_t;
using MSIHANDLE = std::uint32_t;

inline constexpr UINT ERROR_OPEN_FAILED = 110;
inline constexpr UINT ERROR_UNKNOWN_PRODUCT = 1605;
inline constexpr UINT ERROR_UNKNOWN_PROPERTY = 1608;
inline constexpr UINT ERROR_INVALID_HANDLE_STATE = 1609;
inline constexpr UINT ERROR_BAD_QUERY_SYNTAX = 1615;
inline constexpr UINT ERROR_FUNCTION_FAILED = 1627;
inline constexpr int MSI_NULL_INTEGER = static_cast<int>(0x80000000u);

// Where libmsi's messages go instead of the debug log; an empty function restores the log.
using InstallerMessageHandler = std::function<void(const std::wstring& message)>;
void SetInstallerMessageHandler(InstallerMessageHandler handler);

// The only open mode: the package is never written.
inline const wchar_t* const MSIDBOPEN_READONLY = nullptr;

// ERROR_OPEN_FAILED for a file that is missing or not an installer database.
UINT MsiOpenDatabaseW(const wchar_t* path, const wchar_t* persist, MSIHANDLE* database);

// A view on one SQL query; "?" marks a parameter, filled from the record given to
// MsiViewExecute (values never become SQL text). ERROR_BAD_QUERY_SYNTAX for a query that does
// not prepare, also when a table it names is missing.
UINT MsiDatabaseOpenViewW(MSIHANDLE database, const wchar_t* query, MSIHANDLE* view);
// `parameters` is 0 or a record with one field per "?", in order.
UINT MsiViewExecute(MSIHANDLE view, MSIHANDLE parameters);
// The next row as a new record; ERROR_NO_MORE_ITEMS after the last one.
UINT MsiViewFetch(MSIHANDLE view, MSIHANDLE* record);

MSIHANDLE MsiCreateRecord(UINT fields);
UINT MsiRecordSetStringW(MSIHANDLE record, UINT field, const wchar_t* value);
UINT MsiRecordSetInteger(MSIHANDLE record, UINT field, int value);
// `*size` is the buffer's size in characters with room for the terminator. A buffer too small
// answers ERROR_MORE_DATA with `*size` set to the length without the terminator; otherwise the
// text is copied with its terminator and `*size` set to its length. A null buffer only
// answers the length.
UINT MsiRecordGetStringW(MSIHANDLE record, UINT field, wchar_t* buffer, DWORD* size);
// MSI_NULL_INTEGER for a null or non-number field or a bad handle.
int MsiRecordGetInteger(MSIHANDLE record, UINT field);
// Reads the next bytes of a stream field, at most `*size`; `*size` becomes the count read,
// 0 at the end of the stream.
UINT MsiRecordReadStream(MSIHANDLE record, UINT field, char* buffer, DWORD* size);

// Closes any handle; 0 is accepted and ignored.
UINT MsiCloseHandle(MSIHANDLE handle);

// A property of an installed product, with the same buffer rules as MsiRecordGetStringW.
// ERROR_UNKNOWN_PRODUCT when the product is not installed, ERROR_UNKNOWN_PROPERTY when it has
// no such property, ERROR_INVALID_PARAMETER for a code that is not a braced GUID.
UINT MsiGetProductInfoW(const wchar_t* product, const wchar_t* property, wchar_t* buffer,
                        DWORD* size);
// The product code of the installed product at `index` among those with the upgrade code
// (ordered by product code), into a buffer of 39 characters; ERROR_NO_MORE_ITEMS past the
// last one. `reserved` must be 0.
UINT MsiEnumRelatedProductsW(const wchar_t* upgrade_code, DWORD reserved, DWORD index,
                             wchar_t* product_code);

// The product code of the installed product at `index` (ordered by product code), into a
// buffer of 39 characters; ERROR_NO_MORE_ITEMS past the last one.
UINT MsiEnumProductsW(DWORD index, wchar_t* product_code);

// Not in Windows: what an installation made, as the installer keeps its components: the files
// it put in place and the folders it had to make for them, each a path of plain names relative
// to the user's local application data folder (REG_MULTI_SZ values "InstalledFiles" and
// "CreatedFolders" of the product).
struct InstalledItems {
  std::vector<std::wstring> files;
  std::vector<std::wstring> folders;
};

// Not in Windows: what an installation leaves behind. Writes the product with its upgrade code
// and properties, and what it made when `items` is given, replacing an earlier record of it;
// RemoveInstalledProduct forgets it.
UINT RegisterInstalledProduct(const std::wstring& product_code, const std::wstring& upgrade_code,
                              const std::map<std::wstring, std::wstring>& properties,
                              const InstalledItems* items = nullptr);
UINT RemoveInstalledProduct(const std::wstring& product_code);
// What the installed product made; ERROR_UNKNOWN_PRODUCT when it is not installed,
// ERROR_UNKNOWN_PROPERTY when its record does not say (it was written without them).
UINT GetInstalledItems(const std::wstring& product_code, InstalledItems& items);

// msiexec, the stand-in program "msiexec" built beside the others:
//   msiexec /i <package> [/q[n|r|b|f]] [/l[*v...] <log file>]   installs the package
//   msiexec /x <package or product code> [/q...] [/l... <log file>]   removes the product
// An install extracts the files of the package's embedded cabinets into its install folder
// (the Directory row INSTALLDIR, which must lie inside the user's local application data
// folder, the one TARGETDIR and LocalAppDataFolder stand for, and must be neither the product's
// own data folder "Quillbeacon" there nor hold it), refusing the whole package before anything
// is written when a path would leave that folder or its files would unpack to more than
// 512 MiB; then registers the product with its version, upgrade code, install location and
// what it made (InstalledItems), and in the user's own product list. Files already in the
// install folder that the package does not name stay as they are.
//
// Installed products are removed by an install only through the package's Upgrade table, as
// the installer's FindRelatedProducts reads it: each row's UpgradeCode, VersionMin and
// VersionMax (major.minor.build; a bound left out is open) with the attributes
// VersionMinInclusive (0x100) and VersionMaxInclusive (0x200); a row with OnlyDetect (0x2) only
// detects, and IgnoreRemoveFailure (0x4) keeps a product whose removal fails instead of failing
// the install. A newer version of the package's own family that no row removes refuses the
// install (ERROR_INSTALL_FAILURE): no downgrade unless the package asks for one. The product
// itself installed already is reinstalled over itself at the same version and refused
// (ERROR_PRODUCT_VERSION) at another.
//
// A removal deletes the files the product put in place, unless another installed product
// names them too, then the folders it made once they are empty, and both records; a product
// whose record does not say what it made keeps its files. Every path is walked to from the
// data folder without following a link: a link on the way fails the run. A failed run leaves
// files and records as they were; so does one cut short (killed, or the machine stopped): each
// step is noted in a journal on disk before it is made, and every run first undoes what a run
// that did not finish changed ("/rollback" does only that). A disk without room for the files
// answers ERROR_DISK_FULL. Runs are one at a time per user: while one runs, holding the
// named mutex kInstallerMutex, another answers ERROR_INSTALL_ALREADY_RUNNING at once.
//
// Custom actions and services are not run: the log says so. There is no interface: the /q
// level is accepted and means nothing. The log goes to the log file, else to standard error.
//
// Its exit codes are msiexec's. A Linux exit status keeps 8 bits, so the program exits with the
// code's low byte and MsiexecExitCode reads it back (the codes below differ in their low bytes).
inline constexpr UINT ERROR_INSTALL_USEREXIT = 1602;
inline constexpr UINT ERROR_INSTALL_FAILURE = 1603;
inline constexpr UINT ERROR_INSTALL_ALREADY_RUNNING = 1618;
inline constexpr UINT ERROR_INSTALL_PACKAGE_OPEN_FAILED = 1619;
inline constexpr UINT ERROR_INSTALL_PACKAGE_INVALID = 1620;
inline constexpr UINT ERROR_PRODUCT_VERSION = 1638;
inline constexpr UINT ERROR_INVALID_COMMAND_LINE = 1639;
UINT MsiexecExitCode(std::uint32_t exit_status);
inline constexpr const wchar_t* kInstallerMutex = L"Local\\_MSIExecute";

// The user's own product list, as the per-user installer keeps it: under HKEY_CURRENT_USER, a
// key per product named by its packed code, with "ProductName" and "ProductIcon" (a path that
// holds the braced product code).
inline constexpr const wchar_t* kUserProductsKey = L"Software\\Microsoft\\Installer\\Products";
// "{12345678-ABCD-...}" packed as the installer names its keys (each group's digits reversed,
// the last eight bytes nibble by nibble); "" for a code that is not a braced GUID.
std::wstring PackProductCode(const std::wstring& product_code);
// Whether the text is a braced GUID of 38 characters.
bool IsProductCode(const std::wstring& text);

// Closes the handle when it goes out of scope.
class PMSIHANDLE {
 public:
  PMSIHANDLE() = default;
  explicit PMSIHANDLE(MSIHANDLE handle) : handle_(handle) {}
  ~PMSIHANDLE() { MsiCloseHandle(handle_); }
  PMSIHANDLE(const PMSIHANDLE&) = delete;
  PMSIHANDLE& operator=(const PMSIHANDLE&) = delete;

  MSIHANDLE get() const { return handle_; }
  // For the out parameter of an opening call; closes what was held.
  MSIHANDLE* put() {
    MsiCloseHandle(handle_);
    handle_ = 0;
    return &handle_;
  }

 private:
  MSIHANDLE handle_ = 0;
};

}  // namespace Quillbeacon::Platform
