/*
 * Turns a PropertySet's values into MAPI buffers and serves a table over rows of them.
 * GetPropertiesOf and PropertyTable::QueryRows allocate an SPropValue array with
 * MAPIAllocateBuffer, and CopyValues fills it entry by entry. CopyValue takes the type from the
 * tag, or from the held value for PT_UNSPECIFIED, and a Give overload copies the variant, hanging
 * texts and bytes on the array so one MAPIFreeBuffer releases everything. A value that cannot be
 * given becomes a PT_ERROR entry and a warning, not a failure. The table keeps shared rows, its
 * columns, its flags and a cursor.
 */
#include "Platform/Mapi/Properties.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "LibCommon/Unicode.h"

namespace Quillbeacon::Platform {
namespace {

// Marks a value that could not be given.
constexpr HRESULT kNotGiven = S_FALSE;

// Copies the text and a terminator into a block hung on `owner`: "abc" takes 4 Chars. *out stays
// untouched on failure.
template <typename Char>
HRESULT CopyText(std::basic_string_view<Char> text, void* owner, Char** out) {
  void* memory = nullptr;
  const SCODE result =
      MAPIAllocateMore(static_cast<ULONG>((text.size() + 1) * sizeof(Char)), owner, &memory);
  if (FAILED(result))
    return result;
  auto* chars = static_cast<Char*>(memory);
  std::copy(text.begin(), text.end(), chars);
  chars[text.size()] = Char();
  *out = chars;
  return S_OK;
}

HRESULT CopyWide(const std::wstring& text, void* owner, wchar_t** out) {
  return CopyText<wchar_t>(text, owner, out);
}

// Converted to UTF-8 first, so the block is sized in UTF-8 bytes.
HRESULT CopyNarrow(const std::wstring& text, void* owner, char** out) {
  return CopyText<char>(ToUtf8Lenient(text), owner, out);
}

// An array of pointers, then each text, all hung on `owner`; a failed copy returns at once,
// leaving what was hung to go with the owner, and *out is set only on success.
template <typename Char, typename Copy>
HRESULT CopyTexts(const std::vector<std::wstring>& texts, void* owner, Char*** out, Copy copy) {
  void* memory = nullptr;
  const SCODE result =
      MAPIAllocateMore(static_cast<ULONG>(texts.size() * sizeof(Char*)), owner, &memory);
  if (FAILED(result))
    return result;
  auto* list = static_cast<Char**>(memory);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (const HRESULT copied = copy(texts[i], owner, &list[i]); FAILED(copied))
      return copied;
  }
  *out = list;
  return S_OK;
}

// The cases follow PropertyValue's alternatives in order; text is wide only with MAPI_UNICODE.
ULONG OwnType(const PropertyValue& value, ULONG flags) {
  const bool wide = (flags & MAPI_UNICODE) != 0;
  switch (value.index()) {
    case 0:
      return wide ? PT_UNICODE : PT_STRING8;
    case 1:
      return wide ? PT_MV_UNICODE : PT_MV_STRING8;
    case 2:
      return PT_LONG;
    case 3:
      return PT_BOOLEAN;
    default:
      return PT_BINARY;
  }
}

// Each kind of held value given as `type`: S_OK, kNotGiven when it cannot be, or a failure.
HRESULT Give(const std::wstring& text, ULONG type, void* owner, PropertyUnion& out) {
  if (type == PT_UNICODE)
    return CopyWide(text, owner, &out.lpszW);
  if (type == PT_STRING8)
    return CopyNarrow(text, owner, &out.lpszA);
  return kNotGiven;
}

HRESULT Give(const std::vector<std::wstring>& texts, ULONG type, void* owner, PropertyUnion& out) {
  const auto count = static_cast<ULONG>(texts.size());
  if (type == PT_MV_UNICODE) {
    out.MVszW.cValues = count;
    return CopyTexts<wchar_t>(texts, owner, &out.MVszW.lppszW, CopyWide);
  }
  if (type == PT_MV_STRING8) {
    out.MVszA.cValues = count;
    return CopyTexts<char>(texts, owner, &out.MVszA.lppszA, CopyNarrow);
  }
  return kNotGiven;
}

HRESULT Give(LONG number, ULONG type, void*, PropertyUnion& out) {
  if (type != PT_LONG)
    return kNotGiven;
  out.l = number;
  return S_OK;
}

HRESULT Give(bool truth, ULONG type, void*, PropertyUnion& out) {
  if (type != PT_BOOLEAN)
    return kNotGiven;
  // Stored as 1 or 0 in the union's unsigned short.
  out.b = truth ? 1 : 0;
  return S_OK;
}

// An empty byte vector still asks MAPIAllocateMore for a block of size 0.
HRESULT Give(const std::vector<BYTE>& bytes, ULONG type, void* owner, PropertyUnion& out) {
  if (type != PT_BINARY)
    return kNotGiven;
  void* memory = nullptr;
  const SCODE result = MAPIAllocateMore(static_cast<ULONG>(bytes.size()), owner, &memory);
  if (FAILED(result))
    return result;
  std::copy(bytes.begin(), bytes.end(), static_cast<BYTE*>(memory));
  out.bin = {static_cast<ULONG>(bytes.size()), static_cast<BYTE*>(memory)};
  return S_OK;
}

// The value of `tag` into `out`, its texts and bytes hung on `owner`: S_OK, kNotGiven with an
// error value, or a failure.
HRESULT CopyValue(const PropertySet& properties, ULONG tag, ULONG flags, void* owner,
                  SPropValue& out) {
  out = {};
  // Found by id alone, so the tag's type only picks the conversion: PROP_TAG(PT_UNSPECIFIED,
  // 0x3001) with MAPI_UNICODE over text gives PR_DISPLAY_NAME_W, while PT_LONG asked of that text
  // gives kNotGiven.
  const PropertyValue* value = properties.Find(PROP_ID(tag));
  HRESULT result = kNotGiven;
  if (value != nullptr) {
    const ULONG type = PROP_TYPE(tag) == PT_UNSPECIFIED ? OwnType(*value, flags) : PROP_TYPE(tag);
    out.ulPropTag = CHANGE_PROP_TYPE(tag, type);
    result =
        std::visit([&](const auto& held) { return Give(held, type, owner, out.Value); }, *value);
  }
  // A missing property or a refused type becomes PT_ERROR under the same id with MAPI_E_NOT_FOUND;
  // an allocation failure skips this and returns as it is.
  if (result == kNotGiven) {
    out = {};
    out.ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(tag));
    out.Value.err = MAPI_E_NOT_FOUND;
  }
  return result;
}

