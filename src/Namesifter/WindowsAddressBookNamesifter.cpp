#include "Namesifter/WindowsAddressBookNamesifter.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "LibWin32/RegistryKey.h"
#include "Namesifter/MapiSession.h"

namespace Quillbeacon {

using namespace Platform;

namespace {

// The tags in a buffer of the library's.
WabBuffer<SPropTagArray> WabTags(const InterfacePtr<IWABObject>& wab,
                                 std::initializer_list<ULONG> tags) {
  void* memory = nullptr;
  const auto count = static_cast<ULONG>(tags.size());
  CheckResult(wab->AllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(count)), &memory));
  WabBuffer<SPropTagArray> array(static_cast<SPropTagArray*>(memory), WabFree{wab});
  array->cValues = count;
  std::copy(tags.begin(), tags.end(), array->aulPropTag);
  return array;
}

}  // namespace

WabInit::WabInit(const std::wstring& path) : module_(LoadLibrary(ToUtf8(path))) {
  if (module_ == nullptr)
    Raise(WindowsError::FromLastError(L"Couldn't load WAB DLL"));
}

WabInit::~WabInit() {
  if (module_ != nullptr)
    FreeLibrary(module_);
}

void WabInit::Open(InterfacePtr<IAddrBook>& book, InterfacePtr<IWABObject>& wab) {
  if (module_ == nullptr)
    Raise(Exception(L"Windows Address Book not initialized"));
  const auto open = reinterpret_cast<LPWABOPEN>(GetProcAddress(module_, "WABOpen"));
  if (open == nullptr)
    Raise(WindowsError::FromLastError(L"Couldn't find WABOpen function"));
  const HRESULT result = open(book.Out(), wab.Out(), nullptr, 0);
  if (FAILED(result))
    Raise(WindowsError(result, L"Couldn't open WAB"));
}

void WabFree::operator()(SRowSet* rows) const {
  for (ULONG i = 0; i < rows->cRows; ++i)
    wab->FreeBuffer(rows->aRow[i].lpProps);
  wab->FreeBuffer(rows);
}

bool WindowsAddressBookNamesifter::IsInstalled() {
  try {
    return !GetDllPath().empty();
  } catch (const WindowsError& error) {
    // Not registered at all: no such source here, which must not fail the other sources' list.
    if (error.code() == static_cast<std::int32_t>(ERROR_FILE_NOT_FOUND))
      return false;
    throw;
  }
}

bool WindowsAddressBookNamesifter::Initialize(const ContactSettings& settings) {
  try {
    Open(settings);
    return true;
  } catch (...) {
    return false;
  }
}

void WindowsAddressBookNamesifter::Load(const ContactSettings& settings,
                                        const std::wstring& /*query*/, ContactList& contacts) {
  Open(settings);
  Query(std::wstring());
  for (ULONG index = 0; index < row_count_; ++index) {
    if (!AddContactRow(index, contacts))
      break;
  }
}

std::wstring WindowsAddressBookNamesifter::GetDllPath() {
  RegistryKey key;
  key.OpenKey(HKEY_LOCAL_MACHINE, kWabDllPathKey, KEY_READ);
  return key.GetExpandedStringValue(L"");
}

void WindowsAddressBookNamesifter::GetAddressBook(const ContactSettings& /*settings*/) {
  if (!library_)
    Raise(Exception(L"Windows Address Book not initialized"));
  ULONG size = 0;
  ENTRYID* id = nullptr;
  CheckResult(address_book_->GetPAB(&size, &id));
  const WabBuffer<ENTRYID> owned_id(id, WabFree{wab_});
  if (size == 0)
    Raise(Exception(L"Address book not found"));
  ULONG type = 0;
  InterfacePtr<IUnknown> entry;
  CheckResult(address_book_->OpenEntry(size, owned_id.get(), nullptr, MAPI_BEST_ACCESS, &type,
                                       entry.Out()));
  const auto container = co_cast<IMAPIContainer>(entry);
  CheckResult(container->GetContentsTable(MAPI_UNICODE, contents_table_.Out()));
}

