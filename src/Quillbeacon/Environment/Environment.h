#pragma once
// What the program's parts take from the machine they run on, in one place: the configuration
// (the program's folders and the web service's address) and the HTTP sessions of the requests to
// the web service. The program runs in the default environment; a part is handed the
// environment it runs in through its constructor or context, so that a test can hand it one of
// its own instead of changing anything for the whole process.
//
// An environment is a small value: copies share its configuration, which lives as long as the
// last of them. Reading it from several threads is safe.

#include <memory>

#include "LibInternet/Internet.h"
#include "LibPlugin/Config.h"

namespace Quillbeacon {

class Environment {
 public:
  // The running program's: its own configuration (Configuration::Process()) and plain sessions.
  static const Environment& Default();

  // `http_sessions` makes the session of each web-service request; empty: plain sessions.
  explicit Environment(std::shared_ptr<const Configuration> configuration,
                       HttpSessionFactory http_sessions = {});

  const Configuration& configuration() const { return *configuration_; }
  const HttpSessionFactory& http_sessions() const { return http_sessions_; }

 private:
  std::shared_ptr<const Configuration> configuration_;
  HttpSessionFactory http_sessions_;
};

}  // namespace Quillbeacon