// Fills `values` (`tags.size()` of them, in the buffer `values`); MAPI_W_ERRORS_RETURNED when
// one could not be given.
HRESULT CopyValues(const PropertySet& properties, const std::vector<ULONG>& tags, ULONG flags,
                   SPropValue* values) {
  HRESULT answer = S_OK;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    // The owner is the start of `values`, so everything hung here goes with that one buffer; the
    // first failure stops the loop.
    const HRESULT result = CopyValue(properties, tags[i], flags, values, values[i]);
    if (FAILED(result))
      return result;
    if (result == kNotGiven)
      answer = MAPI_W_ERRORS_RETURNED;
  }
  return answer;
}

// *values is written even on failure, when it is null.
HRESULT NewValues(std::size_t count, SPropValue** values) {
  void* memory = nullptr;
  const SCODE result = MAPIAllocateBuffer(static_cast<ULONG>(count * sizeof(SPropValue)), &memory);
  *values = static_cast<SPropValue*>(memory);
  return result;
}

std::vector<ULONG> TagsOf(const SPropTagArray& array) {
  return std::vector<ULONG>(array.aulPropTag, array.aulPropTag + array.cValues);
}

// Rows are shared and read-only, so several tables can serve the same rows; columns and the cursor
// are each table's own.
class PropertyTable final : public ComObject<IMAPITable> {
 public:
  PropertyTable(std::shared_ptr<const std::vector<PropertySet>> rows, std::vector<ULONG> columns,
                ULONG flags)
      : rows_(std::move(rows)), columns_(std::move(columns)), flags_(flags) {}

  // Replaces the columns for later QueryRows calls without moving the cursor.
  HRESULT SetColumns(const SPropTagArray* columns, ULONG /*flags*/) override {
    if (columns == nullptr)
      return MAPI_E_INVALID_PARAMETER;
    columns_ = TagsOf(*columns);
    return S_OK;
  }

  HRESULT GetRowCount(ULONG /*flags*/, ULONG* count) override {
    if (count == nullptr)
      return MAPI_E_INVALID_PARAMETER;
    *count = static_cast<ULONG>(rows_->size());
    return S_OK;
  }

  HRESULT SeekRow(ULONG bookmark, LONG row_count, LONG* rows_sought) override {
    // Computed in 64 bits, so origin + row_count cannot overflow before the clamp. With 5 rows and
    // the cursor at 4, BOOKMARK_CURRENT with 3 moves to 5 and answers 1; BOOKMARK_END with -2
    // moves to 3 and answers -2.
    const auto size = static_cast<std::int64_t>(rows_->size());
    std::int64_t origin = 0;
    if (bookmark == BOOKMARK_CURRENT)
      origin = cursor_;
    else if (bookmark == BOOKMARK_END)
      origin = size;
    else if (bookmark != BOOKMARK_BEGINNING)
      return MAPI_E_INVALID_PARAMETER;
    const std::int64_t target = std::clamp<std::int64_t>(origin + row_count, 0, size);
    if (rows_sought != nullptr)
      *rows_sought = static_cast<LONG>(target - origin);
    cursor_ = target;
    return S_OK;
  }

