#pragma once
// Owning wrappers over the host's Outlook, Office and Word objects, one class per interface,
// with the members the add-in uses, and the MAPI properties read through an object's MAPI
// object.
//
// Conventions: a wrapper is built from any object and asks it for its interface; an object
// without it gives a null wrapper, whose getters answer null, 0 or empty text. Copies share
// the pointer (AddRef). A failed call is never an error (null, 0, empty); only a result that
// cannot be converted to the expected type, or an allocation that fails, raises WindowsError
// with the HRESULT. Flags go as VT_BOOL (true is -1), collection items by 1-based VT_I4 index,
// optional arguments left out as VT_ERROR with DISP_E_PARAMNOTFOUND. Outlook's main thread only.

#include <cstdint>
#include <string>
#include <vector>

#include "LibWin32/Com.h"
#include "Platform/Mapi/Mapi.h"
#include "Platform/Office/Office.h"

namespace Quillbeacon::Outlook {

namespace P = Platform;

// What every wrapper shares: the object (as IDispatch) and calls on it by name.
class DispatchObject {
 public:
  P::IDispatch* dispatch() const { return object_.get(); }
  explicit operator bool() const { return static_cast<bool>(object_); }

 protected:
  DispatchObject() = default;
  DispatchObject(P::IUnknown* object, const P::IID& iid);

  // A property's value (VT_EMPTY when the call fails).
  P::Variant Get(std::u16string_view name, std::initializer_list<P::VARIANT> arguments = {}) const;
  P::Variant Call(std::u16string_view name, std::initializer_list<P::VARIANT> arguments = {}) const;
  void Put(std::u16string_view name, const P::VARIANT& value) const;
  std::wstring Text(std::u16string_view name) const;
  std::int32_t Number(std::u16string_view name) const;

 private:
  InterfacePtr<P::IDispatch> object_;
};

// A wrapper over interface I.
template <typename I>
class OfficeItem : public DispatchObject {
 public:
  OfficeItem() = default;
  explicit OfficeItem(P::IUnknown* object) : DispatchObject(object, I::kIid) {}
  // The object a call answered (VT_DISPATCH or VT_UNKNOWN), asked for I.
  explicit OfficeItem(const P::VARIANT& value)
      : OfficeItem(value.vt == P::VT_DISPATCH  ? value.pdispVal
                   : value.vt == P::VT_UNKNOWN ? value.punkVal
                                               : nullptr) {}
  I* get() const { return static_cast<I*>(dispatch()); }
};

// Whether the object answers interface I (a QueryInterface whose answer is released).
template <typename I>
bool Is(P::IUnknown* object) {
  void* found = nullptr;
  if (object == nullptr || P::FAILED(object->QueryInterface(I::kIid, &found)) || found == nullptr)
    return false;
  static_cast<P::IUnknown*>(found)->Release();
  return true;
}
bool IsCommandBarButton(P::IUnknown* object);
bool IsCommandBarPopup(P::IUnknown* object);
bool IsAttachment(P::IUnknown* object);
bool IsExplorer(P::IUnknown* object);
bool IsInspector(P::IUnknown* object);
bool IsAttachmentSelection(P::IUnknown* object);
bool IsSelection(P::IUnknown* object);
bool IsMailItem(P::IUnknown* object);
bool IsMeetingItem(P::IUnknown* object);

// An object's MAPI object (its "MAPIOBJECT" member, asked for IMAPIProp), fetched on first
// use and kept.
class MapiObjectHolder {
 protected:
  P::IMAPIProp* MapiObject(const DispatchObject& owner) const;

