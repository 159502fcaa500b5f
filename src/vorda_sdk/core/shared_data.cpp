/*
 * Resets, serialises and restores the account record that a context's services share. ToJson and
 * FromJson use the same ten key names, so ToJson's output reads back through FromJson.
 */
#include "vorda_sdk/core/shared_data.h"

#include "vorda_sdk/core/json.h"
#include "vorda_sdk/core/json_util.h"

namespace vorda {

void AccountInfo::Reset(const char* applicationId) {
  accountId = "";
  parentAccountId = "";
  accountType = 1;
  // The application header is rebuilt from the id: "abc" gives "Application abc". With the bearer
  // header cleared and isLoggedIn false, the record is signed out but still marked initialised.
  applicationAuthorizationHeaderString = "Application ";
  applicationAuthorizationHeaderString.append(applicationId);
  bearerAuthorizationHeaderString = "";
  isBanned = false;
  isLinked = false;
  isLoggedIn = false;
  accessTokenExpirationTime = 0;
  isInitialized = true;
}

bool AccountInfo::ToJson(JsonObject& object) const {
  bool ok = object.SetString("accountId", accountId.c_str());
  // Each call comes before `&& ok`, so short-circuiting never skips a write after an earlier one
  // failed. Every key is attempted, and the answer is the AND of all the results.
  ok = object.SetString("parentAccountId", parentAccountId.c_str()) && ok;
  ok = object.SetInt("accountType", accountType) && ok;
  ok = object.SetString("applicationAuthorizationHeaderString", applicationAuthorizationHeaderString.c_str()) && ok;
  ok = object.SetString("bearerAuthorizationHeaderString", bearerAuthorizationHeaderString.c_str()) && ok;
  ok = object.SetBool("isBanned", isBanned) && ok;
  ok = object.SetBool("isLinked", isLinked) && ok;
  ok = object.SetBool("isLoggedIn", isLoggedIn) && ok;
  ok = object.SetInt64("accessTokenExpirationTime", accessTokenExpirationTime) && ok;
  return object.SetBool("isInitialized", isInitialized) && ok;
}

bool AccountInfo::FromJson(JsonObject& object) {
  // Values go into locals and are assigned only after all ten reads succeed. This is how a partial
  // or mistyped object leaves the record untouched.
  const char* id = nullptr;
  const char* parent = nullptr;
  const char* application = nullptr;
  const char* bearer = nullptr;
  std::int32_t type = 0;
  std::int64_t expiration = 0;
  bool banned = false;
  bool linked = false;
  bool loggedIn = false;
  bool initialized = false;
  // The chain stops at the first missing or mistyped key. The locals after it are then never used.
  const bool complete =
      JsonReadString(object, "accountId", id) && JsonReadString(object, "parentAccountId", parent) &&
      JsonReadInt(object, "accountType", type) &&
      JsonReadString(object, "applicationAuthorizationHeaderString", application) &&
      JsonReadString(object, "bearerAuthorizationHeaderString", bearer) && JsonReadBool(object, "isBanned", banned) &&
      JsonReadBool(object, "isLinked", linked) && JsonReadBool(object, "isLoggedIn", loggedIn) &&
      JsonReadInt64(object, "accessTokenExpirationTime", expiration) &&
      JsonReadBool(object, "isInitialized", initialized);
  if (!complete) return false;
  accountId = id;
  parentAccountId = parent;
  accountType = type;
  applicationAuthorizationHeaderString = application;
  bearerAuthorizationHeaderString = bearer;
  isBanned = banned;
  isLinked = linked;
  isLoggedIn = loggedIn;
  accessTokenExpirationTime = expiration;
  isInitialized = initialized;
  return true;
}

}  // namespace vorda