  HRESULT QueryRows(LONG row_count, ULONG /*flags*/, SRowSet** rows) override {
    if (rows == nullptr || row_count <= 0)
      return MAPI_E_INVALID_PARAMETER;
    // At most the rows left after the cursor: with the cursor at the end this is 0, giving an
    // empty set and no move.
    const auto count = static_cast<ULONG>(
        std::min<std::int64_t>(row_count, static_cast<std::int64_t>(rows_->size()) - cursor_));
    void* memory = nullptr;
    if (const SCODE result = MAPIAllocateBuffer(static_cast<ULONG>(CbNewSRowSet(count)), &memory);
        FAILED(result)) {
      return result;
    }
    auto* set = static_cast<SRowSet*>(memory);
    // Starting at 0 means an early failure frees nothing but the set itself.
    set->cRows = 0;
    for (ULONG i = 0; i < count; ++i) {
      SRow& row = set->aRow[i];
      row = {0, static_cast<ULONG>(columns_.size()), nullptr};
      HRESULT result = NewValues(columns_.size(), &row.lpProps);
      if (SUCCEEDED(result)) {
        ++set->cRows;  // FreeProws frees it from here on
        result = CopyValues((*rows_)[cursor_ + i], columns_, flags_, row.lpProps);
      }
      if (FAILED(result)) {
        FreeProws(set);
        return result;
      }
    }
    // The cursor moves only when every row was copied; a failure returns no rows and leaves it
    // where it was.
    cursor_ += count;
    *rows = set;
    return S_OK;
  }

 private:
  std::shared_ptr<const std::vector<PropertySet>> rows_;
  std::vector<ULONG> columns_;
  ULONG flags_;
  // Between 0 and the row count; SeekRow clamps it and QueryRows stops at the end.
  std::int64_t cursor_ = 0;
};

}  // namespace

const PropertyValue* PropertySet::Find(ULONG id) const {
  const auto found = values_.find(id);
  return found == values_.end() ? nullptr : &found->second;
}

std::vector<ULONG> PropertySet::Tags() const {
  std::vector<ULONG> tags;
  // With MAPI_UNICODE, so text tags are wide; std::map gives ascending ids.
  for (const auto& [id, value] : values_)
    tags.push_back(PROP_TAG(OwnType(value, MAPI_UNICODE), id));
  return tags;
}

HRESULT GetPropertiesOf(const PropertySet& properties, const SPropTagArray* tags, ULONG flags,
                        ULONG* count, SPropValue** values) {
  if (count == nullptr || values == nullptr)
    return MAPI_E_INVALID_PARAMETER;
  std::vector<ULONG> wanted;
  if (tags != nullptr) {
    wanted = TagsOf(*tags);
  } else {
    // Every property, with text as the flags ask.
    for (const ULONG tag : properties.Tags())
      wanted.push_back(CHANGE_PROP_TYPE(tag, PT_UNSPECIFIED));
  }
  SPropValue* buffer = nullptr;
  if (const HRESULT result = NewValues(wanted.size(), &buffer); FAILED(result))
    return result;
  // MAPI_W_ERRORS_RETURNED reaches the caller with the filled values; on failure the buffer is
  // freed and the outputs stay untouched.
  const HRESULT result = CopyValues(properties, wanted, flags, buffer);
  if (FAILED(result)) {
    MAPIFreeBuffer(buffer);
    return result;
  }
  *count = static_cast<ULONG>(wanted.size());
  *values = buffer;
  return result;
}

// Each name gets the tag PROP_TAG(PT_ERROR, 0): three names give three error tags and
// MAPI_W_ERRORS_RETURNED, and none gives an empty array and S_OK.
HRESULT GetIdsOfNoNames(ULONG count, MAPINAMEID** names, SPropTagArray** tags) {
  if (tags == nullptr)
    return MAPI_E_INVALID_PARAMETER;
  if (names == nullptr)
    count = 0;  // every named property there is: none
  const HRESULT result = NewTagArray(std::vector<ULONG>(count, PROP_TAG(PT_ERROR, 0)), tags);
  if (FAILED(result))
    return result;
  return count == 0 ? S_OK : MAPI_W_ERRORS_RETURNED;
}

HRESULT NewTagArray(const std::vector<ULONG>& tags, SPropTagArray** array) {
  void* memory = nullptr;
  const auto count = static_cast<ULONG>(tags.size());
  // Sized by CbNewSPropTagArray, so two tags take the count's offset plus 8 bytes.
  if (const SCODE result =
          MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(count)), &memory);
      FAILED(result)) {
    return result;
  }
  auto* built = static_cast<SPropTagArray*>(memory);
  built->cValues = count;
  std::copy(tags.begin(), tags.end(), built->aulPropTag);
  *array = built;
  return S_OK;
}

IMAPITable* NewPropertyTable(std::shared_ptr<const std::vector<PropertySet>> rows,
                             std::vector<ULONG> columns, ULONG flags) {
  return new PropertyTable(std::move(rows), std::move(columns), flags);
}

}  // namespace Quillbeacon::Platform
