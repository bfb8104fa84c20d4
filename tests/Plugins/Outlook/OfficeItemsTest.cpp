/*
 * Checks the typed wrappers over late-bound mail-client objects against ModelObject fakes. A
 * FakeMapiObject holds MAPI properties, named-property mappings and an injected GetProps failure,
 * and WithMapiObject exposes it through the object's MAPIOBJECT property. Each test builds fakes,
 * wraps them in OutlookItem, OutlookAddressEntry or OutlookAttachment, and compares the wrapper's
 * result, then releases every fake. The wrappers are also expected to read as null and give empty
 * or zero defaults when the object lacks their interface, and to throw WindowsError when a
 * property holds the wrong variant type.
 */
#include "Plugins/Outlook/OfficeItems.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Helpers/OfficeModel.h"

namespace Quillbeacon::Outlook {
namespace {

using namespace Platform;
using Testing::FakeMapiObject;
using Testing::ModelObject;

// An address entry or item whose MAPI object holds the properties.
ModelObject* WithMapiObject(FakeMapiObject* mapi, std::vector<IID> interfaces) {
  ModelObject* object = ModelObject::New(std::move(interfaces));
  Variant value;
  value.vt = VT_UNKNOWN;
  // The cast picks the IMAPIProp base, so punkVal holds that interface pointer.
  value.punkVal = static_cast<IMAPIProp*>(mapi);
  // AddRef gives the pointer stored as MAPIOBJECT a reference of its own, separate from the one
  // each test drops with mapi->Release() at its end.
  mapi->AddRef();
  object->SetProperty(u"MAPIOBJECT", value);
  return object;
}

// Property IDs for the address-entry cases; the sender test writes its IDs as bare literals.
constexpr ULONG kSmtp = 0x39FE;
constexpr ULONG kAddressType = 0x3002;
constexpr ULONG kEmail = 0x3003;

// The table sets the expected order: a value under kSmtp wins; otherwise the kEmail value counts
// only when kAddressType is SMTP in either case, so an EX type or no type gives empty. A GetProps
// failure gives empty even when every property is present.
TEST(OfficeItemsTest, SmtpAddressOfAnAddressEntry) {
  struct Case {
    const char* name;
    std::optional<std::wstring> smtp, type, email;
    HRESULT failure;
    std::wstring expected;
  };
  const std::vector<Case> cases = {
      {"SMTP property", L"zoë@example.org", L"EX", L"/o=Org/cn=zoe", S_OK, L"zoë@example.org"},
      {"type SMTP in capitals", std::nullopt, L"SMTP", L"bo@example.org", S_OK, L"bo@example.org"},
      {"type smtp", std::nullopt, L"smtp", L"bo@example.org", S_OK, L"bo@example.org"},
      {"Exchange type", std::nullopt, L"EX", L"/o=Org/cn=bo", S_OK, L""},
      {"no type", std::nullopt, std::nullopt, L"bo@example.org", S_OK, L""},
      {"GetProps fails", L"a@b", L"SMTP", L"a@b", MAPI_E_NO_SUPPORT, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMapiObject* mapi = FakeMapiObject::New();
    if (c.smtp)
      mapi->properties.Set(kSmtp, *c.smtp);
    if (c.type)
      mapi->properties.Set(kAddressType, *c.type);
    if (c.email)
      mapi->properties.Set(kEmail, *c.email);
    // S_OK lets GetProps succeed; only the last case injects MAPI_E_NO_SUPPORT.
    mapi->get_props_failure = c.failure;
    ModelObject* object = WithMapiObject(mapi, {P::Outlook::AddressEntry::kIid});
    EXPECT_EQ(OutlookAddressEntry(object).GetSmtpAddress(), c.expected);
    object->Release();
    mapi->Release();
  }
}

// With a sender type of SMTP in either case, the plain address under 0x0C1F is expected. Otherwise
// two named properties are tried, the one in first_set before the one in second_set, and a name
// the fake cannot map is skipped. So "second unresolved" still gives the first address, while
// "names unresolved" gives empty even though values are stored.
TEST(OfficeItemsTest, SmtpAddressOfASender) {
  const std::wstring first_set = L"{00020328-0000-0000-C000-000000000046}";
  const std::wstring second_set = L"{00062008-0000-0000-C000-000000000046}";
  struct Case {
    const char* name;
    std::wstring type;
    bool first_named, second_named;  // resolvable
    std::optional<std::wstring> first, second;
    std::wstring expected;
  };
  const std::vector<Case> cases = {
      {"SMTP", L"SMTP", false, false, std::nullopt, std::nullopt, L"bo@example.org"},
      {"smtp", L"smtp", false, false, std::nullopt, std::nullopt, L"bo@example.org"},
      {"Exchange, first named", L"EX", true, true, L"first@example.org", L"second@example.org",
       L"first@example.org"},
      {"Exchange, only the second", L"EX", true, true, std::nullopt, L"second@example.org",
       L"second@example.org"},
      {"Exchange, neither has a value", L"EX", true, true, std::nullopt, std::nullopt, L""},
      {"Exchange, second unresolved", L"EX", true, false, L"first@example.org", std::nullopt,
       L"first@example.org"},
      {"Exchange, names unresolved", L"EX", false, false, L"x", L"y", L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMapiObject* mapi = FakeMapiObject::New();
    mapi->properties.Set(0x0C1E, c.type);
    mapi->properties.Set(0x0C1F, std::wstring(L"bo@example.org"));
    // The mapping to 0x8001 or 0x8002 is what lets the wrapper find the values stored below;
    // without it those values sit under IDs it never learns.
    if (c.first_named)
      mapi->names[{first_set, 0x5D01}] = 0x8001;
    if (c.second_named)
      mapi->names[{second_set, 0x8580}] = 0x8002;
    if (c.first)
      mapi->properties.Set(0x8001, *c.first);
    if (c.second)
      mapi->properties.Set(0x8002, *c.second);
    ModelObject* object = WithMapiObject(mapi, {P::Outlook::_MailItem::kIid});
    EXPECT_EQ(OutlookItem(object).GetSenderSmtpAddress(), c.expected);
    object->Release();
    mapi->Release();
  }
}

// There is no type property and the interface list is empty, so an address alone must not be
// returned.
TEST(OfficeItemsTest, WithoutASenderTypeThereIsNoSenderAddress) {
  FakeMapiObject* mapi = FakeMapiObject::New();
  mapi->properties.Set(0x0C1F, std::wstring(L"bo@example.org"));
  ModelObject* object = WithMapiObject(mapi, {});
  EXPECT_EQ(OutlookItem(object).GetSenderSmtpAddress(), L"");
  object->Release();
  mapi->Release();
}

// One fake serves both wrappers because the object lists both interfaces. The bytes are compared
// exactly as stored. The bare object, with no MAPIOBJECT, is expected to give empty results rather
// than fail.
TEST(OfficeItemsTest, EntryIdBytesAndContentId) {
  FakeMapiObject* mapi = FakeMapiObject::New();
  mapi->properties.Set(0x0FFF, std::vector<BYTE>{0, 0, 0, 0, 0xC8, 0x40});
  mapi->properties.Set(0x3712, std::wstring(L"image001.jpg@01D0"));
  ModelObject* entry =
      WithMapiObject(mapi, {P::Outlook::AddressEntry::kIid, P::Outlook::Attachment::kIid});
  EXPECT_EQ(OutlookAddressEntry(entry).GetEntryIdBytes(),
            (std::vector<std::uint8_t>{0, 0, 0, 0, 0xC8, 0x40}));
  EXPECT_EQ(OutlookAttachment(entry).GetContentId(), L"image001.jpg@01D0");
  ModelObject* bare =
      ModelObject::New({P::Outlook::AddressEntry::kIid, P::Outlook::Attachment::kIid});
  EXPECT_TRUE(OutlookAddressEntry(bare).GetEntryIdBytes().empty());
  EXPECT_EQ(OutlookAttachment(bare).GetContentId(), L"");
  bare->Release();
  entry->Release();
  mapi->Release();
}

// The object exposes only the Explorer interface yet has FileName and Size set. The attachment
// wrapper is expected to be false and return defaults without reading them, and the count of one
// shows it kept no reference.
TEST(OfficeItemsTest, AWrapperOfAnObjectWithoutItsInterfaceIsNull) {
  ModelObject* object = ModelObject::New({P::Outlook::_Explorer::kIid});
  object->SetProperty(u"FileName", Variant(L"a.jpg"));
  object->SetProperty(u"Size", Variant(std::int32_t{10}));
  const OutlookAttachment attachment(object);
  EXPECT_FALSE(attachment);
  EXPECT_EQ(attachment.FileName(), L"");
  EXPECT_EQ(attachment.Size(), 0);
  EXPECT_FALSE(attachment.Parent());
  EXPECT_EQ(attachment.GetContentId(), L"");
  EXPECT_EQ(object->References(), 1u);
  object->Release();
}

// New starts each count at 1 and each live wrapper adds one. A copy shares the object (3).
// Assignment gives up object (back to 2) and holds other (2 once the temporary is gone). Leaving
// the scope drops both back to 1.
TEST(OfficeItemsTest, CopiesShareTheObjectAndReleaseIt) {
  ModelObject* object = ModelObject::New({P::Outlook::Attachment::kIid});
  ModelObject* other = ModelObject::New({P::Outlook::Attachment::kIid});
  {
    OutlookAttachment first(object);
    EXPECT_EQ(object->References(), 2u);
    OutlookAttachment second = first;
    EXPECT_EQ(object->References(), 3u);
    second = OutlookAttachment(other);
    EXPECT_EQ(object->References(), 2u);
    EXPECT_EQ(other->References(), 2u);
  }
  EXPECT_EQ(object->References(), 1u);
  EXPECT_EQ(other->References(), 1u);
  object->Release();
  other->Release();
}

// item has no interface list, so these members are reached by name. The Attachments method returns
// the collection, and Recipients, which is never defined, is expected to give a null wrapper.
TEST(OfficeItemsTest, LateBoundMembersOfAnItem) {
  ModelObject* attachments = ModelObject::New({P::Outlook::Attachments::kIid});
  attachments->SetProperty(u"Count", Variant(std::int32_t{3}));
  ModelObject* item = ModelObject::New();
  item->SetMethod(u"Attachments", [&](WORD, const DispatchArguments&, VARIANT* result) {
    // VariantCopy adds a reference to attachments for the result, which the caller owns and must
    // clear.
    return VariantCopy(result, &static_cast<const VARIANT&>(Variant(attachments)));
  });
  item->SetProperty(u"SenderName", Variant(L"Zoë 張"));
  EXPECT_EQ(OutlookItem(item).Attachments().Count(), 3);
  EXPECT_EQ(OutlookItem(item).SenderName(), L"Zoë 張");
  EXPECT_FALSE(OutlookItem(item).Recipients());  // no such member

  // A null BSTR is empty text; a number is no sender name.
  Variant null_text;
  null_text.vt = VT_BSTR;
  null_text.bstrVal = nullptr;
  item->SetProperty(u"SenderName", null_text);
  EXPECT_EQ(OutlookItem(item).SenderName(), L"");
  item->SetProperty(u"SenderName", Variant(std::int32_t{4}));
  EXPECT_EQ(OutlookItem(item).SenderName(), L"");
  item->Release();
  // A count of one after item is released shows every reference handed out through Attachments was
  // given back.
  EXPECT_EQ(attachments->References(), 1u);
  attachments->Release();
}

// Text where Size expects a number is expected to throw WindowsError, unlike the missing-interface
// case, which quietly gives zero.
TEST(OfficeItemsTest, AResultOfTheWrongTypeRaises) {
  ModelObject* object = ModelObject::New({P::Outlook::Attachment::kIid});
  object->SetProperty(u"Size", Variant(L"large"));
  EXPECT_THROW(OutlookAttachment(object).Size(), WindowsError);
  object->Release();
}

// The kind tests look only at the interfaces an object exposes and accept nullptr. The count of
// one shows they keep no reference.
TEST(OfficeItemsTest, KindTests) {
  ModelObject* mail = ModelObject::New({P::Outlook::_MailItem::kIid});
  ModelObject* button = ModelObject::New({P::Office::_CommandBarButton::kIid});
  EXPECT_TRUE(IsMailItem(mail));
  EXPECT_FALSE(IsMeetingItem(mail));
  EXPECT_FALSE(IsCommandBarButton(mail));
  EXPECT_TRUE(IsCommandBarButton(button));
  EXPECT_FALSE(IsCommandBarPopup(button));
  EXPECT_FALSE(IsSelection(nullptr));
  EXPECT_EQ(mail->References(), 1u);
  mail->Release();
  button->Release();
}

}  // namespace
}  // namespace Quillbeacon::Outlook
