// Small pieces every account and commerce service shares: ids in URL
// paths, texts in fixed-size fields, JSON objects built for a request body,
// and the account-info update a service sends to sign-on.
//
// Plain functions without state of their own, called on the ticking thread
// as the services are (the account and running data they read are not
// locked). JSON documents come from the program's document hook
// (sdk_hooks.h), so without it every builder fails.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorda_sdk/core/error_status.h"
#include "vorda_sdk/core/json_util.h"
#include "vorda_sdk/core/sdk_string.h"
#include "vorda_sdk/core/sdk_utils.h"

namespace vorda {

// Whether the process-wide account has a signed-in user.
bool IsSignedIn();
// The context's time of the current tick, seconds since 1970; 0 without running data.
std::int64_t CurrentTime();

// Ids in URL paths: AppendPercentEncoded and PercentEncoded (sdk_string.h).

// Copies `text` into a fixed field, cut at N - 1 characters and always
// ended with NUL; null gives "". Over-long texts are cut, never refused.
template <std::size_t N>
void CopyBounded(char (&field)[N], const char* text) {
  static_assert(N > 0);
  SdkStrNCpy(field, text ? text : "", static_cast<std::uint32_t>(N - 1));
  field[N - 1] = '\0';
}
// The same copy; a text longer than the field first logs `assertion` as a
// failed assertion (for services that report every cut text).
template <std::size_t N>
void CopyBounded(char (&field)[N], const char* text, const char* assertion) {
  SdkCheck(SdkStrNLen(text ? text : "", static_cast<std::uint32_t>(N)) < N, assertion);
  CopyBounded(field, text);
}

// Reserves room for the `count` elements of an answer's array, but at most
// kAnswerReserveLimit up front: an answer of small elements (say "{}") must
// not make the client reserve a hundred times its own size in records.
inline constexpr std::uint32_t kAnswerReserveLimit = 256;
template <typename Vector>
void ReserveForAnswer(Vector& list, std::uint32_t count) {
  list.reserve(count < kAnswerReserveLimit ? count : kAnswerReserveLimit);
}

// A new document (from the hook) whose root is an empty object, handed out
// as `root`; false without a document hook.
bool NewJsonObject(JsonPtr<JsonDocument>& document, JsonPtr<JsonObject>& root);

// The compact text of a JSON object whose members `fill(JsonObject&)`
// writes; false (body untouched) when a document cannot be made or `fill`
// answers false.
template <typename Fill>
bool BuildJsonBody(SdkString& body, Fill&& fill) {
  JsonPtr<JsonDocument> document;
  JsonPtr<JsonObject> root;
  if (!NewJsonObject(document, root) || !fill(*root.get())) return false;
  body = document->Dump();
  return true;
}

// Tells sign-on about account changes: the keys that `changes` holds, or
// that `fill(JsonObject&)` writes into a new object ("accessToken",
// "accessTokenExpirationTime", "accountType", "parentAccountId",
// "isAccountLinked"), go to SingleSignOn as an account-info update, which
// merges them and announces the account to every service. Answers
// WebRequest_BuildError when the object cannot be built, otherwise what the
// message system answers (SendMessage_DestinationSubSystemNotFound when
// sign-on is not in the context: each service decides whether that counts
// as delivered).
ErrorStatus SendAccountInfoChanges(JsonObject& changes);
template <typename Fill>
ErrorStatus SendAccountInfoUpdate(Fill&& fill) {
  JsonPtr<JsonDocument> document;
  JsonPtr<JsonObject> changes;
  if (!NewJsonObject(document, changes) || !fill(*changes.get())) return ErrorStatus::WebRequest_BuildError;
  return SendAccountInfoChanges(*changes.get());
}

}  // namespace vorda
