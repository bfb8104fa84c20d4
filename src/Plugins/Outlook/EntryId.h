#pragma once
// MAPI entry identifiers read the way their published layouts describe them. The only use is
// a distribution list's key: its identifier's text without the bytes that no layout accounts
// for (TrailingBytes), which differ between copies of the same list.
//
// Reading rules: a single byte, a 16-bit or a 32-bit value (little-endian) is read only while
// more than 3 bytes remain; a fixed block (the 4 flag bytes are one) only while at least its
// size remains; a string up to and including its terminator, only when one lies inside the
// remaining bytes. A read that cannot happen is skipped and the position stays. So an
// identifier shorter than the 20-byte header is kind 0 or 1 with every byte after the flags
// trailing, and a header with a known provider and nothing after it is that provider's kind.
// A contacts-book identifier is its header, a version, a type, an address index and the
// byte count of the contact's message identifier, which follows whole (header and all) and is
// read with the message layout within that count. Nested identifiers (kind 9) are
// followed 8 deep; below that the rest counts as trailing. ANSI strings are taken byte for
// byte (Latin-1).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Com/Com.h"

namespace Quillbeacon::Outlook {

enum class EntryIdKind {
  kUnknown = 0,
  kUnknownTopFlag = 1,
  kFolder = 2,
  kMessage = 3,
  kWrappedStore = 4,
  kOneOff = 5,
  kDirectory = 6,
  kContactsBook = 7,
  kNested = 9,
};

struct EntryId {
  EntryIdKind kind = EntryIdKind::kUnknown;
  std::array<std::uint8_t, 4> flags{};
  Platform::GUID provider{};
  // The layout's strings in order: display name, address type and e-mail address (one-off);
  // the distinguished name (directory); the library name, then server and mailbox (wrapped
  // store). Only those that were read.
  std::vector<std::wstring> strings;
  // The message part of a contacts-book identifier, or the identifier inside kind 9.
  std::unique_ptr<EntryId> nested;
  // Bytes the layout accounted for, nested parts included.
  std::size_t accounted = 0;
  // The bytes after them (only for the outermost identifier).
  std::vector<std::uint8_t> trailing;
};

EntryId ParseEntryId(std::size_t size, const std::uint8_t* bytes);

}  // namespace Quillbeacon::Outlook
