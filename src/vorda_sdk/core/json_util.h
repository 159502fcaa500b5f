// Small helpers over the JSON interfaces: ownership of documents and views
// (which must go back through DestroyJsonDocument, views before their
// document), readers that never add a missing key to the object they read
// (the interfaces' getters do), and the masking of secrets in JSON texts
// that are written to the log.
#pragma once

#include <cstdint>

#include "vorda_sdk/core/json.h"
#include "vorda_sdk/core/sdk_hooks.h"
#include "vorda_sdk/core/sdk_string.h"

namespace vorda {

// Owns a document or a view. Declare views after their document, so they go first.
template <typename T>
class JsonPtr {
 public:
  JsonPtr() = default;
  explicit JsonPtr(T* handle) : handle_(handle) {}
  ~JsonPtr() { DestroyJsonDocument(handle_); }
  JsonPtr(const JsonPtr&) = delete;
  JsonPtr& operator=(const JsonPtr&) = delete;

  T* get() const { return handle_; }
  T* operator->() const { return handle_; }
  T& operator*() const { return *handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  // For the getters that hand out a view: releases what is held first.
  T*& out() {
    DestroyJsonDocument(handle_);
    handle_ = nullptr;
    return handle_;
  }

 private:
  T* handle_ = nullptr;
};

// Parses `text` into a new document from the hook and hands out its root
// object (or array); false when there is no document hook, the text is not
// JSON or its root is of the other kind.
bool ParseJsonObject(const char* text, JsonPtr<JsonDocument>& document, JsonPtr<JsonObject>& root);
bool ParseJsonArray(const char* text, JsonPtr<JsonDocument>& document, JsonPtr<JsonArray>& root);

// Each reads `key` only when present, with the interfaces' type rules; false otherwise.
bool JsonReadString(JsonObject& object, const char* key, const char*& out);
bool JsonReadInt(JsonObject& object, const char* key, std::int32_t& out);
bool JsonReadInt64(JsonObject& object, const char* key, std::int64_t& out);
bool JsonReadUInt64(JsonObject& object, const char* key, std::uint64_t& out);
bool JsonReadBool(JsonObject& object, const char* key, bool& out);
bool JsonReadUInt(JsonObject& object, const char* key, std::uint32_t& out);
// Views of a member object or array, only when present with that kind.
bool JsonReadObject(JsonObject& object, const char* key, JsonPtr<JsonObject>& out);
bool JsonReadArray(JsonObject& object, const char* key, JsonPtr<JsonArray>& out);

// Whether `text` is one JSON value ("null" included); false without the
// document hook.
bool IsJsonText(const char* text);

// `text` fit for a log line: a JSON value is written back with the values
// of "accessToken", "refreshToken" and "bearerAuthorizationHeaderString"
// hidden in every object, at any depth and inside arrays; anything that is
// not JSON is replaced by its size, since a broken answer may still hold a
// token. Parses the whole text: build it only for a line that is written.
SdkString MaskSecretsInJson(const char* text);
// The same for an object at hand.
SdkString MaskSecretsInJson(JsonObject& object);

}  // namespace vorda