 private:
  mutable bool fetched_ = false;
  mutable InterfacePtr<P::IMAPIProp> mapi_;
};

// Word.
class WordField : public OfficeItem<P::Word::Field> {
 public:
  using OfficeItem::OfficeItem;
  std::int32_t Index() const { return Number(u"Index"); }
};
class WordLinkFormat : public OfficeItem<P::Word::LinkFormat> {
 public:
  using OfficeItem::OfficeItem;
  std::wstring SourceName() const { return Text(u"SourceName"); }
};
class WordInlineShape : public OfficeItem<P::Word::InlineShape> {
 public:
  using OfficeItem::OfficeItem;
  std::int32_t Type() const { return Number(u"Type"); }
  WordLinkFormat LinkFormat() const { return WordLinkFormat(Get(u"LinkFormat")); }
  WordField Field() const { return WordField(Get(u"Field")); }
};
class WordInlineShapes : public OfficeItem<P::Word::InlineShapes> {
 public:
  using OfficeItem::OfficeItem;
  std::int32_t Count() const { return Number(u"Count"); }
  WordInlineShape Item(std::int32_t index) const {
    return WordInlineShape(Call(u"Item", {P::Variant(index)}));
  }
};
class WordSelection : public OfficeItem<P::Word::Selection> {
 public:
  using OfficeItem::OfficeItem;
  WordInlineShapes InlineShapes() const { return WordInlineShapes(Get(u"InlineShapes")); }
};
class WordApplication : public OfficeItem<P::Word::_Application> {
 public:
  using OfficeItem::OfficeItem;
  WordSelection Selection() const { return WordSelection(Get(u"Selection")); }
};
class WordDocument : public OfficeItem<P::Word::_Document> {
 public:
  using OfficeItem::OfficeItem;
  WordApplication Application() const { return WordApplication(Get(u"Application")); }
};

// Office command bars and ribbon.
class OfficeCommandBarControl : public OfficeItem<P::Office::CommandBarControl> {
 public:
  using OfficeItem::OfficeItem;
};
class OfficeCommandBarButton : public OfficeItem<P::Office::_CommandBarButton> {
 public:
  using OfficeItem::OfficeItem;
  void SetCaption(std::wstring_view text) const { Put(u"Caption", P::Variant(text)); }
  void SetTooltipText(std::wstring_view text) const { Put(u"TooltipText", P::Variant(text)); }
  std::wstring Tag() const { return Text(u"Tag"); }
  void SetTag(std::wstring_view text) const { Put(u"Tag", P::Variant(text)); }
  void SetStyle(std::int32_t style) const { Put(u"Style", P::Variant(style)); }
  void SetPicture(P::IDispatch* picture) const { Put(u"Picture", P::Variant(picture)); }
  void SetMask(P::IDispatch* mask) const { Put(u"Mask", P::Variant(mask)); }
  void SetEnabled(bool enabled) const { Put(u"Enabled", P::Variant(enabled)); }
  void SetVisible(bool visible) const { Put(u"Visible", P::Variant(visible)); }
  void SetBeginGroup(bool begin) const { Put(u"BeginGroup", P::Variant(begin)); }
};
class OfficeCommandBar;
class OfficeCommandBarPopup : public OfficeItem<P::Office::CommandBarPopup> {
 public:
  using OfficeItem::OfficeItem;
  void SetCaption(std::wstring_view text) const { Put(u"Caption", P::Variant(text)); }
  void SetEnabled(bool enabled) const { Put(u"Enabled", P::Variant(enabled)); }
  void SetVisible(bool visible) const { Put(u"Visible", P::Variant(visible)); }
  OfficeCommandBar CommandBar() const;
};
class OfficeCommandBarControls : public OfficeItem<P::Office::CommandBarControls> {
 public:
  using OfficeItem::OfficeItem;
  // Type, Id, Parameter and Before left out unless given; Temporary as asked.
  OfficeCommandBarControl Add(std::int32_t type, bool temporary) const;
};
class OfficeCommandBar : public OfficeItem<P::Office::CommandBar> {
 public:
  using OfficeItem::OfficeItem;
  OfficeCommandBarControls Controls() const { return OfficeCommandBarControls(Get(u"Controls")); }
  void SetVisible(bool visible) const { Put(u"Visible", P::Variant(visible)); }
  // Removes the bar, with its controls, from its host.
  void Delete() const { Call(u"Delete"); }
};
inline OfficeCommandBar OfficeCommandBarPopup::CommandBar() const {
  return OfficeCommandBar(Get(u"CommandBar"));
}
class OfficeCommandBars : public OfficeItem<P::Office::_CommandBars> {
 public:
  using OfficeItem::OfficeItem;
  OfficeCommandBar Add(std::wstring_view name, std::int32_t position, bool menu_bar,
                       bool temporary) const {
    return OfficeCommandBar(Call(u"Add", {P::Variant(name), P::Variant(position),
                                          P::Variant(menu_bar), P::Variant(temporary)}));
  }
};
class RibbonUI : public OfficeItem<P::Office::IRibbonUI> {
 public:
  using OfficeItem::OfficeItem;
  void Invalidate() const { Call(u"Invalidate"); }
};
// What a ribbon control's context is: an explorer, an inspector, a selection or an attachment
// selection; the kind tests tell which.
class RibbonContext : public OfficeItem<P::IDispatch> {
 public:
  using OfficeItem::OfficeItem;
};
class RibbonControl : public OfficeItem<P::Office::IRibbonControl> {
 public:
  using OfficeItem::OfficeItem;
  std::wstring Id() const { return Text(u"Id"); }
  RibbonContext Context() const { return RibbonContext(Get(u"Context")); }
};

// Outlook.
class OutlookAddressEntries;
class OutlookAddressEntry : public OfficeItem<P::Outlook::AddressEntry>, MapiObjectHolder {
 public:
  using OfficeItem::OfficeItem;
  std::wstring Name() const { return Text(u"Name"); }
  std::wstring ID() const { return Text(u"ID"); }
  std::int32_t DisplayType() const { return Number(u"DisplayType"); }
  OutlookAddressEntries Members() const;
  // The SMTP address: PR_SMTP_ADDRESS, else the e-mail address when the address type is
  // "smtp" in any case; else empty.
  std::wstring GetSmtpAddress() const;
  // PR_ENTRYID's bytes; empty when missing.
  std::vector<std::uint8_t> GetEntryIdBytes() const;
};
class OutlookAddressEntries : public OfficeItem<P::Outlook::AddressEntries> {
 public:
  using OfficeItem::OfficeItem;
  std::int32_t Count() const { return Number(u"Count"); }
  OutlookAddressEntry Item(std::int32_t index) const {
    return OutlookAddressEntry(Call(u"Item", {P::Variant(index)}));
  }
};
inline OutlookAddressEntries OutlookAddressEntry::Members() const {
  return OutlookAddressEntries(Get(u"Members"));
}
class OutlookRecipient : public OfficeItem<P::Outlook::Recipient> {
 public:
  using OfficeItem::OfficeItem;
  std::wstring Name() const { return Text(u"Name"); }
  std::int32_t Type() const { return Number(u"Type"); }
  std::int32_t DisplayType() const { return Number(u"DisplayType"); }
  OutlookAddressEntry AddressEntry() const { return OutlookAddressEntry(Get(u"AddressEntry")); }
};
class OutlookRecipients : public OfficeItem<P::Outlook::Recipients> {
 public:
  using OfficeItem::OfficeItem;
  std::int32_t Count() const { return Number(u"Count"); }
  OutlookRecipient Item(std::int32_t index) const {
    return OutlookRecipient(Call(u"Item", {P::Variant(index)}));
  }
};
class OutlookItem;
class OutlookAttachment : public OfficeItem<P::Outlook::Attachment>, MapiObjectHolder {
 public:
  using OfficeItem::OfficeItem;
  std::wstring FileName() const { return Text(u"FileName"); }
  std::int32_t Size() const { return Number(u"Size"); }
  // The host's HRESULT.
  P::HRESULT SaveAsFile(std::wstring_view path) const;
  OutlookItem Parent() const;
  // PR_ATTACH_CONTENT_ID; empty when missing.
  std::wstring GetContentId() const;
};
class OutlookAttachments : public OfficeItem<P::Outlook::Attachments> {
 public:
  using OfficeItem::OfficeItem;
  std::int32_t Count() const { return Number(u"Count"); }
  OutlookAttachment Item(std::int32_t index) const {
    return OutlookAttachment(Call(u"Item", {P::Variant(index)}));
  }
};
// Any item, late-bound.
class OutlookItem : public OfficeItem<P::IDispatch>, MapiObjectHolder {
 public:
  using OfficeItem::OfficeItem;
  OutlookAttachments Attachments() const { return OutlookAttachments(Call(u"Attachments")); }
  OutlookRecipients Recipients() const { return OutlookRecipients(Call(u"Recipients")); }
  // Empty unless the answer is text.
  std::wstring SenderName() const;
  // The sender's SMTP address (see the source for the fall-backs); empty when none.
  std::wstring GetSenderSmtpAddress() const;
};
inline OutlookItem OutlookAttachment::Parent() const {
  return OutlookItem(Get(u"Parent"));
}
class OutlookInspector : public OfficeItem<P::Outlook::_Inspector> {
 public:
  using OfficeItem::OfficeItem;
  OutlookItem CurrentItem() const { return OutlookItem(Get(u"CurrentItem")); }
  WordDocument WordEditor() const { return WordDocument(Get(u"WordEditor")); }
};
class OutlookInspectors : public OfficeItem<P::Outlook::_Inspectors> {
 public:
  using OfficeItem::OfficeItem;
};
class OutlookMailItem : public OfficeItem<P::Outlook::_MailItem> {
 public:
  using OfficeItem::OfficeItem;
  OutlookInspector GetInspector() const { return OutlookInspector(Get(u"GetInspector")); }
};
class OutlookMeetingItem : public OfficeItem<P::Outlook::_MeetingItem> {
 public:
  using OfficeItem::OfficeItem;
  OutlookInspector GetInspector() const { return OutlookInspector(Get(u"GetInspector")); }
};
class OutlookSelection : public OfficeItem<P::Outlook::Selection> {
 public:
  using OfficeItem::OfficeItem;
  std::int32_t Count() const { return Number(u"Count"); }
  OutlookItem Item(std::int32_t index) const {
    return OutlookItem(Call(u"Item", {P::Variant(index)}));
  }
};
class OutlookAttachmentSelection : public OfficeItem<P::Outlook::_AttachmentSelection> {
 public:
  using OfficeItem::OfficeItem;
  std::int32_t Count() const { return Number(u"Count"); }
  OutlookAttachment Item(std::int32_t index) const {
    return OutlookAttachment(Call(u"Item", {P::Variant(index)}));
  }
  OutlookItem Parent() const { return OutlookItem(Get(u"Parent")); }
};
class OutlookExplorer : public OfficeItem<P::Outlook::_Explorer> {
 public:
  using OfficeItem::OfficeItem;
  OutlookSelection Selection() const { return OutlookSelection(Get(u"Selection")); }
  OfficeCommandBars CommandBars() const { return OfficeCommandBars(Get(u"CommandBars")); }
};
class OutlookApplication : public OfficeItem<P::Outlook::_Application> {
 public:
  using OfficeItem::OfficeItem;
  std::wstring Version() const { return Text(u"Version"); }
  OutlookExplorer ActiveExplorer() const { return OutlookExplorer(Call(u"ActiveExplorer")); }
  OutlookInspectors Inspectors() const { return OutlookInspectors(Get(u"Inspectors")); }
};

// The tag of a named property (property set, numeric id) with type PT_UNICODE, or one of type
// PT_ERROR when the object cannot resolve it.
P::ULONG GetIDsFromNames(P::IMAPIProp* object, const P::GUID& property_set, P::LONG id);

}  // namespace Quillbeacon::Outlook
