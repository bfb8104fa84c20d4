#include "LibService/ServiceApi.h"

#include <iterator>
#include <sstream>
#include <string>

#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "LibService/ServiceInterface.h"
#include "LibService/ServiceRequest.h"

namespace Quillbeacon {
namespace {

void CheckStatus(int status, std::istream& answer) {
  if (status != ServiceInterface::kSuccessStatus)
    RaiseServiceError(status, answer);
}

json::Object GetJson(const Internet::Url& url, std::wstring params,
                     const HttpSessionFactory& sessions) {
  ServiceRequest request;
  request.method = L"GET";
  request.target = url;
  request.params = std::move(params);
  request.sessions = sessions;
  std::stringstream answer;
  CheckStatus(request(answer, ServiceInterface::kJsonAccept), answer);
  return json::Parse(answer.str());
}

int PostJson(const Internet::Url& url, const json::Object& object, bool log_content,
             std::ostream& answer, const HttpSessionFactory& sessions) {
  const std::string text = ToUtf8(json::ToString(object));
  std::istringstream body(text);
  ServiceRequest request;
  request.method = L"POST";
  request.target = url;
  request.body = &body;
  request.size = text.size();
  request.content_type = L"application/json";
  request.log_content = log_content;
  request.sessions = sessions;
  return request(answer, ServiceInterface::kJsonAccept);
}

}  // namespace

void RaiseServiceError(int status, std::istream& answer) {
  const std::string bytes{std::istreambuf_iterator<char>(answer), std::istreambuf_iterator<char>()};
  // Classified on the bytes, so that an answer in another encoding keeps its status.
  std::wstring text;
  if (bytes.empty())
    text = L"nothing returned from server";
  else if (bytes.front() == '<')
    text = L"html returned from server";
  else
    text = FromUtf8Lenient(bytes);
  QB_LOG(1) << L"HTTP " << status << L" response: " << text;
  throw ServiceError(status, text);
}

json::Object GetServiceJson(const Internet::Url& url, const HttpSessionFactory& sessions) {
  return GetJson(url, std::wstring(), sessions);
}

json::Object GetServiceJsonWithParams(const Internet::Url& url, const json::Object& params,
                                      const HttpSessionFactory& sessions) {
  return GetJson(url, json::ToString(params), sessions);
}

void PostServiceJson(const Internet::Url& url, const json::Object& object,
                     const HttpSessionFactory& sessions) {
  std::stringstream answer;
  CheckStatus(PostJson(url, object, true, answer, sessions), answer);
}

int PostSecretJson(const Internet::Url& url, const json::Object& object, std::ostream& answer,
                   const HttpSessionFactory& sessions) {
  return PostJson(url, object, false, answer, sessions);
}

void PostServiceData(const Internet::Url& url, const json::Object& params, std::istream& body,
                     std::uint64_t size, const std::wstring& content_type,
                     const HttpSessionFactory& sessions) {
  ServiceRequest request;
  request.method = L"POST";
  request.target = url;
  request.params = json::ToString(params);
  request.body = &body;
  request.size = size;
  request.content_type = content_type;
  request.sessions = sessions;
  std::stringstream answer;
  CheckStatus(request(answer, ServiceInterface::kJsonAccept), answer);
}

}  // namespace Quillbeacon
