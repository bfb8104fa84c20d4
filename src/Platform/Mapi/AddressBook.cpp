/*
 * Reads a JSON address-book file into property sets and serves them as MAPI address-book objects.
 * ReadAddressBookFile reads the bytes, SplitEntries uses a structure-only Scanner to cut out the
 * "entries" list, and ReadEntries parses each entry on its own through ReadEntry, which stamps
 * every entry and member with an entry id and object type. AddressBook holds either a path, read
 * on the first OpenEntry and then kept, or a file already read. OpenEntry decodes an id back into
 * entry and member indexes and wraps the matching property set in an Entry, whose contents table
 * shares the file's lifetime. ReadRegistryText reads a registry text value, expanding
 * REG_EXPAND_SZ through Expanded.
 */
#include "Platform/Mapi/AddressBook.h"

#include <cmath>
#include <iterator>
#include <limits>
#include <string_view>
#include <utility>

#include "LibCommon/DebugLog.h"
#include "LibCommon/JSON.h"
#include "LibCommon/Unicode.h"
#include "Platform/Posix/RegularFile.h"
#include "Platform/System/MachineFacts.h"

namespace Quillbeacon::Platform {
namespace {

namespace fs = std::filesystem;

// Entry identifiers: four flag bytes, the book's own 16 bytes, then the entry's index and its
// member's (0 for the entry itself, m + 1 for its member m), little-endian. The personal
// address book is entry kBook.
constexpr BYTE kBookId[16] = {0x51, 0x42, 0x8a, 0x1e, 0x2c, 0x7d, 0x4f, 0x0a,
                              0xb6, 0xe2, 0x7c, 0x3d, 0x9e, 0x8f, 0x1a, 0x24};
// File entries are numbered from 0 in the order they are read, and the file size limit keeps their
// count far below this largest ULONG, so the book's own id cannot meet a file entry's.
constexpr ULONG kBook = 0xFFFFFFFFu;
// 4 + 16 + 8 = 28 bytes: the entry index sits at offset 20 and the member number at 24, the
// offsets ParseEntryId reads.
constexpr std::size_t kEntryIdSize = 4 + sizeof kBookId + 8;

// The four flag bytes are always zero here. Example: entry 2, member 1 gives bytes 20..23 = 02 00
// 00 00 and bytes 24..27 = 01 00 00 00.
std::vector<BYTE> EntryId(ULONG entry, ULONG member) {
  std::vector<BYTE> id(4, 0);
  id.insert(id.end(), std::begin(kBookId), std::end(kBookId));
  for (const ULONG number : {entry, member}) {
    for (int shift = 0; shift < 32; shift += 8)
      id.push_back(static_cast<BYTE>(number >> shift));
  }
  return id;
}

struct EntryIndex {
  ULONG entry;
  ULONG member;
};

// Only the size and the 16 book bytes are checked; the flag bytes are not, and the two numbers are
// not range-checked here, since OpenEntry compares them with the file it has read.
std::optional<EntryIndex> ParseEntryId(ULONG size, const ENTRYID* id) {
  if (id == nullptr || size != kEntryIdSize)
    return std::nullopt;
  const auto* bytes = reinterpret_cast<const BYTE*>(id);
  if (!std::equal(std::begin(kBookId), std::end(kBookId), bytes + 4))
    return std::nullopt;
  auto number = [&](std::size_t at) {
    ULONG value = 0;
    // Going from the highest byte down leaves the byte at `at` lowest: the bytes 05 01 00 00 give
    // 0x105 = 261.
    for (int i = 3; i >= 0; --i)
      value = value << 8 | bytes[at + static_cast<std::size_t>(i)];
    return value;
  };
  return EntryIndex{number(20), number(24)};
}

struct NamedTag {
  const wchar_t* name;
  ULONG tag;
};

// The names an entry may use instead of a hexadecimal tag; TagNamed compares them exactly, so case
// matters.
constexpr NamedTag kNamedTags[] = {
    {L"PR_DISPLAY_NAME", PR_DISPLAY_NAME_W},
    {L"PR_ADDRTYPE", PR_ADDRTYPE_W},
    {L"PR_EMAIL_ADDRESS", PR_EMAIL_ADDRESS_W},
    {L"PR_SMTP_ADDRESS", PR_SMTP_ADDRESS_W},
    {L"PR_NORMALIZED_SUBJECT", PR_NORMALIZED_SUBJECT_W},
    {L"PR_CONTACT_ADDRTYPES", PR_CONTACT_ADDRTYPES_W},
    {L"PR_CONTACT_EMAIL_ADDRESSES", PR_CONTACT_EMAIL_ADDRESSES_W},
};

// A known name wins; otherwise the name must be exactly "0x" and eight hexadecimal digits of
// either case. Example: "0x0000ABcd" gives 0xABCD, while "0xABCD" (too short) or "0x0000ABCG"
// gives nothing.
std::optional<ULONG> TagNamed(const std::wstring& name) {
  for (const NamedTag& named : kNamedTags) {
    if (name == named.name)
      return named.tag;
  }
  if (name.size() != 10 || name.compare(0, 2, L"0x") != 0)
    return std::nullopt;
  ULONG tag = 0;
  for (std::size_t i = 2; i < name.size(); ++i) {
    const wchar_t c = name[i];
    const int digit = c >= L'0' && c <= L'9'   ? c - L'0'
                      : c >= L'a' && c <= L'f' ? c - L'a' + 10
                      : c >= L'A' && c <= L'F' ? c - L'A' + 10
                                               : -1;
    if (digit < 0)
      return std::nullopt;
    // Each digit shifts in four bits, and eight digits fill exactly 32, so the value cannot
    // overflow.
    tag = tag << 4 | static_cast<ULONG>(digit);
  }
  return tag;
}

// A text value, cut to kMaxAddressBookTextLength characters.
std::wstring TextOf(const json::ConstElement& element) {
  // The length is counted in wchar_t units of the converted string, and only the excess is
  // dropped.
  std::wstring text = element.AsString();
  if (text.size() > kMaxAddressBookTextLength) {
    QB_LOG(2) << L"An address-book text of " << text.size() << L" characters is cut to "
              << kMaxAddressBookTextLength << L".";
    text.resize(kMaxAddressBookTextLength);
  }
  return text;
}

// The JSON kind must match the tag's type, or the result is nothing. Both string types give wide
// text, and a list is refused whole if any element is not a string. PT_LONG takes only whole
// numbers within LONG: 3.0 gives 3, while 3.5 or 2147483648 give nothing. Types not listed give
// nothing.
std::optional<PropertyValue> ValueOf(const json::ConstElement& element, ULONG type) {
  switch (type) {
    case PT_UNICODE:
    case PT_STRING8:
      if (element.kind() == json::Kind::String)
        return TextOf(element);
      break;
    case PT_MV_UNICODE:
    case PT_MV_STRING8: {
      if (element.kind() != json::Kind::Array)
        break;
      const json::Array list = element.AsArray();
      std::vector<std::wstring> texts;
      for (std::size_t i = 0; i < list.Size(); ++i) {
        if (list[i].kind() != json::Kind::String)
          return std::nullopt;
        texts.push_back(TextOf(list[i]));
      }
      return texts;
    }
    case PT_LONG: {
      if (element.kind() != json::Kind::Number)
        break;
      const double number = element.AsNumber();
      // Range and wholeness are checked on the double before the cast, because converting an
      // out-of-range double to LONG is undefined behaviour.
      if (number != std::floor(number) || number < std::numeric_limits<LONG>::min() ||
          number > std::numeric_limits<LONG>::max()) {
        break;
      }
      return static_cast<LONG>(number);
    }
    case PT_BOOLEAN:
      if (element.kind() == json::Kind::Boolean)
        return element.AsBoolean();
      break;
    default:
      break;
  }
  return std::nullopt;
}

// One entry's properties; false when it is damaged.
bool ReadProperties(const json::Object& entry, PropertySet& properties) {
  // "members" is left to ReadEntry; every other name must give both a tag and a value of that
  // tag's type, and the first that does not rejects the whole entry.
  for (const std::wstring& name : entry.Names()) {
    if (name == L"members")
      continue;
    const std::optional<ULONG> tag = TagNamed(name);
    if (!tag)
      return false;
    std::optional<PropertyValue> value = ValueOf(entry[name], PROP_TYPE(*tag));
    if (!value)
      return false;
    properties.Set(PROP_ID(*tag), std::move(*value));
  }
  return true;
}

// Called after the file's own properties are read, and sets values keyed by property id, as
// ReadProperties does.
void Identify(PropertySet& properties, ULONG entry, ULONG member, ULONG object_type) {
  properties.Set(PROP_ID(PR_ENTRYID), EntryId(entry, member));
  properties.Set(PROP_ID(PR_OBJECT_TYPE), static_cast<LONG>(object_type));
}

// One entry of the file, the `index`-th of the book, with its members; false when it is damaged.
bool ReadEntry(const json::Object& entry, ULONG index, AddressBookFile& file) {
  // Nothing is pushed into `file` until the whole entry, its members included, has been read, so
  // entries and members always grow together and share an index. Any "members" key, even an empty
  // list, makes the entry a distribution list, since `members` is then non-null. A member that has
  // its own "members" is refused, so lists never nest.
  PropertySet properties;
  if (!ReadProperties(entry, properties))
    return false;
  std::shared_ptr<std::vector<PropertySet>> members;
  if (entry.Has(L"members")) {
    if (entry[L"members"].kind() != json::Kind::Array)
      return false;
    const json::Array list = entry[L"members"].AsArray();
    members = std::make_shared<std::vector<PropertySet>>();
    for (std::size_t m = 0; m < list.Size(); ++m) {
      if (list[m].kind() != json::Kind::Object || list[m].AsObject().Has(L"members"))
        return false;
      PropertySet member;
      if (!ReadProperties(list[m].AsObject(), member))
        return false;
      // Member m of the list is numbered m + 1 because 0 names the list itself: the first member
      // of entry 5 gets the id (5, 1).
      Identify(member, index, static_cast<ULONG>(m + 1), MAPI_MAILUSER);
      members->push_back(std::move(member));
    }
  }
  Identify(properties, index, 0, members ? MAPI_DISTLIST : MAPI_MAILUSER);
  file.entries.push_back(std::move(properties));
  file.members.push_back(std::move(members));
  return true;
}

// The JSON text read as far as its structure goes (strings, nesting), without checking what
// lies between: enough to find where each entry begins and ends, so that each is parsed on its
// own and a damaged one costs only itself.
class Scanner {
 public:
  // Holds only a view, so the text must outlive the Scanner. Each call moves at_ past what it
  // consumed.
  explicit Scanner(std::string_view text) : text_(text) {}
  std::size_t at() const { return at_; }

