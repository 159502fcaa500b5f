// The program's implementation of the online-services library's JSON
// interfaces over nlohmann-json, and the two document hooks. Documents and
// views live in SdkAlloc memory; nothing throws except an allocation failure.
#pragma once

#include "vorda_sdk/core/json.h"

namespace ravo {

// A new document with a null root; never null.
vorda::JsonDocument* CreateJsonDocument();
// Destroys a document (and its tree) or a view; null does nothing.
void DestroyJsonDocument(vorda::JsonHandle* handle);

}  // namespace ravo
