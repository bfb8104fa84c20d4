#pragma once
// The account routes of the web service, served on a FakeWebService by its handler:
//
//   GET  /                         the signed-in user's root object, {"user":{...}}; "{}" for
//                                  the connection check ("check_connection"); else 401
//   POST /api/client/update_info   200 "{}" for a signed-in user, or 401
//   POST /api/user                 a sign-up: {"user_token":...} for a new address, 400 else
//   GET  /api/user/verify          the password check: {"user_token":...} when the parameter
//                                  header's "email" and "password" match an account, else 401
//
// A request is signed in when its "X-Quillbeacon-User" header names a known e-mail with its
// token. New users are "registered" at once unless `confirm_sign_ups` is false, when they stay
// "pending" until Confirm. Anything else gets 404. A test that needs other answers scripts them
// on the service itself instead.

#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "Servers/FakeWebService.h"

namespace Quillbeacon::Testing {

// An answer of the status with the JSON text of `body` and its content type, as the service
// writes its answers.
FakeAnswer JsonAnswer(int status, const nlohmann::ordered_json& body);

// The root answer for a user: "email", "name", "auto_login_token", "user_level" and
// "address_book" with its "uri" under `base_url`.
std::string UserRootJson(const std::string& email, const std::string& level,
                         const std::string& base_url);

class FakeAccounts {
 public:
  explicit FakeAccounts(std::string base_url) : base_url_(std::move(base_url)) {}

  void Add(const std::string& email, const std::string& token,
           const std::string& level = "registered");
  void Confirm(const std::string& email);
  // The password of an account the test added, for the password check.
  void SetPassword(const std::string& email, const std::string& password);
  bool confirm_sign_ups = true;

  FakeAnswer operator()(const RecordedRequest& request);

  // The e-mail of the user the request's "X-Quillbeacon-User" header signs in, if any.
  std::optional<std::string> SignedIn(const RecordedRequest& request) const;

 private:
  struct Account {
    std::string token;
    std::string level;
    std::string password;
  };

  std::string base_url_;
  mutable std::mutex mutex_;
  std::map<std::string, Account> accounts_;
  int next_token_ = 1;
};

}  // namespace Quillbeacon::Testing
