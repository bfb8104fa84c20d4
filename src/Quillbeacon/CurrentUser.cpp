#include "Quillbeacon/CurrentUser.h"

#include <memory>

#include "Quillbeacon/Application.h"
#include "Quillbeacon/UserData/UserSession.h"

namespace Quillbeacon {

namespace {

std::shared_ptr<UserSession> CurrentSession() {
  return Application::GetSnapshot().session;
}

}  // namespace

std::wstring MakeBrowserSessionUrl(const std::wstring& target) {
  const std::shared_ptr<UserSession> session = CurrentSession();
  return session == nullptr ? target : session->MakeBrowserSessionUrl(target);
}

bool OpenBrowserSession(const std::wstring& target) {
  const std::shared_ptr<UserSession> session = CurrentSession();
  return session != nullptr && session->OpenBrowserSession(target);
}

std::wstring MakeUserHeader() {
  const std::shared_ptr<UserSession> session = CurrentSession();
  return session == nullptr ? std::wstring() : session->MakeUserHeader();
}

}  // namespace Quillbeacon
