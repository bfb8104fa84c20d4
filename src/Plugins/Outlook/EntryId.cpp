/*
 * Reads a MAPI entry identifier from a byte buffer. Each identifier has a 20-byte header (four
 * flag bytes and a provider GUID) and then a body. The provider picks the body's layout; for an
 * unknown provider, the count of bytes left picks it. Every read goes through Reader, which keeps
 * within the bounds and skips, without moving, any read that does not fit. Parse recurses for
 * nested and contacts-book identifiers and records how many bytes it consumed; ParseEntryId keeps
 * everything after that as trailing.
 */
#include "Plugins/Outlook/EntryId.h"

#include <algorithm>

namespace Quillbeacon::Outlook {
namespace {

using Platform::GUID;
using Platform::MakeGuid;

constexpr GUID kOneOffProvider = MakeGuid("A41F2B81-A3BE-1910-9D6E-00DD010F5402");
constexpr GUID kDirectoryProvider = MakeGuid("C840A7DC-42C0-1A10-B4B9-08002B2FE182");
constexpr GUID kContactsBookProvider = MakeGuid("0AAA42FE-C718-101A-E885-0B651C240000");
constexpr GUID kWrappedStoreProvider = MakeGuid("10BBA138-E505-1A10-A1BB-08002B2A56C2");
constexpr GUID kNestingProvider = MakeGuid("D3AD91C0-9D51-11CF-A4A9-00AA0047FAA4");
// Deepest recursion level that a nesting identifier still follows: the top identifier is depth 0,
// so at most 8 levels of nesting are parsed.
constexpr int kMaxDepth = 8;
// A folder body after the header: a 2-byte value, a 16-byte block, a 6-byte block and a 2-byte
// block, so 2 + 16 + 6 + 2 = 26 (46 bytes in all).
constexpr std::size_t kFolderRest = 26;
// A message body: the 2-byte value, then the 16 + 6 + 2 byte triple twice, so 2 + 2 × 24 = 50 (70
// bytes in all).
constexpr std::size_t kMessageRest = 50;

// A cursor over bytes [begin, end) that never reads past the end.
class Reader {
 public:
  Reader(const std::uint8_t* bytes, std::size_t begin, std::size_t end)
      : bytes_(bytes), position_(begin), end_(end) {}

  std::size_t position() const { return position_; }
  // Never underflows, even if position_ were past end_.
  std::size_t Remaining() const { return position_ < end_ ? end_ - position_ : 0; }
  // Clamps to the end, so an alignment or skip beyond the bytes stops there.
  void MoveTo(std::size_t position) { position_ = std::min(position, end_); }
  // A reader over the next `size` bytes (fewer when fewer remain), from this one's position.
  Reader Sub(std::size_t size) const {
    return Reader(bytes_, position_, position_ + std::min(size, Remaining()));
  }

  // Little-endian, `width` bytes. The guard asks for more than 3 remaining bytes whatever the
  // width, so even a 1-byte read is skipped (returning 0, position unchanged) when 3 or fewer
  // bytes are left.
  std::uint32_t Number(std::size_t width) {
    if (Remaining() <= 3)
      return 0;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
      value |= std::uint32_t{bytes_[position_ + i]} << (8 * i);
    position_ += width;
    return value;
  }

  // All or nothing: with fewer than `size` bytes left nothing is copied and the position stays.
  bool Block(std::size_t size, std::uint8_t* into = nullptr) {
    if (Remaining() < size)
      return false;
    if (into != nullptr)
      std::copy_n(bytes_ + position_, size, into);
    position_ += size;
    return true;
  }

  // Each byte becomes one wide character unchanged. The terminator is consumed but not stored;
  // with no zero byte before the end, nothing is added and the position stays.
  bool AnsiString(std::vector<std::wstring>& strings) {
    for (std::size_t at = position_; at < end_; ++at) {
      if (bytes_[at] == 0) {
        strings.emplace_back(bytes_ + position_, bytes_ + at);
        position_ = at + 1;
        return true;
      }
    }
    return false;
  }

  // Reads little-endian 16-bit units up to a zero unit. A trailing odd byte is never read, and
  // with no terminator the partial text is dropped and the position stays.
  bool WideString(std::vector<std::wstring>& strings) {
    std::wstring text;
    for (std::size_t at = position_; at + 1 < end_; at += 2) {
      const wchar_t unit = static_cast<wchar_t>(bytes_[at] | bytes_[at + 1] << 8);
      if (unit == 0) {
        strings.push_back(std::move(text));
        position_ = at + 2;
        return true;
      }
      // A surrogate pair becomes its code point.
      if (unit >= 0xDC00 && unit <= 0xDFFF && !text.empty() && text.back() >= 0xD800 &&
          text.back() <= 0xDBFF) {
        text.back() =
            static_cast<wchar_t>(0x10000 + ((text.back() - 0xD800) << 10) + (unit - 0xDC00));
      } else {
        text += unit;
      }
    }
    return false;
  }

