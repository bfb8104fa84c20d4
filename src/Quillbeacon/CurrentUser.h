#pragma once
// What pages and windows ask of the signed-in user's session, reached through the running
// application. Each holds the session for the duration of the call.

#include <string>

namespace Quillbeacon {

// The target wrapped to open signed in (UserSession::MakeBrowserSessionUrl); unchanged when
// nobody is signed in.
std::wstring MakeBrowserSessionUrl(const std::wstring& target);
// Opens the target in the user's browser, signed in; false when nobody is signed in or the
// target is not a web page.
bool OpenBrowserSession(const std::wstring& target);
// The "X-Quillbeacon-User" text of the signed-in user; empty when nobody is signed in.
std::wstring MakeUserHeader();

}  // namespace Quillbeacon
