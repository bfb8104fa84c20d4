#pragma once
// The MAPI helpers of the Outlook source: MAPI kept initialised while an object lives, owners of
// MAPI buffers and row sets, and a cursor that walks a table in batches.

#include <initializer_list>
#include <memory>
#include <string>

#include "LibWin32/Com.h"
#include "Namesifter/BasicNamesifter.h"
#include "Platform/Mapi/Mapi.h"

namespace Quillbeacon {

struct MapiBufferFree {
  void operator()(void* buffer) const { Platform::MAPIFreeBuffer(buffer); }
};
// A MAPI buffer, freed with MAPIFreeBuffer.
template <typename T>
using MapiBuffer = std::unique_ptr<T, MapiBufferFree>;

struct MapiRowsFree {
  void operator()(Platform::SRowSet* rows) const { Platform::FreeProws(rows); }
};
// A row set, freed with FreeProws.
using MapiRows = std::unique_ptr<Platform::SRowSet, MapiRowsFree>;

// A property's text, empty for none.
inline std::wstring MapiText(const wchar_t* text) {
  return text == nullptr ? std::wstring() : std::wstring(text);
}

// The tags as a MAPI buffer. Raises as CheckResult.
MapiBuffer<Platform::SPropTagArray> MapiTags(std::initializer_list<Platform::ULONG> tags);

// MAPI is initialised while the object lives. Raises WindowsError "Couldn't initialize MAPI".
class MapiInit {
 public:
  MapiInit();
  ~MapiInit();
  MapiInit(const MapiInit&) = delete;
  MapiInit& operator=(const MapiInit&) = delete;
};

// A cursor over a table, reading it in batches of kBatch rows. MoveFirst, then MoveNext before
// each CurrentRow.
class MapiResultTable {
 public:
  static constexpr Platform::LONG kBatch = 100;

  explicit MapiResultTable(InterfacePtr<Platform::IMAPITable> table);

  // Back before the first row, with the row count read anew. Raises WindowsError
  // "Couldn't SeekRow" or "Couldn't GetRowCount".
  void MoveFirst();
  // To the next row, fetching a batch when the row is not in the one held: false after the
  // last row, and when a batch comes back empty because the table shrank since it was counted.
  // Raises WindowsError "Couldn't SeekRow" or "QueryRows", and Exception "Error" for a batch
  // answered without rows.
  bool MoveNext();
  // The row MoveNext moved to.
  const Platform::SRow& CurrentRow() const;

 private:
  InterfacePtr<Platform::IMAPITable> table_;
  Platform::ULONG count_ = 0;
  Platform::LONG position_ = -1;
  MapiRows rows_;
  // The indexes of the rows the batch holds.
  Platform::ULONG first_ = 0;
  Platform::ULONG last_ = 0;
};

}  // namespace Quillbeacon
