/*
 * Serves the MAPI entry points from the registry's profile keys and a small buffer allocator.
 * ReadProfiles feeds both the profile table and MAPILogonEx, and a session keeps only its
 * profile's personal address book path, handing it to NewAddressBook on each open. A buffer is a
 * BufferHeader followed by the caller's bytes: MAPIAllocateMore chains blocks from a buffer's
 * header, and MAPIFreeBuffer walks that chain. A process-wide counter keeps MAPILogonEx from
 * running before MAPIInitialize.
 */
#include "Platform/Mapi/Mapi.h"

#include <atomic>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "LibCommon/Unicode.h"
#include "Platform/Base/Ascii.h"
#include "Platform/Mapi/AddressBook.h"

namespace Quillbeacon::Platform {
namespace {

namespace fs = std::filesystem;

// Every buffer starts with this header; what is hung on a buffer is chained from it.
struct alignas(std::max_align_t) BufferHeader {
  BufferHeader* more;
  // kBufferMark or kMoreMark; the free and extend calls check it before touching a chain.
  std::uint32_t mark;
};
constexpr std::uint32_t kBufferMark = 0x4D415049;  // "MAPI"
constexpr std::uint32_t kMoreMark = 0x4D4F5245;    // "MORE"

// The max_align_t alignment makes the header's size a multiple of it, so the caller's bytes at
// header + 1 suit any type; null when memory runs out.
BufferHeader* NewBlock(ULONG size, std::uint32_t mark) {
  void* memory = ::operator new(sizeof(BufferHeader) + size, std::nothrow);
  if (memory == nullptr)
    return nullptr;
  // Built in place, so MAPIFreeBuffer runs the destructor explicitly before ::operator delete.
  return new (memory) BufferHeader{nullptr, mark};
}

BufferHeader* HeaderOf(void* buffer) {
  return static_cast<BufferHeader*>(buffer) - 1;
}

// Unbalanced MAPIInitialize calls; MAPILogonEx refuses to run while this is 0.
std::atomic<int> initialisations{0};

std::optional<fs::path> PersonalAddressBookOf(const std::wstring& profile) {
  const std::wstring key = std::wstring(kProfilesKey) + L"\\" + profile;
  const std::optional<std::wstring> path =
      ReadRegistryText(HKEY_CURRENT_USER, key.c_str(), L"PersonalAddressBook");
  // A missing value and an empty one both mean no personal address book.
  if (!path || path->empty())
    return std::nullopt;
  return ToPath(*path);
}

// The profiles in the order of their names, and the default one's name ("" for none).
HRESULT ReadProfiles(std::vector<std::wstring>& profiles, std::wstring& default_profile) {
  HKEY key{};
  const LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, kProfilesKey, 0, KEY_READ, &key);
  // A missing profiles key means no profiles, and default_profile keeps what the caller set.
  if (status == ERROR_FILE_NOT_FOUND)
    return S_OK;
  if (status != ERROR_SUCCESS)
    return HRESULT_FROM_WIN32(status);
  std::wstring name;
  // Stops at the first status other than success, which ends it past the last sub-key.
  for (DWORD index = 0; RegEnumKeyExW(key, index, name) == ERROR_SUCCESS; ++index)
    profiles.push_back(name);
  RegCloseKey(key);
  default_profile =
      ReadRegistryText(HKEY_CURRENT_USER, kProfilesKey, L"DefaultProfile").value_or(L"");
  return S_OK;
}

class ProfileAdministration final : public ComObject<IProfAdmin> {
 public:
  HRESULT GetProfileTable(ULONG flags, IMAPITable** table) override {
    if (table == nullptr)
      return MAPI_E_INVALID_PARAMETER;
    std::vector<std::wstring> profiles;
    std::wstring default_profile;
    if (const HRESULT result = ReadProfiles(profiles, default_profile); FAILED(result))
      return result;
    // The table keeps the rows through the shared_ptr; its display-name column is PT_UNSPECIFIED,
    // so `flags` chooses wide or narrow text.
    auto rows = std::make_shared<std::vector<PropertySet>>();
    for (const std::wstring& profile : profiles) {
      PropertySet row;
      row.Set(PROP_ID(PR_DISPLAY_NAME_W), profile);
      // ASCII case folding: a DefaultProfile of "work" marks the profile "Work".
      row.Set(PROP_ID(PR_DEFAULT_PROFILE), AsciiEqualNoCase(profile, default_profile));
      rows->push_back(std::move(row));
    }
    *table = NewPropertyTable(
        std::move(rows), {PROP_TAG(PT_UNSPECIFIED, PROP_ID(PR_DISPLAY_NAME_W)), PR_DEFAULT_PROFILE},
        flags);
    return S_OK;
  }
};

class Session final : public ComObject<IMAPISession> {
 public:
  explicit Session(std::optional<fs::path> personal_address_book)
      : personal_address_book_(std::move(personal_address_book)) {}

