#pragma once
// The subset of the Outlook, Office (command bars, ribbon, add-in connection) and Word object
// models that the add-in uses, as interfaces on Com. The object-model interfaces are dual, as
// on Windows, and are reached here through their IDispatch side only (members by name); each
// carries its own interface id, which a kind test asks for. Their ids are this model's own,
// except the event interfaces', which are Outlook's and Office's. The interfaces the add-in
// implements itself (the connection and the ribbon extension) have their methods.
//
// The objects behind them are the host's: in tests, the model host in tests/Helpers.

#include "Platform/Com/Automation.h"

namespace Quillbeacon::Platform {

// Objects reached by name only.
#define QUILLBEACON_DISPATCH_INTERFACE(Name, Iid) \
  struct Name : IDispatch {                       \
    static constexpr IID kIid = MakeGuid(Iid);    \
                                                  \
   protected:                                     \
    ~Name() = default;                            \
  }

namespace Outlook {
QUILLBEACON_DISPATCH_INTERFACE(_Application, "6C0B1E00-4F7A-4B9E-9B7E-0D4A1C2E3F01");
QUILLBEACON_DISPATCH_INTERFACE(_Explorer, "6C0B1E00-4F7A-4B9E-9B7E-0D4A1C2E3F02");
QUILLBEACON_DISPATCH_INTERFACE(_Inspector, "6C0B1E00-4F7A-4B9E-9B7E-0D4A1C2E3F03");
QUILLBEACON_DISPATCH_INTERFACE(_Inspectors, "6C0B1E00-4F7A-4B9E-9B7E-0D4A1C2E3F04");
QUILLBEACON_DISPATCH_INTERFACE(Selection, "6C0B1E00-4F7A-4B9E-9B7E-0D4A1C2E3F05");
QUILLBEACON_DISPATCH_INTERFACE(_AttachmentSelection, "6C0B1E00-4F7A-4B9E-9B7E-0D4A1C2E3F06");
QUILLBEACON_DISPATCH_INTERFACE(Attachments, "6C0B1E00-4F7A-4B9E-9B7E-0D4A1C2E3F07");
QUILLBEACON_DISPATCH_INTERFACE(Attachment, "6C0B1E00-4F7A-4B9E-9B7E-0D4A1C2E3F08");
QUILLBEACON_DISPATCH_INTERFACE(_MailItem, "6C0B1E00-4F7A-4B9E-9B7E-0D4A1C2E3F09");
QUILLBEACON_DISPATCH_INTERFACE(_MeetingItem, "6C0B1E00-4F7A-4B9E-9B7E-0D4A1C2E3F0A");
QUILLBEACON_DISPATCH_INTERFACE(Recipients, "6C0B1E00-4F7A-4B9E-9B7E-0D4A1C2E3F0B");
QUILLBEACON_DISPATCH_INTERFACE(Recipient, "6C0B1E00-4F7A-4B9E-9B7E-0D4A1C2E3F0C");
QUILLBEACON_DISPATCH_INTERFACE(AddressEntries, "6C0B1E00-4F7A-4B9E-9B7E-0D4A1C2E3F0D");
QUILLBEACON_DISPATCH_INTERFACE(AddressEntry, "6C0B1E00-4F7A-4B9E-9B7E-0D4A1C2E3F0E");

// Event interfaces (dispatch ids of the events the add-in listens to).
inline constexpr IID ApplicationEvents_11 = MakeGuid("0006302C-0000-0000-C000-000000000046");
inline constexpr IID ExplorerEvents_10 = MakeGuid("0006300F-0000-0000-C000-000000000046");
inline constexpr IID InspectorsEvents = MakeGuid("00063079-0000-0000-C000-000000000046");
inline constexpr IID ItemEvents_10 = MakeGuid("0006302B-0000-0000-C000-000000000046");
inline constexpr DISPID kAttachmentContextMenuDisplay = 0xFB3E;
inline constexpr DISPID kItemContextMenuDisplay = 0xFB41;
inline constexpr DISPID kContextMenuClose = 0xFBA6;
inline constexpr DISPID kSelectionChange = 0xF007;
inline constexpr DISPID kFolderSwitch = 0xF002;
inline constexpr DISPID kNewInspector = 0xF001;
inline constexpr DISPID kItemClose = 0xF004;
inline constexpr DISPID kItemPropertyChange = 0xF009;
inline constexpr DISPID kItemAttachmentAdd = 0xF00B;
inline constexpr DISPID kItemAttachmentRemove = 0xFBAE;
}  // namespace Outlook

namespace Office {
QUILLBEACON_DISPATCH_INTERFACE(_CommandBars, "6C0B1E00-4F7A-4B9E-9B7E-0D4A1C2E3F21");
QUILLBEACON_DISPATCH_INTERFACE(CommandBar, "6C0B1E00-4F7A-4B9E-9B7E-0D4A1C2E3F22");
QUILLBEACON_DISPATCH_INTERFACE(CommandBarControls, "6C0B1E00-4F7A-4B9E-9B7E-0D4A1C2E3F23");
QUILLBEACON_DISPATCH_INTERFACE(CommandBarControl, "6C0B1E00-4F7A-4B9E-9B7E-0D4A1C2E3F24");
QUILLBEACON_DISPATCH_INTERFACE(_CommandBarButton, "6C0B1E00-4F7A-4B9E-9B7E-0D4A1C2E3F25");
QUILLBEACON_DISPATCH_INTERFACE(CommandBarPopup, "6C0B1E00-4F7A-4B9E-9B7E-0D4A1C2E3F26");
QUILLBEACON_DISPATCH_INTERFACE(IRibbonUI, "000C03A7-0000-0000-C000-000000000046");
QUILLBEACON_DISPATCH_INTERFACE(IRibbonControl, "000C0395-0000-0000-C000-000000000046");
QUILLBEACON_DISPATCH_INTERFACE(IPictureDisp, "7BF80981-BF32-101A-8BBB-00AA00300CAB");

inline constexpr IID _CommandBarButtonEvents = MakeGuid("000C0351-0000-0000-C000-000000000046");
inline constexpr DISPID kButtonClick = 1;

inline constexpr std::int32_t msoControlButton = 1;
inline constexpr std::int32_t msoControlPopup = 10;
inline constexpr std::int32_t msoBarTop = 1;
inline constexpr std::int32_t msoButtonIcon = 1;
inline constexpr std::int32_t msoButtonIconAndCaption = 3;

struct SAFEARRAY;

// The connection of a COM add-in with its host.
struct _IDTExtensibility2 : IDispatch {
  static constexpr IID kIid = MakeGuid("B65AD801-ABAF-11D0-BB8B-00A0C90F2744");
  virtual HRESULT OnConnection(IDispatch* application, std::int32_t mode, IDispatch* add_in,
                               SAFEARRAY** custom) = 0;
  virtual HRESULT OnDisconnection(std::int32_t mode, SAFEARRAY** custom) = 0;
  virtual HRESULT OnAddInsUpdate(SAFEARRAY** custom) = 0;
  virtual HRESULT OnStartupComplete(SAFEARRAY** custom) = 0;
  virtual HRESULT OnBeginShutdown(SAFEARRAY** custom) = 0;