void WindowsAddressBookNamesifter::Open(const ContactSettings& settings) {
  // What an earlier library handed out goes before that library does.
  Close();
  library_ = std::make_shared<WabInit>(GetDllPath());
  library_->Open(address_book_, wab_);
  GetAddressBook(settings);
  if (!contents_table_)
    Raise(Exception(L"No address book found"));
}

void WindowsAddressBookNamesifter::Close() {
  rows_.reset();
  contents_table_ = {};
  wab_ = {};
  address_book_ = {};
}

void WindowsAddressBookNamesifter::Query(const std::wstring& /*query*/) {
  const auto columns = WabTags(wab_, {PR_ENTRYID});
  CheckResult(contents_table_->SetColumns(columns.get(), 0));
  CheckResult(contents_table_->SeekRow(BOOKMARK_BEGINNING, 0, nullptr));
  CheckResult(contents_table_->GetRowCount(0, &row_count_));
}

bool WindowsAddressBookNamesifter::SeekRow(ULONG index) {
  if (row_count_ == 0 || index >= row_count_)
    Raise(Exception(L"Contact ID out of bounds"));
  if (rows_ && index >= first_ && index <= last_)
    return true;
  if (rows_) {
    rows_.reset();
    first_ = last_ = 0;
    CheckResult(contents_table_->SeekRow(BOOKMARK_BEGINNING, static_cast<LONG>(index), nullptr));
    first_ = index;
  }
  // Without a batch, the table is still at its first row, where Query left it.
  SRowSet* rows = nullptr;
  CheckResult(contents_table_->QueryRows(kBatch, 0, &rows));
  if (rows == nullptr)
    Raise(Exception(L"Error"));
  rows_ = WabBuffer<SRowSet>(rows, WabFree{wab_});
  if (rows_->cRows == 0 || index < first_ || index - first_ >= rows_->cRows) {
    rows_.reset();
    first_ = last_ = 0;
    return false;
  }
  last_ = first_ + rows_->cRows - 1;
  return true;
}

bool WindowsAddressBookNamesifter::AddContactRow(ULONG index, ContactList& contacts) {
  if (!SeekRow(index))
    return false;
  const SRow& row = rows_->aRow[index - first_];
  if (row.cValues < 1 || row.lpProps[0].ulPropTag != PR_ENTRYID)
    return true;
  const SBinary& id = row.lpProps[0].Value.bin;
  void* memory = nullptr;
  CheckResult(wab_->AllocateBuffer(id.cb, &memory));
  const WabBuffer<ENTRYID> copy(static_cast<ENTRYID*>(memory), WabFree{wab_});
  std::copy(id.lpb, id.lpb + id.cb, static_cast<BYTE*>(memory));

  ULONG type = 0;
  InterfacePtr<IUnknown> entry;
  if (FAILED(address_book_->OpenEntry(id.cb, copy.get(), nullptr, MAPI_BEST_ACCESS, &type,
                                      entry.Out()))) {
    return true;
  }
  InterfacePtr<IMAPIProp> properties;
  if (FAILED(entry->QueryInterface(IMAPIProp::kIid, properties.Receive())))
    return true;
  const auto tags =
      WabTags(wab_, {PR_DISPLAY_NAME_W, PR_CONTACT_ADDRTYPES_W, PR_CONTACT_EMAIL_ADDRESSES_W});
  ULONG count = 0;
  SPropValue* values = nullptr;
  if (FAILED(properties->GetProps(tags.get(), MAPI_UNICODE, &count, &values)))
    return true;
  const WabBuffer<SPropValue> owned_values(values, WabFree{wab_});
  if (count < 3 || values[1].ulPropTag != PR_CONTACT_ADDRTYPES_W ||
      values[2].ulPropTag != PR_CONTACT_EMAIL_ADDRESSES_W) {
    return true;
  }
  const SWStringArray& types = values[1].Value.MVszW;
  const SWStringArray& addresses = values[2].Value.MVszW;
  if (types.cValues != addresses.cValues)
    return true;
  const std::wstring name =
      values[0].ulPropTag == PR_DISPLAY_NAME_W ? MapiText(values[0].Value.lpszW) : std::wstring();
  for (ULONG k = 0; k < addresses.cValues; ++k)
    contacts.AddContact(MapiText(addresses.lppszW[k]), name, MapiText(types.lppszW[k]));
  return true;
}

}  // namespace Quillbeacon
