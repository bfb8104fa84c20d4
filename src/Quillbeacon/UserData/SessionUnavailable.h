#pragma once
// A user's session that cannot be built for now: the disk is full, or the user's database fails
// to read or write. UserSession's constructor raises it for those failures of its database (and
// the failure itself for any other); the service keeps the user's credentials and signs in again
// later instead of treating it as a failed sign-in.

#include <stdexcept>

namespace Quillbeacon {

class SessionUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace Quillbeacon