 private:
  const std::uint8_t* bytes_;
  std::size_t position_;
  std::size_t end_;
};

// Data1, Data2 and Data3 are little-endian, and Data4 is the last 8 bytes as they stand: the
// in-memory layout of a Windows GUID.
GUID ToGuid(const std::uint8_t* bytes) {
  GUID guid;
  guid.Data1 = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
               std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24;
  guid.Data2 = static_cast<std::uint16_t>(bytes[4] | bytes[5] << 8);
  guid.Data3 = static_cast<std::uint16_t>(bytes[6] | bytes[7] << 8);
  std::copy_n(bytes + 8, 8, guid.Data4);
  return guid;
}

// Only ASCII capitals in the name are folded before comparing with the lowercase constant, so
// "EMSMDB.DLL" and "emsmdb.dll" both match.
bool IsEmsmdb(const std::wstring& name) {
  constexpr std::wstring_view kName = L"emsmdb.dll";
  return name.size() == kName.size() &&
         std::equal(name.begin(), name.end(), kName.begin(), [](wchar_t a, wchar_t b) {
           return (a >= L'A' && a <= L'Z' ? a - L'A' + L'a' : a) == b;
         });
}

void ReadMessageParts(Reader& reader) {
  reader.Number(2);
  for (int part = 0; part < 2; ++part) {
    reader.Block(16);
    reader.Block(6);
    reader.Block(2);
  }
}

// Reads one identifier from the reader's position; `forced_message` reads the message layout
// after the header whatever the provider.
EntryId Parse(Reader& reader, std::size_t start, int depth, bool forced_message) {
  EntryId entry;
  // A buffer shorter than 4 bytes leaves the flags zero.
  reader.Block(4, entry.flags.data());
  std::uint8_t provider[16] = {};
  // With fewer than 16 bytes left the provider stays the zero GUID and falls through to the
  // size-based or unknown cases.
  if (reader.Block(16, provider))
    entry.provider = ToGuid(provider);

  if (forced_message) {
    entry.kind = EntryIdKind::kMessage;
    ReadMessageParts(reader);
  } else if (entry.provider == kOneOffProvider) {
    entry.kind = EntryIdKind::kOneOff;
    // Bit 31 of this little-endian value chooses UTF-16 strings over byte strings for all three.
    const std::uint32_t version_and_flags = reader.Number(4);
    for (int i = 0; i < 3; ++i) {
      const bool read = (version_and_flags & 0x80000000u) != 0 ? reader.WideString(entry.strings)
                                                               : reader.AnsiString(entry.strings);
      (void)read;  // a string without terminator is skipped; the next one is tried from here
    }
  } else if (entry.provider == kDirectoryProvider) {
    entry.kind = EntryIdKind::kDirectory;
    reader.Number(4);
    reader.Number(4);
    reader.AnsiString(entry.strings);
  } else if (entry.provider == kContactsBookProvider) {
    entry.kind = EntryIdKind::kContactsBook;
    reader.Number(4);  // version
    reader.Number(4);  // type: a contact or a list
    reader.Number(4);  // which of the contact's addresses
    const std::size_t size = reader.Number(4);
    // The contact's own message identifier follows, `size` bytes of it: whatever comes after
    // them is no part of this one.
    Reader wrapped = reader.Sub(size);
    // Parsed at the wrapped reader's own position as its start, so the nested entry's `accounted`
    // counts only its own bytes; forcing the message layout means this branch cannot recurse
    // further.
    entry.nested = std::make_unique<EntryId>(Parse(wrapped, wrapped.position(), depth + 1, true));
    // Continues after what the message layout consumed, not after `size`. Any unread bytes within
    // `size` are left unaccounted and end up in the outer identifier's trailing bytes.
    reader.MoveTo(wrapped.position());
  } else if (entry.provider == kWrappedStoreProvider) {
    entry.kind = EntryIdKind::kWrappedStore;
    reader.Number(1);
    reader.Number(1);
    if (reader.AnsiString(entry.strings) && IsEmsmdb(entry.strings.back())) {
      // Aligned from the identifier's start; an alignment past the end stops at the end.
      const std::size_t offset = reader.position() - start;
      // Rounds up to a multiple of 4 from the identifier's start. For example, header 20 + two
      // single bytes + "emsmdb.dll" with its terminator (11) gives 33, which becomes 36.
      reader.MoveTo(start + (offset + 3) / 4 * 4);
      reader.Number(4);
      reader.Block(16);
      reader.Number(4);
      reader.AnsiString(entry.strings);
      reader.AnsiString(entry.strings);
    }
  } else if (entry.provider == kNestingProvider) {
    entry.kind = EntryIdKind::kNested;
    reader.Number(1);
    // At depth 8 the entry is still kind 9, but its body is not read, so those bytes are trailing.
    if (depth < kMaxDepth) {
      entry.nested = std::make_unique<EntryId>(Parse(reader, reader.position(), depth + 1, false));
    }
  } else if (reader.Remaining() == kFolderRest) {
    entry.kind = EntryIdKind::kFolder;
    reader.Number(2);
    reader.Block(16);
    reader.Block(6);
    reader.Block(2);
  } else if (reader.Remaining() == kMessageRest) {
    entry.kind = EntryIdKind::kMessage;
    ReadMessageParts(reader);
  } else {
    // Bit 7 of the first flag byte picks between the two unknown kinds.
    entry.kind =
        (entry.flags[0] & 0x80) != 0 ? EntryIdKind::kUnknownTopFlag : EntryIdKind::kUnknown;
  }
  // The reader is shared with, or moved past, any nested parse, so this includes nested bytes.
  entry.accounted = reader.position() - start;
  return entry;
}

}  // namespace

EntryId ParseEntryId(std::size_t size, const std::uint8_t* bytes) {
  if (bytes == nullptr)
    size = 0;
  Reader reader(bytes, 0, size);
  EntryId entry = Parse(reader, 0, 0, false);
  // Everything from the end of the accounted bytes to `size` is kept verbatim.
  entry.trailing.assign(bytes + entry.accounted, bytes + size);
  return entry;
}

}  // namespace Quillbeacon::Outlook
