#include "Platform/Base/Errors.h"

#include <cerrno>
#include <mutex>
#include <utility>

#include "Platform/Base/Ascii.h"

namespace Quillbeacon::Platform {
namespace {

thread_local DWORD last_error = ERROR_SUCCESS;

struct Entry {
  DWORD id;
  const wchar_t* text;
};

// Our own wording for the codes the program raises, logs or acts on.
constexpr Entry kSystemMessages[] = {
    {ERROR_SUCCESS, L"The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, L"Incorrect function."},
    {ERROR_FILE_NOT_FOUND, L"The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, L"The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, L"The system cannot open the file."},
    {ERROR_ACCESS_DENIED, L"Access is denied."},
    {ERROR_INVALID_HANDLE, L"The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY,
     L"Not enough memory resources are available to process this command."},
    {ERROR_INVALID_DATA, L"The data is invalid."},
    {ERROR_OUTOFMEMORY, L"Not enough memory resources are available to complete this operation."},
    {ERROR_NOT_READY, L"The device is not ready."},
    {ERROR_WRITE_FAULT, L"The system cannot write to the specified device."},
    {ERROR_READ_FAULT, L"The system cannot read from the specified device."},
    {ERROR_SHARING_VIOLATION,
     L"The process cannot access the file because it is being used by another process."},
    {ERROR_LOCK_VIOLATION,
     L"The process cannot access the file because another process has locked a portion of the "
     L"file."},
    {ERROR_HANDLE_EOF, L"Reached the end of the file."},
    {ERROR_NOT_SUPPORTED, L"The request is not supported."},
    {ERROR_FILE_EXISTS, L"The file exists."},
    {ERROR_INVALID_PARAMETER, L"The parameter is incorrect."},
    {ERROR_BROKEN_PIPE, L"The pipe has been ended."},
    {ERROR_DISK_FULL, L"There is not enough space on the disk."},
    {ERROR_INSUFFICIENT_BUFFER, L"The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, L"The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_MOD_NOT_FOUND, L"The specified module could not be found."},
    {ERROR_PROC_NOT_FOUND, L"The specified procedure could not be found."},
    {ERROR_DIR_NOT_EMPTY, L"The directory is not empty."},
    {ERROR_BAD_PATHNAME, L"The specified path is invalid."},
    {ERROR_ALREADY_EXISTS, L"Cannot create a file when that file already exists."},
    {ERROR_BAD_EXE_FORMAT, L"The program is not a valid application."},
    {ERROR_FILENAME_EXCED_RANGE, L"The filename or extension is too long."},
    {ERROR_MORE_DATA, L"More data is available."},
    {WAIT_TIMEOUT, L"The wait operation timed out."},
    {ERROR_NO_MORE_ITEMS, L"No more data is available."},
    {ERROR_MR_MID_NOT_FOUND,
     L"The system cannot find message text for message number 0x%1 in the message file for %2."},
    {ERROR_OPERATION_ABORTED,
     L"The I/O operation has been aborted because of either a thread exit or an application "
     L"request."},
    {ERROR_NOACCESS, L"Invalid access to memory location."},
    {ERROR_CANTOPEN, L"The configuration registry key could not be opened."},
    {ERROR_CANTREAD, L"The configuration registry key could not be read."},
    {ERROR_CANTWRITE, L"The configuration registry key could not be written."},
    {ERROR_REGISTRY_CORRUPT,
     L"The structure of one of the files that contains registry data is corrupt."},
    {ERROR_KEY_DELETED,
     L"Illegal operation attempted on a registry key that has been marked for deletion."},
    {ERROR_NOT_FOUND, L"Element not found."},
    {ERROR_RESOURCE_DATA_NOT_FOUND,
     L"The specified image file did not contain a resource section."},
    {ERROR_RESOURCE_TYPE_NOT_FOUND,
     L"The specified resource type cannot be found in the image file."},
    {ERROR_RESOURCE_NAME_NOT_FOUND,
     L"The specified resource name cannot be found in the image file."},
    {ERROR_INVALID_WINDOW_HANDLE, L"Invalid window handle."},
    {ERROR_INVALID_MENU_HANDLE, L"Invalid menu handle."},
    {ERROR_CLASS_DOES_NOT_EXIST, L"Class does not exist."},
    {ERROR_TIMEOUT, L"This operation returned because the timeout period expired."},
    {static_cast<DWORD>(E_NOTIMPL), L"Not implemented."},
    {static_cast<DWORD>(E_NOINTERFACE), L"No such interface supported."},
    {static_cast<DWORD>(E_POINTER), L"Invalid pointer."},
    {static_cast<DWORD>(E_ABORT), L"Operation aborted."},
    {static_cast<DWORD>(E_FAIL), L"Unspecified error."},
    {static_cast<DWORD>(E_UNEXPECTED), L"Catastrophic failure."},
    {static_cast<DWORD>(CLASS_E_NOAGGREGATION), L"Class does not support aggregation."},
    {static_cast<DWORD>(CLASS_E_CLASSNOTAVAILABLE),
     L"The class factory cannot supply the requested class."},
    {static_cast<DWORD>(REGDB_E_CLASSNOTREG), L"Class not registered."},
    {static_cast<DWORD>(CO_E_NOTINITIALIZED), L"CoInitialize has not been called."},
    {static_cast<DWORD>(DISP_E_MEMBERNOTFOUND), L"Member not found."},
    {static_cast<DWORD>(DISP_E_TYPEMISMATCH), L"Type mismatch."},
    {static_cast<DWORD>(DISP_E_UNKNOWNNAME), L"Unknown name."},
    {static_cast<DWORD>(DISP_E_BADPARAMCOUNT), L"Invalid number of parameters."},
};

constexpr Entry kWinInetMessages[] = {
    {ERROR_INTERNET_OUT_OF_HANDLES, L"No more handles could be generated at this time."},
    {ERROR_INTERNET_TIMEOUT, L"The operation timed out."},
    {ERROR_INTERNET_EXTENDED_ERROR, L"An extended error was returned from the server."},
    {ERROR_INTERNET_INTERNAL_ERROR, L"An internal error occurred."},
    {ERROR_INTERNET_INVALID_URL, L"The URL is invalid."},
    {ERROR_INTERNET_UNRECOGNIZED_SCHEME,
     L"The URL scheme could not be recognized, or is not supported."},
    {ERROR_INTERNET_NAME_NOT_RESOLVED, L"The server name or address could not be resolved."},
    {ERROR_INTERNET_INVALID_OPTION, L"The option is invalid."},
    {ERROR_INTERNET_SHUTDOWN, L"The Internet functions have been shut down."},
    {ERROR_INTERNET_LOGIN_FAILURE, L"The login attempt failed."},
    {ERROR_INTERNET_OPERATION_CANCELLED, L"The operation was cancelled."},
    {ERROR_INTERNET_INCORRECT_HANDLE_TYPE, L"The handle type is not correct for this operation."},
    {ERROR_INTERNET_CANNOT_CONNECT, L"A connection with the server could not be established."},
    {ERROR_INTERNET_CONNECTION_ABORTED,
     L"The connection with the server was terminated abnormally."},
    {ERROR_INTERNET_CONNECTION_RESET, L"The connection with the server was reset."},
    {ERROR_INTERNET_SEC_CERT_DATE_INVALID,
     L"The server's security certificate has expired or is not yet valid."},
    {ERROR_INTERNET_SEC_CERT_CN_INVALID, L"The server's security certificate names another host."},
    {ERROR_INTERNET_INVALID_CA,
     L"The server's security certificate was issued by an authority that is not trusted."},
    {ERROR_INTERNET_SEC_CERT_REV_FAILED,
     L"The revocation status of the server's security certificate could not be checked."},
    {ERROR_HTTP_HEADER_NOT_FOUND, L"The requested header could not be located."},
    {ERROR_HTTP_INVALID_SERVER_RESPONSE, L"The server response could not be parsed."},
    {ERROR_HTTP_REDIRECT_FAILED, L"The redirection failed."},
    {ERROR_INTERNET_SECURITY_CHANNEL_ERROR,
     L"A secure connection with the server could not be established."},
    {ERROR_INTERNET_SEC_CERT_REVOKED, L"The server's security certificate has been revoked."},
};

constexpr MessageModule kWinInetModule{L"wininet.dll", MessageTable::WinInet};

template <std::size_t N>
std::optional<std::wstring> Find(const Entry (&table)[N], DWORD id) {
  for (const Entry& entry : table) {
    if (entry.id == id)
      return std::wstring(entry.text) + L"\r\n";
  }
  return std::nullopt;
}

std::optional<std::wstring> BuiltInLookup(MessageTable table, DWORD id) {
  if (table == MessageTable::WinInet)
    return Find(kWinInetMessages, id);
  if (auto text = Find(kSystemMessages, id))
    return text;
  // An HRESULT made from a Win32 code reads as that code.
  if ((id & 0xFFFF0000u) == 0x80070000u)
    return Find(kSystemMessages, id & 0xFFFFu);
  return std::nullopt;
}

std::mutex lookup_mutex;
MessageLookup lookup_in_place;  // empty: the built-in tables

std::optional<std::wstring> Lookup(MessageTable table, DWORD id) {
  MessageLookup lookup;
  {
    std::lock_guard lock(lookup_mutex);
    lookup = lookup_in_place;
  }
  return lookup ? lookup(table, id) : BuiltInLookup(table, id);
}

}  // namespace

DWORD GetLastError() {
  return last_error;
}

void SetLastError(DWORD error) {
  last_error = error;
}

DWORD Win32ErrorFromErrno(int error_number) {
  switch (error_number) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case EBUSY:
    case ETXTBSY:
      return ERROR_SHARING_VIOLATION;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case EPIPE:
      return ERROR_BROKEN_PIPE;
    case ENOSPC:
      return ERROR_DISK_FULL;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case ENOEXEC:
      return ERROR_BAD_EXE_FORMAT;
    case ETIMEDOUT:
      return ERROR_TIMEOUT;
    case EINTR:
    case ECANCELED:
      return ERROR_OPERATION_ABORTED;
    case EFAULT:
      return ERROR_NOACCESS;
    case ENOSYS:
    case EOPNOTSUPP:
      return ERROR_NOT_SUPPORTED;
    case EIO:
      return ERROR_READ_FAULT;
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

void SetLastErrorFromErrno(int error_number) {
  SetLastError(Win32ErrorFromErrno(error_number));
}

const MessageModule* GetMessageModuleHandle(const wchar_t* name) {
  if (name != nullptr && AsciiEqualNoCase(name, kWinInetModule.name))
    return &kWinInetModule;
  return nullptr;
}

DWORD FormatMessage(DWORD flags, const MessageModule* source, DWORD message_id,
                    DWORD /*language_id*/, std::wstring& text) {
  std::optional<std::wstring> found;
  if ((flags & FORMAT_MESSAGE_FROM_HMODULE) && source != nullptr) {
    found = Lookup(source->table, message_id);
  }
  if (!found && (flags & FORMAT_MESSAGE_FROM_SYSTEM)) {
    found = Lookup(MessageTable::System, message_id);
  }
  if (!found) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  text = std::move(*found);
  return static_cast<DWORD>(text.size());
}

ScopedMessageTables::ScopedMessageTables(MessageLookup lookup) {
  std::lock_guard lock(lookup_mutex);
  previous_ = std::exchange(lookup_in_place, std::move(lookup));
}

ScopedMessageTables::~ScopedMessageTables() {
  std::lock_guard lock(lookup_mutex);
  lookup_in_place = std::move(previous_);
}

}  // namespace Quillbeacon::Platform
