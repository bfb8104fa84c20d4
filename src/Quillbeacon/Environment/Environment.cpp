#include "Quillbeacon/Environment/Environment.h"

#include <utility>

namespace Quillbeacon {

const Environment& Environment::Default() {
  // The process's configuration is never destroyed before the program ends: no owner.
  static const Environment environment(
      std::shared_ptr<const Configuration>(std::shared_ptr<void>(), &Configuration::Process()));
  return environment;
}

Environment::Environment(std::shared_ptr<const Configuration> configuration,
                         HttpSessionFactory http_sessions)
    : configuration_(std::move(configuration)), http_sessions_(std::move(http_sessions)) {}

}  // namespace Quillbeacon
