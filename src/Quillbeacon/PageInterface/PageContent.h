#pragma once
// What the program fixes about the pages and the resource library: names, identifiers and the
// page functions it calls. Everything else about the pages is theirs.

namespace Quillbeacon::PageContent {

// Pages.
inline constexpr const wchar_t* kSendBundlePage = L"/send_bundle.htm";
inline constexpr const wchar_t* kConnectPage = L"/connect.htm";
inline constexpr const wchar_t* kPluginsPage = L"/plugins.htm";
inline constexpr const wchar_t* kStatusPage = L"/status.htm";
inline constexpr const wchar_t* kZendeskPage = L"/zendesk.htm";
inline constexpr const wchar_t* kAboutPage = L"/about.htm";
inline constexpr const wchar_t* kErrorPage = L"/error.htm";
inline constexpr const wchar_t* kErrorSupportPage = L"/error_support.htm";
// The text of the two error pages that the program replaces with the error number.
inline constexpr const wchar_t* kErrorNumberMarker = L"error_number = 0;";

// Script, sound and picture.
inline constexpr const wchar_t* kExtensionScript = L"framework/qb.js";
inline constexpr const wchar_t* kSendSound = L"send.wav";
inline constexpr const wchar_t* kPhotoViewerPicture = L"windowsphotoviewer.png";

// Strings: icon tips, then upload status.
inline constexpr unsigned kFirstIconTipString = 5002;
inline constexpr unsigned kLastIconTipString = 5006;
inline constexpr unsigned kFirstUploadStatusString = 5007;
inline constexpr unsigned kLastUploadStatusString = 5011;
// Icons.
inline constexpr unsigned kFirstIcon = 1000;
inline constexpr unsigned kLastIcon = 1017;
// Menus.
inline constexpr unsigned kIconMenu = 2000;
inline constexpr unsigned kEditMenu = 2001;

// Page functions of the send page.
inline constexpr const wchar_t* kAddToBundle = L"qb_add_to_bundle";
inline constexpr const wchar_t* kCreateGroup = L"qb_create_group";
inline constexpr const wchar_t* kHandleError = L"qb_handle_error";
inline constexpr const wchar_t* kShowWindow = L"qb_show_window";
inline constexpr const wchar_t* kHandleReconnected = L"handleReconnected";
inline constexpr const wchar_t* kBeaconInit = L"beacon.init";
inline constexpr const wchar_t* kBeaconShowHistory = L"beacon.showHistory";
inline constexpr const wchar_t* kBeaconShowSettings = L"beacon.showSettings";
inline constexpr const wchar_t* kBeaconShowTips = L"beacon.showTips";
// Of the connect page.
inline constexpr const wchar_t* kShowLogin = L"showLogin";
inline constexpr const wchar_t* kShowVerify = L"showVerify";
inline constexpr const wchar_t* kNewUserFailed = L"newUserFailed";
inline constexpr const wchar_t* kConnectFailed = L"connectFailed";
// Of the status page.
inline constexpr const wchar_t* kOnUploadProgress = L"share_status.onUploadProgress";
inline constexpr const wchar_t* kOnProgressError = L"share_status.onProgressError";
inline constexpr const wchar_t* kOnUploadFinished = L"share_status.onUploadFinished";
inline constexpr const wchar_t* kLoadBundles = L"share_status.loadBundles";
// Of pages with an edit menu, and of popups.
inline constexpr const wchar_t* kHandleBeforeMenu = L"handleBeforeMenu";
inline constexpr const wchar_t* kAutoSizeWindow = L"qb.AutoSizeWindow";

}  // namespace Quillbeacon::PageContent
