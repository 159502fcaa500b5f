#include "vorda_sdk/core/json_util.h"

#include "vorda_sdk/core/sdk_utils.h"

namespace vorda {

namespace {

constexpr const char* kSecretKeys[] = {"accessToken", "refreshToken"};
constexpr const char* kBearerKey = "bearerAuthorizationHeaderString";

// Hides the secret values of `object` (a scratch copy) in place.
void HideSecrets(JsonObject& object) {
  const char* value = nullptr;
  for (const char* key : kSecretKeys) {
    if (JsonReadString(object, key, value) && value[0] != '\0') object.SetString(key, "<hidden>");
  }
  // The prefix stays: it tells whether a bearer header is set at all.
  if (JsonReadString(object, kBearerKey, value) && value[0] != '\0') object.SetString(kBearerKey, "Bearer <hidden>");
}

// A new document with `text` parsed into it, or false.
bool Parse(const char* text, JsonPtr<JsonDocument>& document) {
  document.out() = CreateJsonDocument();
  return document && text && document->Parse(text);
}

}  // namespace

bool ParseJsonObject(const char* text, JsonPtr<JsonDocument>& document, JsonPtr<JsonObject>& root) {
  return Parse(text, document) && document->GetRootObject(root.out());
}

bool ParseJsonArray(const char* text, JsonPtr<JsonDocument>& document, JsonPtr<JsonArray>& root) {
  return Parse(text, document) && document->GetRootArray(root.out());
}

bool JsonReadString(JsonObject& object, const char* key, const char*& out) {
  return object.HasKey(key) && object.GetString(key, out);
}

bool JsonReadInt(JsonObject& object, const char* key, std::int32_t& out) {
  return object.HasKey(key) && object.GetInt(key, out);
}

bool JsonReadInt64(JsonObject& object, const char* key, std::int64_t& out) {
  return object.HasKey(key) && object.GetInt64(key, out);
}

bool JsonReadUInt64(JsonObject& object, const char* key, std::uint64_t& out) {
  return object.HasKey(key) && object.GetUInt64(key, out);
}

bool JsonReadBool(JsonObject& object, const char* key, bool& out) {
  return object.HasKey(key) && object.GetBool(key, out);
}

bool JsonReadUInt(JsonObject& object, const char* key, std::uint32_t& out) {
  return object.HasKey(key) && object.GetUInt(key, out);
}

bool JsonReadObject(JsonObject& object, const char* key, JsonPtr<JsonObject>& out) {
  return object.HasKey(key) && object.GetObject(key, out.out());
}

bool JsonReadArray(JsonObject& object, const char* key, JsonPtr<JsonArray>& out) {
  return object.HasKey(key) && object.GetArray(key, out.out());
}

bool IsJsonText(const char* text) {
  JsonPtr<JsonDocument> document(CreateJsonDocument());
  if (!document || !text || !document->InitObject()) return false;
  // A parse that fails keeps the object root, while "null" replaces it with
  // a null one: so a failed parse over a root that is no longer valid was null.
  return document->Parse(text) || !document->IsValid();
}

SdkString MaskSecretsInJson(const char* text) {
  JsonPtr<JsonDocument> document;
  if (!Parse(text, document)) {
    SdkString size("(");
    size.append(ToSdkString(static_cast<std::uint32_t>(SdkStrNLen(text ? text : "", kSdkWholeText))));
    size.append(" bytes, not JSON)");
    return size;
  }
  JsonPtr<JsonObject> root;
  if (document->GetRootObject(root.out())) HideSecrets(*root.get());
  return document->Dump();
}

SdkString MaskSecretsInJson(JsonObject& object) {
  const SdkString text = object.Dump();
  return MaskSecretsInJson(text.c_str());
}

}  // namespace vorda
