#pragma once
// The ribbon's texts: the two custom-UI documents (one per Outlook version) and the control
// ids that they, the controller and the actions share.

#include <string>
#include <string_view>

namespace Quillbeacon::Outlook {

inline constexpr std::wstring_view kTabMail = L"Quillbeacon_Tab_Mail";
inline constexpr std::wstring_view kTabNewMailMessage = L"Quillbeacon_Tab_NewMailMessage";
inline constexpr std::wstring_view kTabReadMessage = L"Quillbeacon_Tab_ReadMessage";
inline constexpr std::wstring_view kTabAttachments = L"Quillbeacon_Tab_Attachments";
inline constexpr std::wstring_view kContextMenuMailItem = L"Quillbeacon_ContextMenu_MailItem";
inline constexpr std::wstring_view kContextMenuAttachments = L"Quillbeacon_ContextMenu_Attachments";
inline constexpr std::wstring_view kContextMenuInlinePicture =
    L"Quillbeacon_ContextMenu_InlinePicture";
// (The misspelling is the id the ribbon document and the host know.)
inline constexpr std::wstring_view kContextMenuReadOnlyMailPictureTable =
    L"Quillbeacon_ContextMenu_ReadOnlyMailPicutreTable";
inline constexpr std::wstring_view kMailCreateGroup = L"Quillbeacon_Mail_CreateGroup";
inline constexpr std::wstring_view kMailShare = L"Quillbeacon_Mail_Share";

inline constexpr std::string_view kNamespace2007 =
    "http://schemas.microsoft.com/office/2006/01/customui";
inline constexpr std::string_view kNamespace2010 =
    "http://schemas.microsoft.com/office/2009/07/customui";

// The custom-UI documents of the library's resources: 400 for Outlook 14, 401 for Outlook 12
// (UTF-8); empty for another id or when the resources are missing.
std::string RibbonXml(int resource_id);

}  // namespace Quillbeacon::Outlook
