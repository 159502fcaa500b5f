// Answers of the online services (discovery, sign-on, telemetry, commerce)
// as a server or anyone between could send them, through the program's JSON
// adapters the library parses every answer with: parsed, walked through the
// library's readers and the adapters' getters at every depth, written back,
// and masked for the log.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/fuzz_support.h"
#include "vorda_sdk/core/json.h"
#include "vorda_sdk/core/json_util.h"
#include "vorda_sdk/core/sdk_hooks.h"
#include "yorl/json_adapters.h"

namespace {

using vorda::JsonArray;
using vorda::JsonObject;
using vorda::JsonPtr;

void Walk(JsonArray& array);

// Reads every member the ways the services read them; views go back at once.
void Walk(JsonObject& object) {
  for (std::uint32_t i = 0; i < object.Size(); ++i) {
    const vorda::SdkString key = object.GetKey(i);
    const char* text = nullptr;
    std::int32_t i32 = 0;
    std::int64_t i64 = 0;
    std::uint64_t u64 = 0;
    double number = 0;
    bool flag = false;
    (void)object.GetString(key.c_str(), text);
    (void)vorda::JsonReadInt(object, key.c_str(), i32);
    (void)vorda::JsonReadInt64(object, key.c_str(), i64);
    (void)vorda::JsonReadUInt64(object, key.c_str(), u64);
    (void)object.GetDouble(key.c_str(), number);
    (void)vorda::JsonReadBool(object, key.c_str(), flag);
    JsonPtr<JsonObject> member;
    if (vorda::JsonReadObject(object, key.c_str(), member)) Walk(*member);
    JsonPtr<JsonArray> list;
    if (vorda::JsonReadArray(object, key.c_str(), list)) Walk(*list);
  }
}

void Walk(JsonArray& array) {
  for (std::uint32_t i = 0; i < array.Size(); ++i) {
    const char* text = nullptr;
    std::int64_t i64 = 0;
    (void)array.GetString(i, text);
    (void)array.GetInt64(i, i64);
    JsonPtr<JsonObject> member;
    if (array.GetObject(i, member.out())) Walk(*member);
    JsonPtr<JsonArray> list;
    if (array.GetArray(i, list.out())) Walk(*list);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorda::SdkHooks hooks;
  hooks.createJsonDocument = &ravo::CreateJsonDocument;
  hooks.destroyJsonDocument = &ravo::DestroyJsonDocument;
  vorda::InstallSdkHooks(hooks);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Answers reach the library as NUL-terminated texts.
  const std::string text(ravo::fuzz::AsText(data, size));
  {
    JsonPtr<vorda::JsonDocument> document;
    JsonPtr<JsonObject> object;
    if (vorda::ParseJsonObject(text.c_str(), document, object)) {
      Walk(*object);
      // Written back, the document parses again.
      const vorda::SdkString dumped = document->Dump();
      if (!dumped.empty() && !vorda::IsJsonText(dumped.c_str())) std::abort();
    }
  }
  {
    JsonPtr<vorda::JsonDocument> document;
    JsonPtr<JsonArray> array;
    if (vorda::ParseJsonArray(text.c_str(), document, array)) Walk(*array);
  }
  (void)vorda::IsJsonText(text.c_str());
  (void)vorda::MaskSecretsInJson(text.c_str());
  return 0;
}
