#pragma once
// Address books read from a file: a MAPI profile's personal address book and the address-book
// library's store are both one of these.
//
// The file is UTF-8 JSON: {"entries": [<entry>, ...]}. An entry is an object of properties, by
// name or by tag:
//   "PR_DISPLAY_NAME", "PR_ADDRTYPE", "PR_EMAIL_ADDRESS", "PR_SMTP_ADDRESS",
//   "PR_NORMALIZED_SUBJECT"                                     text
//   "PR_CONTACT_ADDRTYPES", "PR_CONTACT_EMAIL_ADDRESSES"        lists of text
//   "0x<8 hexadecimal digits>"  text for PT_UNICODE and PT_STRING8, lists of text for their
//                               multi-valued types, whole numbers for PT_LONG, true or false for
//                               PT_BOOLEAN
// An entry with the member "members", a list of entries, is a distribution list of them. The
// book gives every entry, member or not, its PR_ENTRYID and PR_OBJECT_TYPE (MAPI_MAILUSER or
// MAPI_DISTLIST). Anything else in an entry (text that is not JSON or not UTF-8, a name it does
// not know, a value of another kind, a list among a list's members) makes that entry damaged:
// it is left out with a log line, and the entries after it keep their places in the table. A
// text that is not such an object with its list of entries makes the file damaged.
//
// The personal address book's contents table has a row per entry, in the file's order (the
// members of a list are only in the list's contents). Its default columns are PR_ENTRYID,
// PR_DISPLAY_NAME and PR_OBJECT_TYPE.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Mapi/Properties.h"
#include "Platform/Registry/Registry.h"

namespace Quillbeacon::Platform {

// The largest address-book file read, in bytes: a larger one is refused as damaged.
inline constexpr std::size_t kMaxAddressBookFileSize = 16u << 20;
// The longest text of an entry, in characters: a longer one is cut to it.
inline constexpr std::size_t kMaxAddressBookTextLength = 4096;

// The entries of one file, as read.
struct AddressBookFile {
  std::vector<PropertySet> entries;
  // Per entry: its members when it is a distribution list, else null.
  std::vector<std::shared_ptr<const std::vector<PropertySet>>> members;
};

// Reads the file: MAPI_E_NOT_FOUND when there is none, MAPI_E_CORRUPT_DATA when it is damaged,
// cannot be read, is larger than kMaxAddressBookFileSize or is no regular file (a fifo is
// refused without waiting for a writer).
HRESULT ReadAddressBookFile(const std::filesystem::path& path,
                            std::shared_ptr<const AddressBookFile>& file);

// An address book whose personal address book is the file, read when it is first opened; the
// book has no personal address book when `path` is empty. The caller owns the one reference.
IAddrBook* NewAddressBook(std::optional<std::filesystem::path> path);
// The same over a file already read.
IAddrBook* NewAddressBook(std::shared_ptr<const AddressBookFile> file);

// A text value of the registry model: REG_SZ as stored, REG_EXPAND_SZ expanded. Nothing when the
// key or the value is missing or holds no text.
std::optional<std::wstring> ReadRegistryText(HKEY root, const wchar_t* key, const wchar_t* value);

}  // namespace Quillbeacon::Platform
