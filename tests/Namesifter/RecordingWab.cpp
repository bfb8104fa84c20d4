// An address-book library for tests: WABOpen over the store file that the WAB_RECORDED_STORE
// environment variable names (the form of Platform/Mapi/AddressBook.h), whose personal address
// book's contents table writes every QueryRows it answers to the file WAB_RECORD names, one line
// each: "QueryRows <rows asked> <rows answered>". It shows how a reader walks the table.

#include <cstdlib>
#include <fstream>
#include <memory>
#include <utility>

#include "Platform/Mapi/AddressBook.h"
#include "Platform/Wab/Wab.h"
#include "Platform/Wab/WabObject.h"

namespace Quillbeacon::Platform {
namespace {

void Record(LONG asked, ULONG answered) {
  const char* file = std::getenv("WAB_RECORD");
  if (file == nullptr)
    return;
  std::ofstream(file, std::ios::app) << "QueryRows " << asked << ' ' << answered << '\n';
}

class RecordingTable final : public ComObject<IMAPITable> {
 public:
  explicit RecordingTable(IMAPITable* inner) : inner_(inner) {}
  ~RecordingTable() override { inner_->Release(); }

  HRESULT SetColumns(const SPropTagArray* columns, ULONG flags) override {
    return inner_->SetColumns(columns, flags);
  }
  HRESULT GetRowCount(ULONG flags, ULONG* count) override {
    return inner_->GetRowCount(flags, count);
  }
  HRESULT SeekRow(ULONG bookmark, LONG rows, LONG* sought) override {
    return inner_->SeekRow(bookmark, rows, sought);
  }
  HRESULT QueryRows(LONG wanted, ULONG flags, SRowSet** rows) override {
    const HRESULT result = inner_->QueryRows(wanted, flags, rows);
    Record(wanted, SUCCEEDED(result) && *rows != nullptr ? (*rows)->cRows : 0);
    return result;
  }

 private:
  IMAPITable* inner_;
};

class RecordingContainer final : public PropertyObject<IMAPIContainer> {
 public:
  explicit RecordingContainer(IMAPIContainer* inner) : inner_(inner) {}
  ~RecordingContainer() override { inner_->Release(); }

  HRESULT GetProps(const SPropTagArray* tags, ULONG flags, ULONG* count,
                   SPropValue** values) override {
    return inner_->GetProps(tags, flags, count, values);
  }
  HRESULT GetIDsFromNames(ULONG count, MAPINAMEID** names, ULONG flags,
                          SPropTagArray** tags) override {
    return inner_->GetIDsFromNames(count, names, flags, tags);
  }
  HRESULT GetContentsTable(ULONG flags, IMAPITable** table) override {
    const HRESULT result = inner_->GetContentsTable(flags, table);
    if (SUCCEEDED(result))
      *table = new RecordingTable(*table);
    return result;
  }

 private:
  IMAPIContainer* inner_;
};

class RecordingBook final : public PropertyObject<IAddrBook> {
 public:
  explicit RecordingBook(IAddrBook* inner) : inner_(inner) {}
  ~RecordingBook() override { inner_->Release(); }

  HRESULT GetProps(const SPropTagArray* tags, ULONG flags, ULONG* count,
                   SPropValue** values) override {
    return inner_->GetProps(tags, flags, count, values);
  }
  HRESULT GetIDsFromNames(ULONG count, MAPINAMEID** names, ULONG flags,
                          SPropTagArray** tags) override {
    return inner_->GetIDsFromNames(count, names, flags, tags);
  }
  HRESULT GetPAB(ULONG* size, ENTRYID** entry) override { return inner_->GetPAB(size, entry); }
  // The book itself comes back as a container that records its table; its entries as they are.
  HRESULT OpenEntry(ULONG size, const ENTRYID* id, const IID* iid, ULONG flags, ULONG* type,
                    IUnknown** object) override {
    ULONG opened = 0;
    const HRESULT result = inner_->OpenEntry(size, id, nullptr, flags, &opened, object);
    if (FAILED(result))
      return result;
    if (type != nullptr)
      *type = opened;
    IMAPIContainer* entry = static_cast<IMAPIContainer*>(*object);
    if (opened == MAPI_ABCONT)
      entry = new RecordingContainer(entry);
    if (iid == nullptr) {
      *object = entry;
      return S_OK;
    }
    const HRESULT asked = entry->QueryInterface(*iid, reinterpret_cast<void**>(object));
    entry->Release();
    return asked;
  }

 private:
  IAddrBook* inner_;
};

HRESULT Open(IAddrBook** book, IWABObject** wab) {
  const char* store = std::getenv("WAB_RECORDED_STORE");
  std::shared_ptr<const AddressBookFile> file;
  const HRESULT result =
      store == nullptr ? MAPI_E_NOT_FOUND : ReadAddressBookFile(std::filesystem::path(store), file);
  if (FAILED(result))
    return result;
  *book = new RecordingBook(NewAddressBook(std::move(file)));
  *wab = new WabObject();
  return S_OK;
}

}  // namespace
}  // namespace Quillbeacon::Platform

extern "C" __attribute__((visibility("default"))) Quillbeacon::Platform::HRESULT WABOpen(
    Quillbeacon::Platform::IAddrBook** book, Quillbeacon::Platform::IWABObject** wab,
    Quillbeacon::Platform::WAB_PARAM* /*parameters*/, Quillbeacon::Platform::DWORD /*reserved*/) {
  try {
    return Quillbeacon::Platform::Open(book, wab);
  } catch (...) {
    return Quillbeacon::Platform::MAPI_E_CALL_FAILED;
  }
}
