#pragma once
// What the program relies on from the web service, in one place: the request paths, the
// headers every request carries and the answer members that are read. The base URLs come from
// the configuration; only status 200 counts as success.

namespace Quillbeacon::ServiceProtocol {

// Only this status counts as success; every other one is a failed request.
inline constexpr int kSuccessStatus = 200;

// Request paths, appended to a base URL.
inline constexpr const wchar_t* kClientUpdateInfoPath = L"/api/client/update_info";
inline constexpr const wchar_t* kUserPath = L"/api/user";
inline constexpr const wchar_t* kUserVerifyPath = L"/api/user/verify";
inline constexpr const wchar_t* kBundlePath = L"/api/bundle";
inline constexpr const wchar_t* kBundleCancelPath = L"/api/bundle/cancel";
inline constexpr const wchar_t* kBundleClosePath = L"/api/bundle/close";
inline constexpr const wchar_t* kPhotoPath = L"/api/photo";
inline constexpr const wchar_t* kClientLogsCreatePath = L"/api/client_logs/create";
inline constexpr const wchar_t* kUpdatePollPath = L"/update/windows";
inline constexpr const wchar_t* kUpdateListPath = L"/update/updates.txt";
inline constexpr const wchar_t* kClientBrowserSessionPath = L"/client_browser_session";
inline constexpr const wchar_t* kSentFilterPath = L"/?filter=sent";
// The prefix of the pages' requests that are forwarded to the service.
inline constexpr const wchar_t* kServicePagePrefix = L"/service/";

// The user name of the connectivity check's GET of the base URL.
inline constexpr const wchar_t* kCheckConnectionUser = L"check_connection";

// Request headers.
inline constexpr const wchar_t* kAcceptHeader = L"Accept";
inline constexpr const wchar_t* kUserHeader = L"X-Quillbeacon-User";
inline constexpr const wchar_t* kClientHeader = L"X-Quillbeacon-Client";
inline constexpr const wchar_t* kParamsHeader = L"X-Quillbeacon-Params";
inline constexpr const wchar_t* kVersionHeader = L"X-Quillbeacon-Version";
inline constexpr const wchar_t* kVersionValue = L"4";
inline constexpr const wchar_t* kJsonAccept = L"application/json,application/javascript";

// Members of requests and answers.
inline constexpr const wchar_t* kUser = L"user";
inline constexpr const wchar_t* kEmail = L"email";
inline constexpr const wchar_t* kName = L"name";
inline constexpr const wchar_t* kAutoLoginToken = L"auto_login_token";
inline constexpr const wchar_t* kAddressBook = L"address_book";
inline constexpr const wchar_t* kUri = L"uri";
inline constexpr const wchar_t* kUserToken = L"user_token";
inline constexpr const wchar_t* kUserLevel = L"user_level";
inline constexpr const wchar_t* kRegisteredLevel = L"registered";
inline constexpr const wchar_t* kClientId = L"client_id";
inline constexpr const wchar_t* kClientInfo = L"client_info";
inline constexpr const wchar_t* kPhotoGuid = L"photo_guid";
inline constexpr const wchar_t* kPhotoType = L"type";
inline constexpr const wchar_t* kUpdatePollTimeMs = L"update_poll_time_ms";
inline constexpr const wchar_t* kVersion = L"version";

}  // namespace Quillbeacon::ServiceProtocol