  // Steps over blanks; true (and past it) when the next byte is `c`.
  bool Take(char c) {
    if (SkipBlanks() < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  // The string that begins here, as written (quotation marks and escapes included).
  std::optional<std::string_view> String() {
    // A backslash skips the byte after it, whatever it is, so \" does not end the string. An
    // unterminated string gives nothing and leaves at_ just past the blanks.
    const std::size_t start = SkipBlanks();
    if (start == text_.size() || text_[start] != '"')
      return std::nullopt;
    for (std::size_t i = start + 1; i < text_.size(); ++i) {
      if (text_[i] == '\\') {
        ++i;
      } else if (text_[i] == '"') {
        at_ = i + 1;
        return text_.substr(start, at_ - start);
      }
    }
    return std::nullopt;
  }
  // The value that begins here, as written; nothing when it does not end.
  std::optional<std::string_view> Value() {
    const std::size_t start = SkipBlanks();
    if (start == text_.size())
      return std::nullopt;
    const char first = text_[start];
    if (first == '"')
      return String();
    // Numbers, true, false and null are taken up to the next delimiter or blank without any check;
    // json::Parse judges them later.
    if (first != '{' && first != '[') {
      std::size_t end = start;
      while (end < text_.size() &&
             std::string_view(",]} \t\r\n").find(text_[end]) == std::string_view::npos) {
        ++end;
      }
      at_ = end;
      return text_.substr(start, end - start);
    }
    // depth counts both bracket kinds without pairing them, and strings are skipped through String
    // so that brackets inside them do not count.
    std::size_t depth = 0;
    for (std::size_t i = start; i < text_.size(); ++i) {
      const char c = text_[i];
      if (c == '"') {
        at_ = i;
        if (!String())
          return std::nullopt;
        // String leaves at_ just past the closing quote; i is set one short because the loop's ++i
        // then lands there.
        i = at_ - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        at_ = i + 1;
        return text_.substr(start, at_ - start);
      }
    }
    return std::nullopt;
  }

 private:
  std::size_t SkipBlanks() {
    while (at_ < text_.size() &&
           std::string_view(" \t\r\n").find(text_[at_]) != std::string_view::npos)
      ++at_;
    return at_;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// The file's text with its list of entries emptied, and each entry's text; nothing when the
// text is not an object with such a list.
struct SplitText {
  std::string rest;
  std::vector<std::string_view> entries;
};

// Example: {"v":1,"entries":[{"a":1},{"b":2}]} gives the entries {"a":1} and {"b":2} and rest =
// {"v":1,"entries":[]}. Members before "entries" are only stepped over, and those after it are
// copied into rest unscanned. The name is compared as written, quotes included, so a differently
// escaped spelling of "entries" does not match.
std::optional<SplitText> SplitEntries(std::string_view text) {
  Scanner scan(text);
  if (!scan.Take('{'))
    return std::nullopt;
  std::optional<SplitText> split;
  // An empty object has no entries list and so is refused.
  if (scan.Take('}'))
    return std::nullopt;
  do {
    const std::optional<std::string_view> name = scan.String();
    if (!name || !scan.Take(':'))
      return std::nullopt;
    if (*name != "\"entries\"") {
      if (!scan.Value())
        return std::nullopt;
      continue;
    }
    if (!scan.Take('['))
      return std::nullopt;
    split.emplace();
    split->rest = std::string(text.substr(0, scan.at()));
    // An empty list "[]" gives no entries.
    if (!scan.Take(']')) {
      do {
        const std::optional<std::string_view> entry = scan.Value();
        if (!entry)
          return std::nullopt;
        split->entries.push_back(*entry);
      } while (scan.Take(','));
      if (!scan.Take(']'))
        return std::nullopt;
    }
    // rest ends just after '[', so this closes it as an empty list.
    split->rest += ']';
    const std::size_t after = scan.at();
    // `after` is taken before the ',' or '}' is consumed so that those characters, and the blanks
    // before them, stay in rest.
    if (!scan.Take(',') && !scan.Take('}'))
      return std::nullopt;
    split->rest += text.substr(after);
    return split;
  } while (scan.Take(','));
  return std::nullopt;
}

// The entries one by one: a damaged entry is left out with a log line, the others are read.
// False when the file itself is damaged.
bool ReadEntries(std::string_view text, const fs::path& path, AddressBookFile& file) {
  // The text outside the list must parse as an object whose "entries" is an empty array, so damage
  // outside the entries makes the whole file fail.
  const std::optional<SplitText> split = SplitEntries(text);
  if (!split)
    return false;
  try {
    // What is around the entries must be sound, and hold no other list of them.
    const json::Object root = json::Parse(split->rest);
    if (!root.Has(L"entries") || root[L"entries"].kind() != json::Kind::Array ||
        root[L"entries"].AsArray().Size() != 0) {
      return false;
    }
  } catch (const std::exception&) {
    return false;
  }
  for (std::size_t i = 0; i < split->entries.size(); ++i) {
    bool read = false;
    try {
      // The index is the count of entries read so far, not i, so ids stay dense: when the second
      // of three entries is damaged, the third gets index 1. The log line uses i + 1, the entry's
      // position in the file counted from 1.
      read = ReadEntry(json::Parse(std::string(split->entries[i])),
                       static_cast<ULONG>(file.entries.size()), file);
    } catch (const std::exception&) {
      // Not an object, not JSON, or not UTF-8.
    }
    if (!read) {
      QB_LOG(1) << L"The entry " << (i + 1) << L" of the address book " << FromPathLenient(path)
                << L" is damaged; it is left out.";
    }
  }
  return true;
}

// An entry of the book, the book itself or a member of a list. Containers (the book, lists)
// have contents.
class Entry final : public PropertyObject<IMAPIContainer> {
 public:
  // A null `contents` marks a plain entry; GetContentsTable then answers MAPI_E_NO_SUPPORT.
  Entry(PropertySet properties, std::shared_ptr<const std::vector<PropertySet>> contents)
      : properties_(std::move(properties)), contents_(std::move(contents)) {}

  HRESULT GetProps(const SPropTagArray* tags, ULONG flags, ULONG* count,
                   SPropValue** values) override {
    return GetPropertiesOf(properties_, tags, flags, count, values);
  }
  HRESULT GetIDsFromNames(ULONG count, MAPINAMEID** names, ULONG /*flags*/,
                          SPropTagArray** tags) override {
    return GetIdsOfNoNames(count, names, tags);
  }
  HRESULT GetContentsTable(ULONG flags, IMAPITable** table) override {
    if (table == nullptr)
      return MAPI_E_INVALID_PARAMETER;
    if (!contents_)
      return MAPI_E_NO_SUPPORT;
    *table = NewPropertyTable(
        contents_,
        {PR_ENTRYID, PROP_TAG(PT_UNSPECIFIED, PROP_ID(PR_DISPLAY_NAME_W)), PR_OBJECT_TYPE}, flags);
    return S_OK;
  }

 private:
  PropertySet properties_;
  std::shared_ptr<const std::vector<PropertySet>> contents_;
};

class AddressBook final : public PropertyObject<IAddrBook> {
 public:
  // With a path, the file is read on the first OpenEntry that needs it and kept in file_ for later
  // calls; a failed read leaves file_ null, so the next OpenEntry tries again.
  explicit AddressBook(std::optional<fs::path> path) : path_(std::move(path)) {}
  explicit AddressBook(std::shared_ptr<const AddressBookFile> file) : file_(std::move(file)) {}

  // The book has no properties of its own.
  HRESULT GetProps(const SPropTagArray* tags, ULONG flags, ULONG* count,
                   SPropValue** values) override {
    return GetPropertiesOf(PropertySet(), tags, flags, count, values);
  }
  HRESULT GetIDsFromNames(ULONG count, MAPINAMEID** names, ULONG /*flags*/,
                          SPropTagArray** tags) override {
    return GetIdsOfNoNames(count, names, tags);
  }

  // Having no book is not an error: the answer is S_OK with size 0 and a null id. The id is
  // allocated with MAPIAllocateBuffer, so the caller frees it with MAPIFreeBuffer.
  HRESULT GetPAB(ULONG* size, ENTRYID** entry) override {
    if (size == nullptr || entry == nullptr)
      return MAPI_E_INVALID_PARAMETER;
    *size = 0;
    *entry = nullptr;
    if (!HasBook())
      return S_OK;
    const std::vector<BYTE> id = EntryId(kBook, 0);
    void* memory = nullptr;
    if (const SCODE result = MAPIAllocateBuffer(static_cast<ULONG>(id.size()), &memory);
        FAILED(result)) {
      return result;
    }
    std::copy(id.begin(), id.end(), static_cast<BYTE*>(memory));
    *size = static_cast<ULONG>(id.size());
    *entry = static_cast<ENTRYID*>(memory);
    return S_OK;
  }

  HRESULT OpenEntry(ULONG size, const ENTRYID* id, const IID* iid, ULONG /*flags*/,
                    ULONG* object_type, IUnknown** object) override {
    if (object == nullptr)
      return MAPI_E_INVALID_PARAMETER;
    *object = nullptr;
    // A malformed id, or a book that has none, is reported as unknown before any file is read. The
    // book's id is kBook with member 0; kBook with any other member falls through to the entry
    // check, which fails, so the answer is MAPI_E_NOT_FOUND.
    const std::optional<EntryIndex> index = ParseEntryId(size, id);
    if (!index || !HasBook())
      return MAPI_E_UNKNOWN_ENTRYID;
    if (!file_) {
      if (const HRESULT result = ReadAddressBookFile(*path_, file_); FAILED(result))
        return result;
    }
    Entry* entry = nullptr;
    ULONG type = MAPI_MAILUSER;
    if (index->entry == kBook && index->member == 0) {
      PropertySet properties;
      Identify(properties, kBook, 0, MAPI_ABCONT);
      // The contents share the file's lifetime.
      entry = new Entry(std::move(properties),
                        std::shared_ptr<const std::vector<PropertySet>>(file_, &file_->entries));
      type = MAPI_ABCONT;
    } else if (index->entry < file_->entries.size()) {
      const auto& members = file_->members[index->entry];
      if (index->member == 0) {
        // The property set is copied into the Entry, and the members pointer is shared, so the
        // list's contents table uses the file's own vector.
        entry = new Entry(file_->entries[index->entry], members);
        type = members ? MAPI_DISTLIST : MAPI_MAILUSER;
      } else if (members && index->member <= members->size()) {
        entry = new Entry((*members)[index->member - 1], nullptr);
      }
    }
    if (entry == nullptr)
      return MAPI_E_NOT_FOUND;
    if (object_type != nullptr)
      *object_type = type;
    if (iid == nullptr) {
      *object = static_cast<IMAPIContainer*>(entry);
      return S_OK;
    }
    const HRESULT result = entry->QueryInterface(*iid, reinterpret_cast<void**>(object));
    entry->Release();
    return result;
  }

 private:
  // A book exists when a path or a file was given; otherwise GetPAB gives an empty id and
  // OpenEntry answers MAPI_E_UNKNOWN_ENTRYID.
  bool HasBook() const { return file_ || path_; }

  std::optional<fs::path> path_;
  std::shared_ptr<const AddressBookFile> file_;
};

// ExpandEnvironmentStringsW returns the size it needs, terminator included, or 0 on failure, which
// keeps the text unexpanded. When the buffer is too small it is grown to that size and the call
// repeated: 5 characters start with a buffer of 6, and a need of 20 resizes it to 20 and returns
// 19 characters.
std::wstring Expanded(const std::wstring& text) {
  std::vector<wchar_t> buffer(text.size() + 1);
  for (;;) {
    const DWORD needed =
        ExpandEnvironmentStringsW(text.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (needed == 0)
      return text;
    if (needed <= buffer.size())
      return std::wstring(buffer.data(), needed - 1);
    buffer.resize(needed);
  }
}

}  // namespace

// `file` is assigned only on success and is left untouched on every failure. Only an oversized
// file is logged here; a file that cannot be read or is not regular is folded silently into
// MAPI_E_CORRUPT_DATA.
HRESULT ReadAddressBookFile(const fs::path& path, std::shared_ptr<const AddressBookFile>& file) {
  std::string bytes;
  switch (ReadRegularFile(path, kMaxAddressBookFileSize, bytes)) {
    case FileReadResult::kRead:
      break;
    case FileReadResult::kMissing:
      return MAPI_E_NOT_FOUND;
    case FileReadResult::kTooLarge:
      QB_LOG(1) << L"The address book " << FromPathLenient(path) << L" is refused: it is larger "
                << L"than " << kMaxAddressBookFileSize << L" bytes.";
      return MAPI_E_CORRUPT_DATA;
    default:
      return MAPI_E_CORRUPT_DATA;
  }
  auto read = std::make_shared<AddressBookFile>();
  if (!ReadEntries(bytes, path, *read))
    return MAPI_E_CORRUPT_DATA;
  file = std::move(read);
  return S_OK;
}

IAddrBook* NewAddressBook(std::optional<fs::path> path) {
  return new AddressBook(std::move(path));
}

IAddrBook* NewAddressBook(std::shared_ptr<const AddressBookFile> file) {
  return new AddressBook(std::move(file));
}

// The first query learns the size and the second reads the data. The key is closed before any
// result is checked, so it is closed on every path after a successful open.
std::optional<std::wstring> ReadRegistryText(HKEY root, const wchar_t* key, const wchar_t* value) {
  HKEY opened{};
  if (RegOpenKeyExW(root, key, 0, KEY_QUERY_VALUE, &opened) != ERROR_SUCCESS)
    return std::nullopt;
  DWORD type = 0;
  DWORD size = 0;
  std::vector<BYTE> data;
  LSTATUS status = RegQueryValueExW(opened, value, nullptr, &type, nullptr, &size);
  if (status == ERROR_SUCCESS) {
    data.resize(size);
    status = RegQueryValueExW(opened, value, nullptr, &type, data.data(), &size);
    // The second call may report a smaller size, so the data is trimmed to it and never grown.
    data.resize(std::min<std::size_t>(size, data.size()));
  }
  RegCloseKey(opened);
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
    return std::nullopt;
  // Only a terminator that is there is dropped; a half character is ignored.
  std::size_t length = data.size() & ~std::size_t{1};
  if (length >= 2 && data[length - 1] == 0 && data[length - 2] == 0)
    length -= 2;
  const std::wstring text =
      FromUtf16LeLenient(std::string_view(reinterpret_cast<const char*>(data.data()), length));
  return type == REG_EXPAND_SZ ? Expanded(text) : text;
}

}  // namespace Quillbeacon::Platform
