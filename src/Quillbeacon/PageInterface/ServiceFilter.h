#pragma once
// The first filter of the "http://client" scheme: "/service/" + path is forwarded to the web
// service as "/" + path, with the user's credentials and the program's headers, so that pages
// reach the service without ever holding the credentials. While a user is signed in, answers
// fetched ahead of time or cached with a version are taken from the session's service cache,
// and answers carrying a version are stored there. PNG answers reach the page as data URLs.
//
// Runs on the browser runtime's thread and blocks it for the exchange. Immutable: the scheme
// handler replaces the whole filter at sign-in and sign-out.

#include <istream>
#include <ostream>

#include <memory>

#include "LibInternet/Internet.h"
#include "Quillbeacon/PageInterface/PageHost.h"
#include "Quillbeacon/PageInterface/SchemeFilter.h"

namespace Quillbeacon {

class ServiceFilter : public SchemeFilter {
 public:
  // Without an "Accept" header a page is answered as asking for this (also its content type).
  static constexpr const wchar_t* kDefaultAccept = L"application/json,application/javascript";

  // The service's address with the user's e-mail and token as user name and password, or
  // with neither; requests go out on sessions of the factory (empty: plain ones). The session
  // whose cache answers is the host's signed-in one.
  ServiceFilter(Internet::Url service, HttpSessionFactory sessions, std::shared_ptr<PageHost> host);

  bool operator()(SchemeRequest& request, SchemeResponse& response) override;

  const Internet::Url& url() const { return service_; }

 private:
  const Internet::Url service_;
  const HttpSessionFactory sessions_;
  const std::shared_ptr<PageHost> host_;
};

}  // namespace Quillbeacon
