/*
 * A fake account service for tests: FakeAccounts keeps accounts by email behind a mutex and, when
 * called with a recorded request, answers the root, verify, update_info and sign-up routes with
 * JSON built by JsonAnswer and UserRootJson. A caller counts as signed in only when the
 * X-Quillbeacon-User header holds a JSON object whose email names a stored account with a
 * non-empty token equal to its user_token. Add, Confirm and SetPassword change accounts between
 * requests; Confirm and SetPassword do nothing for an unknown email.
 */
#include "Servers/FakeAccounts.h"

#include <nlohmann/json.hpp>

namespace Quillbeacon::Testing {

FakeAnswer JsonAnswer(int status, const nlohmann::ordered_json& body) {
  return FakeAnswer()
      .WithStatus(status)
      .WithBody(body.dump())
      .WithHeader("Content-Type", "application/json");
}

namespace {

using Json = nlohmann::ordered_json;

}  // namespace

std::string UserRootJson(const std::string& email, const std::string& level,
                         const std::string& base_url) {
  Json user;
  user["email"] = email;
  user["name"] = email.substr(0, email.find('@'));
  // The token comes from the email's std::hash modulo 100000, so it stays the same for one email
  // within a run, but its digits depend on the standard library.
  user["auto_login_token"] = "al-" + std::to_string(std::hash<std::string>{}(email) % 100000);
  user["user_level"] = level;
  user["address_book"] = {{"uri", base_url + "/api/address_book"}};
  return Json{{"user", user}}.dump();
}

void FakeAccounts::Add(const std::string& email, const std::string& token,
                       const std::string& level) {
  std::lock_guard guard(mutex_);
  // Adding an email that already exists replaces that account and clears its password.
  accounts_[email] = Account{token, level, {}};
}

void FakeAccounts::Confirm(const std::string& email) {
  std::lock_guard guard(mutex_);
  if (auto found = accounts_.find(email); found != accounts_.end())
    found->second.level = "registered";
}

void FakeAccounts::SetPassword(const std::string& email, const std::string& password) {
  std::lock_guard guard(mutex_);
  if (auto found = accounts_.find(email); found != accounts_.end())
    found->second.password = password;
}

std::optional<std::string> FakeAccounts::SignedIn(const RecordedRequest& request) const {
  // Parsing with exceptions off turns a malformed header into a discarded value, which fails
  // is_object, so a bad header reads as not signed in.
  const Json user = Json::parse(request.Header("X-Quillbeacon-User"), nullptr, false);
  if (!user.is_object() || !user.contains("email") || !user.contains("user_token") ||
      !user["email"].is_string() || !user["user_token"].is_string())
    return std::nullopt;
  const std::string email = user["email"];
  std::lock_guard guard(mutex_);
  const auto found = accounts_.find(email);
  // An empty stored token never matches, so even an empty user_token cannot sign in to such an
  // account.
  if (found == accounts_.end() || found->second.token.empty() ||
      found->second.token != user["user_token"].get<std::string>())
    return std::nullopt;
  return email;
}

FakeAnswer FakeAccounts::operator()(const RecordedRequest& request) {
  const Json unauthorized{{"error", "unauthorized"}};
  if (request.path == "/" && request.method == "GET") {
    const auto email = SignedIn(request);
    // The connection check asks as nobody in particular and gets the anonymous root.
    if (!email &&
        request.Header("X-Quillbeacon-User").find("\"check_connection\"") != std::string::npos)
      return JsonAnswer(200, Json::object());
    if (!email)
      return JsonAnswer(401, unauthorized);
    std::lock_guard guard(mutex_);
    return FakeAnswer()
        .WithBody(UserRootJson(*email, accounts_[*email].level, base_url_))
        .WithHeader("Content-Type", "application/json");
  }
  if (request.path == "/api/user/verify" && request.method == "GET") {
    const Json params = Json::parse(request.Header("X-Quillbeacon-Params"), nullptr, false);
    if (params.is_object() && params.contains("email") && params["email"].is_string() &&
        params.contains("password") && params["password"].is_string()) {
      std::lock_guard guard(mutex_);
      const auto found = accounts_.find(params["email"].get<std::string>());
      // An account with no password set never verifies.
      if (found != accounts_.end() && !found->second.password.empty() &&
          found->second.password == params["password"].get<std::string>())
        return JsonAnswer(200, Json{{"user_token", found->second.token}});
    }
    return JsonAnswer(401, unauthorized);
  }
  if (request.path == "/api/client/update_info" && request.method == "POST")
    return SignedIn(request) ? JsonAnswer(200, Json::object()) : JsonAnswer(401, unauthorized);
  if (request.path == "/api/user" && request.method == "POST") {
    const Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("user") || !body["user"].is_object() ||
        !body["user"].contains("request_address") || !body["user"]["request_address"].is_string())
      return JsonAnswer(400, Json{{"errors", {{"user", "missing"}}}});
    const std::string email = body["user"]["request_address"];
    std::lock_guard guard(mutex_);
    // A taken email is refused before next_token_ moves, so no token number is used up.
    if (accounts_.contains(email))
      return JsonAnswer(400, Json{{"errors", {{"request_address", "taken"}}}});
    // Tokens count up: if next_token_ is 1, this sign-up gets "token-1" and the next one gets
    // "token-2".
    const std::string token = "token-" + std::to_string(next_token_++);
    accounts_[email] = Account{token, confirm_sign_ups ? "registered" : "pending", {}};
    return JsonAnswer(200, Json{{"user_token", token}});
  }
  // Any other path, or a known path with another method, gets 404.
  return FakeAnswer().WithStatus(404).WithBody("not found");
}

}  // namespace Quillbeacon::Testing
