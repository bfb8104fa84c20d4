/*
 * Tests the entry-identifier parser by building byte layouts with Builder and checking what
 * ParseEntryId reports: the kind, the accounted byte count, the extracted strings, the trailing
 * bytes and any nested parse. A table of cases covers each provider layout, including truncated
 * strings, lengths past the end and extra bytes. Further tests check that a contacts-book list
 * keeps the same accounted part whatever follows it, and that nesting stops at a fixed depth. A
 * seeded fuzz pass checks that, for every prefix and mutation, the accounted and trailing byte
 * counts add up to the input size.
 */
#include "Plugins/Outlook/EntryId.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "EntryIdFixtures.h"

namespace Quillbeacon::Outlook {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Quillbeacon::Testing::kContactsBookList;

// Builds identifiers as their layouts describe them.
struct Builder {
  // Bytes collects the output in order; every method appends and returns *this, so calls chain in
  // layout order.
  Bytes bytes;
  Builder& Raw(const Bytes& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return *this;
  }
  // The default filler is 0xAB, so padding is nonzero unless a value is given; Wide uses Fill(2,
  // 0) as its terminator.
  Builder& Fill(std::size_t count, std::uint8_t value = 0xAB) { return Raw(Bytes(count, value)); }
  // Little-endian: 0x80000000 is written as 00 00 00 80, and 24 as 18 00 00 00.
  Builder& U32(std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
      bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
  }
  // Appends the characters and one zero byte, so "Bo" takes 3 bytes and "SMTP" takes 5.
  Builder& Ansi(const std::string& text) {
    Raw(Bytes(text.begin(), text.end()));
    bytes.push_back(0);
    return *this;
  }
  // Writes each UTF-16 code unit low byte first, then a two-byte zero terminator. A character
  // outside the basic plane, such as the emoji, is a surrogate pair: two units and 4 bytes.
  Builder& Wide(const std::u16string& text) {
    for (char16_t unit : text) {
      bytes.push_back(static_cast<std::uint8_t>(unit));
      bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return Fill(2, 0);
  }
  // Flags, then the provider in its stored (little-endian) form.
  Builder& Header(const std::string& provider, std::uint8_t first_flag = 0) {
    // One flag byte, three zero bytes, then Data1 (4 bytes, little-endian), Data2 and Data3 (2
    // bytes each, little-endian) and Data4 (8 bytes as stored): 4+4+2+2+8 = 20. That is why every
    // accounted count below starts at 20.
    Raw({first_flag, 0, 0, 0});
    const Platform::GUID guid = Platform::MakeGuid(provider);
    U32(guid.Data1);
    Raw({static_cast<std::uint8_t>(guid.Data2), static_cast<std::uint8_t>(guid.Data2 >> 8),
         static_cast<std::uint8_t>(guid.Data3), static_cast<std::uint8_t>(guid.Data3 >> 8)});
    return Raw(Bytes(guid.Data4, guid.Data4 + 8));
  }
};

// Providers passed to Header. With kOther the kind follows the length: 46 bytes gives a folder, 70
// gives a message, and 25 gives unknown.
constexpr const char* kOneOff = "A41F2B81-A3BE-1910-9D6E-00DD010F5402";
constexpr const char* kDirectory = "C840A7DC-42C0-1A10-B4B9-08002B2FE182";
constexpr const char* kContactsBook = "0AAA42FE-C718-101A-E885-0B651C240000";
constexpr const char* kWrappedStore = "10BBA138-E505-1A10-A1BB-08002B2A56C2";
constexpr const char* kNesting = "D3AD91C0-9D51-11CF-A4A9-00AA0047FAA4";
constexpr const char* kOther = "01234567-89AB-CDEF-0123-456789ABCDEF";

// A flags word of 0x80000000 goes with wide strings here, while the ANSI case uses 0. After it
// come the display name, the address type and the address, each one terminated.
Bytes OneOffUnicode() {
  return Builder()
      .Header(kOneOff)
      .U32(0x80000000u)
      .Wide(u"Zoë Ånström 張 \U0001F4F7")
      .Wide(u"SMTP")
      .Wide(u"zoe@example.org")
      .bytes;
}

Bytes MessagePart() {
  // 20 header + 2 + 24 + 24 = 70 bytes, the size the message cases expect as accounted.
  return Builder().Header(kOther).Raw({1, 0}).Fill(24).Fill(24).bytes;
}

// accounted is how many leading bytes the parser claims. The bytes after them are expected back
// unchanged as trailing.
struct Case {
  const char* name;
  Bytes bytes;
  EntryIdKind kind;
  std::size_t accounted;
  std::vector<std::wstring> strings;
};

TEST(EntryIdTest, KindsFieldsAndTrailingBytes) {
  const Bytes unicode = OneOffUnicode();
  const Bytes message = MessagePart();
  // Worked counts: in the ANSI one-off, 20 + 4 flags + "Bo\0" 3 + "SMTP\0" 5 + "b@x\0" 4 = 36. An
  // unterminated last string stops at 32 and yields only two strings. In the aligned Exchange
  // case, "EMSMDB.DLL\0" ends at 33 and three zero bytes pad it to 36, a multiple of 4. When that
  // padding is absent, the count stays at 33. Input shorter than a header still yields 4 bytes and
  // kUnknownTopFlag when 0x80 leads. Three bytes yield 0.
  const std::vector<Case> cases = {
      {"one-off, wide",
       unicode,
       EntryIdKind::kOneOff,
       unicode.size(),
       {L"Zoë Ånström 張 \U0001F4F7", L"SMTP", L"zoe@example.org"}},
      {"one-off, ANSI",
       Builder().Header(kOneOff).U32(0).Ansi("Bo").Ansi("SMTP").Ansi("b@x").bytes,
       EntryIdKind::kOneOff,
       20 + 4 + 3 + 5 + 4,
       {L"Bo", L"SMTP", L"b@x"}},
      {"one-off, extra bytes after it",
       Builder().Raw(unicode).Raw({1, 2, 3}).bytes,
       EntryIdKind::kOneOff,
       unicode.size(),
       {L"Zoë Ånström 張 \U0001F4F7", L"SMTP", L"zoe@example.org"}},
      {"one-off, last string without terminator",
       Builder().Header(kOneOff).U32(0).Ansi("Bo").Ansi("SMTP").Raw({'b', '@'}).bytes,
       EntryIdKind::kOneOff,
       20 + 4 + 3 + 5,
       {L"Bo", L"SMTP"}},
      {"directory",
       Builder().Header(kDirectory).U32(1).U32(0).Ansi("/o=Org/cn=bo").bytes,
       EntryIdKind::kDirectory,
       20 + 8 + 13,
       {L"/o=Org/cn=bo"}},
      {"contacts book with its message",
       Builder()
           .Header(kContactsBook)
           .U32(3)
           .U32(4)
           .U32(0)
           .U32(static_cast<std::uint32_t>(message.size()))
           .Raw(message)
           .Fill(2)
           .bytes,
       EntryIdKind::kContactsBook,
       20 + 16 + message.size(),
       {}},
      // A store whose message identifiers are shorter: the count says where it ends.
      {"contacts book around a short message identifier",
       Builder()
           .Header(kContactsBook)
           .U32(3)
           .U32(5)
           .U32(0xFF)
           .U32(24)
           .Header(kOther)
           .U32(0x21)
           .Fill(30)
           .bytes,
       EntryIdKind::kContactsBook,
       20 + 16 + 24,
       {}},
      {"contacts book whose count passes the end",
       Builder().Header(kContactsBook).U32(3).U32(5).U32(0xFF).U32(200).Raw(message).bytes,
       EntryIdKind::kContactsBook,
       20 + 16 + message.size(),
       {}},
      // Single bytes are read only while more than 3 bytes remain.
      {"wrapped store with three bytes after the header",
       Builder().Header(kWrappedStore).Raw({0, 0, 'x'}).bytes,
       EntryIdKind::kWrappedStore,
       21,
       {L""}},
      {"kind 9 with two bytes after the header",
       Builder().Header(kNesting).Raw({7, 8}).bytes,
       EntryIdKind::kNested,
       20,
       {}},
      {"wrapped Exchange store, aligned",
       Builder()
           .Header(kWrappedStore)
           .Raw({0, 0})
           .Ansi("EMSMDB.DLL")
           .Fill(3, 0)
           .U32(0)
           .Fill(16)
           .U32(0)
           .Ansi("server")
           .Ansi("mailbox")
           .bytes,
       EntryIdKind::kWrappedStore,
       20 + 2 + 11 + 3 + 4 + 16 + 4 + 7 + 8,
       {L"EMSMDB.DLL", L"server", L"mailbox"}},
      {"wrapped store of another library stops after its name",
       Builder().Header(kWrappedStore).Raw({0, 0}).Ansi("mspst.dll").Fill(40).bytes,
       EntryIdKind::kWrappedStore,
       20 + 2 + 10,
       {L"mspst.dll"}},
      {"wrapped Exchange store whose alignment passes the end",
       Builder().Header(kWrappedStore).Raw({0, 0}).Ansi("emsmdb.dll").bytes,
       EntryIdKind::kWrappedStore,
       33,
       {L"emsmdb.dll"}},
      {"kind 9 around a one-off",
       Builder().Header(kNesting).Raw({7}).Raw(unicode).bytes,
       EntryIdKind::kNested,
       21 + unicode.size(),
       {}},
      {"folder", Builder().Header(kOther).Fill(26).bytes, EntryIdKind::kFolder, 46, {}},
      {"message", message, EntryIdKind::kMessage, 70, {}},
      {"other provider, top flag bit",
       Builder().Header(kOther, 0x80).Fill(5).bytes,
       EntryIdKind::kUnknownTopFlag,
       20,
       {}},
      {"other provider", Builder().Header(kOther).Fill(5).bytes, EntryIdKind::kUnknown, 20, {}},
      {"shorter than a header",
       Builder().Raw({0x80, 1, 2, 3, 4, 5, 6, 7, 8, 9}).bytes,
       EntryIdKind::kUnknownTopFlag,
       4,
       {}},
      {"three bytes", Bytes{0x80, 1, 2}, EntryIdKind::kUnknown, 0, {}},
      {"a known header and nothing else",
       Builder().Header(kDirectory).bytes,
       EntryIdKind::kDirectory,
       20,
       {}},
  };
  // Each case runs with its name in the failure trace.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The size comes before the pointer.
    const EntryId entry = ParseEntryId(c.bytes.size(), c.bytes.data());
    EXPECT_EQ(entry.kind, c.kind);
    EXPECT_EQ(entry.accounted, c.accounted);
    EXPECT_EQ(entry.strings, c.strings);
    // Since accounted bytes plus trailing bytes must rebuild the input, an accounted count larger
    // than the input fails here.
    EXPECT_EQ(entry.trailing,
              Bytes(c.bytes.begin() + static_cast<long>(c.accounted), c.bytes.end()));
  }
}

// What follows a contacts-book list's identifier is no part of it, however long: the key
// made without the trailing bytes is the same.
TEST(EntryIdTest, AContactsBookListIsItsHeaderAndItsMessageWhateverFollows) {
  // Empty, short, odd-length and long trailers, with different fill values, so no length or byte
  // value changes the accounted part.
  for (const Bytes& after :
       {Bytes{}, Bytes{0, 0}, Bytes(14, 0x5A), Bytes(20, 0), Bytes(64, 0xC3)}) {
    SCOPED_TRACE(after.size());
    Bytes bytes = kContactsBookList;
    bytes.insert(bytes.end(), after.begin(), after.end());
    const EntryId entry = ParseEntryId(bytes.size(), bytes.data());
    EXPECT_EQ(entry.kind, EntryIdKind::kContactsBook);
    EXPECT_EQ(entry.accounted, kContactsBookList.size());
    EXPECT_EQ(entry.trailing, after);
    // The list's inner message is parsed too: 70 bytes, with its own provider.
    ASSERT_NE(entry.nested, nullptr);
    EXPECT_EQ(entry.nested->kind, EntryIdKind::kMessage);
    EXPECT_EQ(entry.nested->accounted, 70u);
    EXPECT_EQ(entry.nested->provider, Platform::MakeGuid("C1472E9B-085D-4A43-B61F-73E2900CD458"));
  }
}

TEST(EntryIdTest, NestedPartsAreParsed) {
  const EntryId book = ParseEntryId(kContactsBookList.size(), kContactsBookList.data());
  ASSERT_NE(book.nested, nullptr);
  EXPECT_EQ(book.nested->kind, EntryIdKind::kMessage);
  EXPECT_EQ(book.nested->accounted, 70u);

  // The nested one-off starts after the 20-byte header and one byte, at offset 21, so its address
  // is the third string.
  const Bytes nested = Builder().Header(kNesting).Raw({7}).Raw(OneOffUnicode()).bytes;
  const EntryId outer = ParseEntryId(nested.size(), nested.data());
  ASSERT_NE(outer.nested, nullptr);
  EXPECT_EQ(outer.nested->kind, EntryIdKind::kOneOff);
  EXPECT_EQ(outer.nested->strings.at(2), L"zoe@example.org");
}

TEST(EntryIdTest, DeepNestingStopsAndCountsTheRestAsTrailing) {
  Builder builder;
  // 200 units of 21 bytes, each a nesting header and one byte, for 4200 bytes in all.
  for (int i = 0; i < 200; ++i)
    builder.Header(kNesting).Raw({0});
  const EntryId entry = ParseEntryId(builder.bytes.size(), builder.bytes.data());
  int depth = 0;
  // Counts the links by following nested pointers until a null one.
  for (const EntryId* at = &entry; at->nested != nullptr; at = at->nested.get())
    ++depth;
  // The outer entry plus 8 nested ones make 9 levels of 21 bytes: 189 accounted and 4200 - 189 =
  // 4011 trailing.
  EXPECT_EQ(depth, 8);
  EXPECT_EQ(entry.accounted, 9u * 21u);
  EXPECT_EQ(entry.trailing.size(), builder.bytes.size() - 9u * 21u);
}

// Every prefix of every layout, and mutated copies: the parse stays inside the bytes
// (AddressSanitizer watches) and accounts for no more than there is.
TEST(EntryIdTest, PrefixesAndMutationsStayInBounds) {
  const std::vector<Bytes> fixtures = {
      OneOffUnicode(),
      MessagePart(),
      Builder()
          .Header(kWrappedStore)
          .Raw({0, 0})
          .Ansi("emsmdb.dll")
          .Fill(1, 0)
          .U32(0)
          .Fill(16)
          .U32(0)
          .Ansi("s")
          .Ansi("m")
          .bytes,
      kContactsBookList,
      Builder().Header(kNesting).Raw({7}).Raw(OneOffUnicode()).bytes,
  };
  // A fixed seed, so a failing mutation repeats on every run.
  std::mt19937 random(20261214);
  for (const Bytes& fixture : fixtures) {
    // Every size from 0 to the full length, so truncation at each byte is covered, including the
    // empty input.
    for (std::size_t size = 0; size <= fixture.size(); ++size) {
      // A copy of exactly `size` bytes, so a read past it is caught.
      const Bytes prefix(fixture.begin(), fixture.begin() + static_cast<long>(size));
      const EntryId entry = ParseEntryId(prefix.size(), prefix.data());
      // Nothing is lost or counted twice at any cut.
      EXPECT_EQ(entry.accounted + entry.trailing.size(), size);
    }
    for (int round = 0; round < 2000; ++round) {
      Bytes mutated = fixture;
      // One to four bytes are overwritten at random positions. The fixtures are never empty, so
      // the modulo by size is defined.
      const int changes = 1 + static_cast<int>(random() % 4);
      for (int i = 0; i < changes; ++i)
        mutated[random() % mutated.size()] = static_cast<std::uint8_t>(random());
      // After the changes, the copy is cut to a random length from 0 to its full size, which also
      // tests the empty input.
      mutated.resize(random() % (mutated.size() + 1));
      const EntryId entry = ParseEntryId(mutated.size(), mutated.data());
      EXPECT_EQ(entry.accounted + entry.trailing.size(), mutated.size());
    }
  }
}

}  // namespace
}  // namespace Quillbeacon::Outlook