 protected:
  ~_IDTExtensibility2() = default;
};

// The ribbon's question for the add-in's XML for one ribbon id; the add-in answers a BSTR that
// the host frees.
struct IRibbonExtensibility : IDispatch {
  static constexpr IID kIid = MakeGuid("000C0396-0000-0000-C000-000000000046");
  virtual HRESULT GetCustomUI(BSTR ribbon_id, BSTR* xml) = 0;

 protected:
  ~IRibbonExtensibility() = default;
};
}  // namespace Office

namespace Word {
QUILLBEACON_DISPATCH_INTERFACE(_Application, "6C0B1E00-4F7A-4B9E-9B7E-0D4A1C2E3F41");
QUILLBEACON_DISPATCH_INTERFACE(_Document, "6C0B1E00-4F7A-4B9E-9B7E-0D4A1C2E3F42");
QUILLBEACON_DISPATCH_INTERFACE(Selection, "6C0B1E00-4F7A-4B9E-9B7E-0D4A1C2E3F43");
QUILLBEACON_DISPATCH_INTERFACE(InlineShapes, "6C0B1E00-4F7A-4B9E-9B7E-0D4A1C2E3F44");
QUILLBEACON_DISPATCH_INTERFACE(InlineShape, "6C0B1E00-4F7A-4B9E-9B7E-0D4A1C2E3F45");
QUILLBEACON_DISPATCH_INTERFACE(LinkFormat, "6C0B1E00-4F7A-4B9E-9B7E-0D4A1C2E3F46");
QUILLBEACON_DISPATCH_INTERFACE(Field, "6C0B1E00-4F7A-4B9E-9B7E-0D4A1C2E3F47");

inline constexpr std::int32_t wdInlineShapePicture = 3;
inline constexpr std::int32_t wdInlineShapeLinkedPicture = 4;
}  // namespace Word

#undef QUILLBEACON_DISPATCH_INTERFACE

}  // namespace Quillbeacon::Platform
