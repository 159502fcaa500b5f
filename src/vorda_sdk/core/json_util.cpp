#include "vorda_sdk/core/json_util.h"

#include "vorda_sdk/core/sdk_utils.h"
#include "vorda_sdk/core/sdk_vector.h"

namespace vorda {

namespace {

constexpr const char* kSecretKeys[] = {"accessToken", "refreshToken"};
constexpr const char* kBearerKey = "bearerAuthorizationHeaderString";

// Hides the secret values of `object` itself (a scratch copy) in place.
void HideSecrets(JsonObject& object) {
  const char* value = nullptr;
  for (const char* key : kSecretKeys) {
    if (JsonReadString(object, key, value) && value[0] != '\0') object.SetString(key, "<hidden>");
  }
  // The prefix stays: it tells whether a bearer header is set at all.
  if (JsonReadString(object, kBearerKey, value) && value[0] != '\0') object.SetString(kBearerKey, "Bearer <hidden>");
}

// The objects and arrays of a document still to be looked at: views, each
// given back to the document's hooks once looked at, or when the walk ends.
class PendingViews {
 public:
  PendingViews() = default;
  ~PendingViews() {
    for (const View& view : views_) DestroyJsonDocument(view.object ? static_cast<JsonHandle*>(view.object) : view.array);
  }
  PendingViews(const PendingViews&) = delete;
  PendingViews& operator=(const PendingViews&) = delete;

  struct View {
    JsonObject* object = nullptr;  // one of the two is set
    JsonArray* array = nullptr;
  };
  bool empty() const { return views_.empty(); }
  View& back() { return views_.back(); }
  void pop_back() { views_.erase(views_.end() - 1); }
  // Takes the views a getter handed out (null ones are ignored).
  void push(JsonObject* object, JsonArray* array) {
    if (object || array) views_.push_back(View{object, array});
  }

 private:
  SdkVector<View> views_;
};

// Hides the secrets of every object of the document, at any depth and
// inside arrays. The depth of an answer is the sender's choice, so the walk
// keeps its own list instead of following it on the stack.
void HideSecretsEverywhere(JsonDocument& document) {
  PendingViews pending;
  JsonObject* rootObject = nullptr;
  JsonArray* rootArray = nullptr;
  if (!document.GetRootObject(rootObject)) document.GetRootArray(rootArray);
  pending.push(rootObject, rootArray);
  while (!pending.empty()) {
    JsonPtr<JsonObject> object(pending.back().object);
    JsonPtr<JsonArray> array(pending.back().array);
    pending.pop_back();
    if (object) {
      HideSecrets(*object);
      for (std::uint32_t i = 0; i < object->Size(); ++i) {
        const SdkString key = object->GetKey(i);
        JsonObject* childObject = nullptr;
        JsonArray* childArray = nullptr;
        // The key exists, so a getter of the wrong kind adds nothing.
        if (!object->GetObject(key.c_str(), childObject)) object->GetArray(key.c_str(), childArray);
        pending.push(childObject, childArray);
      }
    } else if (array) {
      for (std::uint32_t i = 0; i < array->Size(); ++i) {
        JsonObject* childObject = nullptr;
        JsonArray* childArray = nullptr;
        if (!array->GetObject(i, childObject)) array->GetArray(i, childArray);
        pending.push(childObject, childArray);
      }
    }
  }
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
  HideSecretsEverywhere(*document);
  return document->Dump();
}

SdkString MaskSecretsInJson(JsonObject& object) {
  const SdkString text = object.Dump();
  return MaskSecretsInJson(text.c_str());
}

}  // namespace vorda