  HRESULT OpenAddressBook(ULONG_PTR /*window*/, const IID* iid, ULONG /*flags*/,
                          IAddrBook** book) override {
    if (book == nullptr)
      return MAPI_E_INVALID_PARAMETER;
    IAddrBook* opened = NewAddressBook(personal_address_book_);
    if (iid == nullptr) {
      *book = opened;
      return S_OK;
    }
    // QueryInterface takes the caller's own reference, so the creating one is released whatever
    // the result.
    const HRESULT result = opened->QueryInterface(*iid, reinterpret_cast<void**>(book));
    opened->Release();
    return result;
  }

 private:
  std::optional<fs::path> personal_address_book_;
};

}  // namespace

HRESULT MAPIInitialize(void* init) {
  if (init != nullptr)
    return MAPI_E_INVALID_PARAMETER;
  // Calls nest: two initialisations need two MAPIUninitialize calls before logons are refused.
  ++initialisations;
  return S_OK;
}

void MAPIUninitialize() {
  // An unbalanced call leaves the count at 0.
  int count = initialisations.load();
  // compare_exchange_weak reloads `count` when it fails, so each retry uses the current value.
  while (count > 0 && !initialisations.compare_exchange_weak(count, count - 1)) {
  }
}

HRESULT MAPIAdminProfiles(ULONG /*flags*/, IProfAdmin** admin) {
  if (admin == nullptr)
    return MAPI_E_INVALID_PARAMETER;
  *admin = new ProfileAdministration();
  return S_OK;
}

HRESULT MAPILogonEx(ULONG_PTR /*window*/, const char* profile, const char* /*password*/,
                    ULONG flags, IMAPISession** session) {
  if (session == nullptr)
    return MAPI_E_INVALID_PARAMETER;
  *session = nullptr;
  // *session is already null, so every failure below leaves it so.
  if (initialisations.load() == 0)
    return MAPI_E_NOT_INITIALIZED;
  if ((flags & MAPI_UNICODE) != 0)
    return MAPI_E_BAD_CHARWIDTH;
  if (profile == nullptr || *profile == '\0')
    return MAPI_E_LOGON_FAILED;
  std::vector<std::wstring> profiles;
  std::wstring default_profile;
  if (const HRESULT result = ReadProfiles(profiles, default_profile); FAILED(result))
    return result;
  // Matched against the sub-key names with ASCII case folding; the first match wins, and its
  // registry spelling finds the address book.
  const std::wstring wanted = FromUtf8Lenient(profile);
  for (const std::wstring& name : profiles) {
    if (AsciiEqualNoCase(name, wanted)) {
      *session = new Session(PersonalAddressBookOf(name));
      return S_OK;
    }
  }
  return MAPI_E_LOGON_FAILED;
}

SCODE MAPIAllocateBuffer(ULONG size, void** buffer) {
  if (buffer == nullptr)
    return MAPI_E_INVALID_PARAMETER;
  BufferHeader* header = NewBlock(size, kBufferMark);
  *buffer = header == nullptr ? nullptr : header + 1;
  return header == nullptr ? MAPI_E_NOT_ENOUGH_MEMORY : S_OK;
}

