#include "Namesifter/MapiSession.h"

#include <algorithm>
#include <utility>

#include "LibCommon/Exceptions.h"

namespace Quillbeacon {

using namespace Platform;

MapiBuffer<SPropTagArray> MapiTags(std::initializer_list<ULONG> tags) {
  void* memory = nullptr;
  const auto count = static_cast<ULONG>(tags.size());
  CheckResult(MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(count)), &memory));
  MapiBuffer<SPropTagArray> array(static_cast<SPropTagArray*>(memory));
  array->cValues = count;
  std::copy(tags.begin(), tags.end(), array->aulPropTag);
  return array;
}

MapiInit::MapiInit() {
  const HRESULT result = MAPIInitialize(nullptr);
  if (FAILED(result))
    Raise(WindowsError(result, L"Couldn't initialize MAPI"));
}

MapiInit::~MapiInit() {
  MAPIUninitialize();
}

MapiResultTable::MapiResultTable(InterfacePtr<IMAPITable> table) : table_(std::move(table)) {}

void MapiResultTable::MoveFirst() {
  rows_.reset();
  count_ = 0;
  position_ = 0;
  first_ = last_ = 0;
  HRESULT result = table_->SeekRow(BOOKMARK_BEGINNING, 0, nullptr);
  if (FAILED(result))
    Raise(WindowsError(result, L"Couldn't SeekRow"));
  result = table_->GetRowCount(0, &count_);
  if (FAILED(result))
    Raise(WindowsError(result, L"Couldn't GetRowCount"));
  position_ = -1;
}

bool MapiResultTable::MoveNext() {
  ++position_;
  const auto position = static_cast<ULONG>(position_);
  if (count_ == 0 || position >= count_)
    return false;
  if (rows_ && (position < first_ || position > last_)) {
    rows_.reset();
    first_ = last_ = 0;
    const HRESULT result = table_->SeekRow(BOOKMARK_BEGINNING, position_, nullptr);
    if (FAILED(result))
      Raise(WindowsError(result, L"Couldn't SeekRow"));
  }
  if (!rows_) {
    SRowSet* rows = nullptr;
    const HRESULT result = table_->QueryRows(kBatch, 0, &rows);
    if (FAILED(result))
      Raise(WindowsError(result, L"QueryRows"));
    if (rows == nullptr)
      Raise(Exception(L"Error"));
    rows_.reset(rows);
    // The table shrank since it was counted: its end came first.
    if (rows_->cRows == 0) {
      rows_.reset();
      return false;
    }
    first_ = position;
    last_ = first_ + rows_->cRows - 1;
  }
  return true;
}

const SRow& MapiResultTable::CurrentRow() const {
  return rows_->aRow[static_cast<ULONG>(position_) - first_];
}

}  // namespace Quillbeacon
