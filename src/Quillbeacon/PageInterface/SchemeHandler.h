#pragma once
// The in-process "http://client" server: the runtime's factory and per-request handler, and the
// application's member that owns the three filters and hands them to every new request.

#include <functional>
#include <memory>
#include <mutex>

#include "LibCommon/JSON.h"
#include "Platform/Browser/Browser.h"
#include "Quillbeacon/Environment/Environment.h"
#include "Quillbeacon/PageInterface/PageHost.h"
#include "Quillbeacon/PageInterface/SchemeFilter.h"

namespace Quillbeacon {

class SchemeHandler {
 public:
  using Filter = SchemeFilter;
  using Request = SchemeRequest;
  using Response = SchemeResponse;

  class TaskHandler;

  // The filters, made in their order for the environment's service and the program `host`
  // stands for; the service filter is the anonymous one.
  SchemeHandler(const Environment& environment, std::shared_ptr<PageHost> host);

  // A new anonymous service filter (sign-out).
  void ResetServiceFilter();
  // A new service filter carrying the user's "email" and "token"; a missing member raises
  // and leaves the previous one.
  void Authorize(const json::Object& user);

  // Read on the runtime's thread while the UI thread replaces the service filter.
  std::shared_ptr<Filter> client_filter() const;
  std::shared_ptr<Filter> resource_filter() const;
  std::shared_ptr<Filter> service_filter() const;

 private:
  void SetServiceFilter(std::shared_ptr<Filter> filter);

  const std::wstring service_url_;
  const HttpSessionFactory http_sessions_;
  const std::shared_ptr<PageHost> host_;

  mutable std::mutex lock_;  // over the three references, never over a filter's work
  std::shared_ptr<Filter> client_filter_;
  std::shared_ptr<Filter> resource_filter_;
  std::shared_ptr<Filter> service_filter_;
};

// One request: the filters it was made with stay alive until it is gone.
class SchemeHandler::TaskHandler : public Platform::BrowserSchemeHandler {
 public:
  TaskHandler(std::shared_ptr<Filter> service_filter, std::shared_ptr<Filter> client_filter,
              std::shared_ptr<Filter> resource_filter);

  // Always true; the redirect is never set. The program's paths (IsProgramPath) answer 403
  // to a request that the program's own pages did not start.
  bool ProcessRequest(const Platform::BrowserRequest& request, std::wstring& redirect_url,
                      Platform::BrowserResponse& response, std::int64_t& response_length) override;
  void Cancel() override {}
  // Never hands out more than the answer holds, whatever the runtime asks for.
  bool ReadResponse(void* buffer, int bytes_to_read, int& bytes_read) override;

 private:
  std::shared_ptr<Filter> service_filter_;
  std::shared_ptr<Filter> client_filter_;
  std::shared_ptr<Filter> resource_filter_;
  std::unique_ptr<Response> response_;
  std::uint64_t remaining_ = 0;
};

// The runtime's factory: each request gets the filters of the scheme handler at that moment.
class SchemeHandlerFactory : public Platform::BrowserSchemeHandlerFactory {
 public:
  // Where the current scheme handler is found (the application's, or null while none exists);
  // asked on the runtime's thread.
  explicit SchemeHandlerFactory(std::function<std::shared_ptr<SchemeHandler>()> current);
  std::shared_ptr<Platform::BrowserSchemeHandler> Create(const std::wstring& scheme,
                                                         const std::wstring& host) override;

 private:
  std::function<std::shared_ptr<SchemeHandler>()> current_;
};

// Registers the factory for "http" and host "client" with the current runtime; each request
// gets the filters of the host's scheme handler at that moment.
void RegisterClientScheme(std::shared_ptr<PageHost> host);

}  // namespace Quillbeacon