SCODE MAPIAllocateMore(ULONG size, void* object, void** buffer) {
  // A block from MAPIAllocateMore carries kMoreMark and cannot own more, so each chain is one
  // level deep.
  if (buffer == nullptr || object == nullptr || HeaderOf(object)->mark != kBufferMark)
    return MAPI_E_INVALID_PARAMETER;
  BufferHeader* header = NewBlock(size, kMoreMark);
  if (header == nullptr) {
    *buffer = nullptr;
    return MAPI_E_NOT_ENOUGH_MEMORY;
  }
  // Pushed at the front: after buffer A gets B and then C, the chain is A, C, B.
  BufferHeader* owner = HeaderOf(object);
  header->more = owner->more;
  owner->more = header;
  *buffer = header + 1;
  return S_OK;
}

ULONG MAPIFreeBuffer(void* buffer) {
  // Null and blocks from MAPIAllocateMore are ignored, so a hung block goes only with its buffer.
  if (buffer == nullptr || HeaderOf(buffer)->mark != kBufferMark)
    return 0;
  BufferHeader* block = HeaderOf(buffer);
  while (block != nullptr) {
    BufferHeader* next = block->more;
    block->~BufferHeader();
    ::operator delete(block);
    block = next;
  }
  return 0;
}

void FreeProws(SRowSet* rows) {
  if (rows == nullptr)
    return;
  // Each row's values are a buffer apart from the row set; only the first cRows rows are freed.
  for (ULONG i = 0; i < rows->cRows; ++i)
    MAPIFreeBuffer(rows->aRow[i].lpProps);
  MAPIFreeBuffer(rows);
}

HRESULT HrQueryAllRows(IMAPITable* table, const SPropTagArray* columns,
                       const SRestriction* restriction, const SSortOrderSet* sort, LONG max_rows,
                       SRowSet** rows) {
  if (table == nullptr || rows == nullptr)
    return MAPI_E_INVALID_PARAMETER;
  *rows = nullptr;
  if (restriction != nullptr || sort != nullptr)
    return MAPI_E_TOO_COMPLEX;
  // Each step runs only if the one before succeeded: SetColumns, GetRowCount, the size check,
  // SeekRow, QueryRows.
  HRESULT result = columns == nullptr ? S_OK : table->SetColumns(columns, 0);
  ULONG count = 0;
  if (SUCCEEDED(result))
    result = table->GetRowCount(0, &count);
  // A max_rows of 0 or less sets no limit; with 3, a 5-row table fails before any row is read.
  if (SUCCEEDED(result) && max_rows > 0 && count > static_cast<ULONG>(max_rows))
    result = MAPI_E_TABLE_TOO_BIG;
  // The cursor is reset, so rows read earlier come again.
  if (SUCCEEDED(result))
    result = table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr);
  // QueryRows rejects 0, so an empty table is asked for 1 row and gives an empty set.
  if (SUCCEEDED(result))
    result = table->QueryRows(count == 0 ? 1 : static_cast<LONG>(count), 0, rows);
  return result;
}

HRESULT HrGetOneProp(IMAPIProp* object, ULONG tag, SPropValue** value) {
  if (object == nullptr || value == nullptr)
    return MAPI_E_INVALID_PARAMETER;
  *value = nullptr;
  SPropTagArray* tags = nullptr;
  HRESULT result = NewTagArray({tag}, &tags);
  if (FAILED(result))
    return result;
  ULONG count = 0;
  SPropValue* values = nullptr;
  result = object->GetProps(tags, 0, &count, &values);
  // The tag array is freed on success and failure alike.
  MAPIFreeBuffer(tags);
  if (FAILED(result))
    return result;
  // MAPI_W_ERRORS_RETURNED counts as success and reaches here; a PT_ERROR entry turns into its own
  // error, a count other than 1 into MAPI_E_NOT_FOUND, and the values are freed.
  if (count != 1 || PROP_TYPE(values[0].ulPropTag) == PT_ERROR) {
    result = count == 1 ? values[0].Value.err : MAPI_E_NOT_FOUND;
    MAPIFreeBuffer(values);
    return result;
  }
  *value = values;
  return S_OK;
}

}  // namespace Quillbeacon::Platform
