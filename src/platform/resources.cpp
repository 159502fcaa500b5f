/*
 * Serves resource lookups from two sources: a process-wide list of overrides guarded by
 * g_overrideLock, and a list of handles built once from the generated table. FindResourceW
 * searches the overrides first, newest first, and then the built-in list. The HRSRC it returns
 * points at a ResourceInfo inside one of those lists; LoadResource passes it through unchanged,
 * and LockResource and SizeofResource read it back. ScopedResourceOverride adds an entry when
 * constructed and removes one when destroyed.
 */
#include "platform/resources.h"

#include <list>
#include <mutex>

#include "platform/checked_mutex.h"
#include "platform/resource_table.h"

namespace ravo::platform {

// A handle to one resource: where its bytes are and how many.
struct ResourceInfo {
  DWORD type;
  DWORD id;
  // For a built-in record this points into the generated table; for an override it points into the
  // string stored beside the entry.
  const unsigned char* data;
  std::size_t size;
  // Set for an override made without bytes. Such an entry makes FindResourceW fail instead of
  // falling through to the built-in record.
  bool hidden;
};

namespace {

// Overrides for tests, newest first; a list keeps every entry's address stable.
CheckedMutex g_overrideLock{"resource overrides"};
std::list<std::pair<ResourceInfo, std::string>>& Overrides() {
  static std::list<std::pair<ResourceInfo, std::string>> overrides;
  return overrides;
}

// One handle per built-in record, made on first use.
const std::list<ResourceInfo>& BuiltIn() {
  // A list, so each HRSRC handed out keeps a fixed address for the whole process.
  static const std::list<ResourceInfo> records = [] {
    std::list<ResourceInfo> out;
    for (std::size_t i = 0; i < detail::kResourceCount; ++i) {
      const auto& r = detail::kResourceTable[i];
      out.push_back(ResourceInfo{r.type, r.id, r.data, r.size, false});
    }
    return out;
  }();
  return records;
}

}  // namespace

HMODULE GetModuleHandleW(const char16_t* moduleName) {
  // The handle is the address of a private static byte: non-null, the same on every call, and
  // never dereferenced.
  static const char self = 0;
  if (moduleName == nullptr) return &self;
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

HRSRC FindResourceW(HMODULE /*module*/, DWORD id, DWORD type) {
  {
    std::lock_guard lock(g_overrideLock);
    // The newest override of a pair wins, so an inner override hides an outer one.
    for (const auto& [info, bytes] : Overrides()) {
      if (info.type != type || info.id != id) continue;
      if (info.hidden) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
      }
      return &info;
    }
  }
  bool typeSeen = false;
  for (const auto& info : BuiltIn()) {
    if (info.type != type) continue;
    typeSeen = true;
    if (info.id == id) return &info;
  }
  // A missing id under a type that has other records gives ERROR_RESOURCE_NAME_NOT_FOUND; a type
  // with no records at all gives ERROR_RESOURCE_TYPE_NOT_FOUND.
  SetLastError(typeSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
  return nullptr;
}

HGLOBAL LoadResource(HMODULE /*module*/, HRSRC resource) {
  if (resource == nullptr) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return nullptr;
  }
  return resource;
}

const void* LockResource(HGLOBAL loaded) {
  return loaded == nullptr ? nullptr : static_cast<const ResourceInfo*>(loaded)->data;
}

DWORD SizeofResource(HMODULE /*module*/, HRSRC resource) {
  return resource == nullptr ? 0 : static_cast<DWORD>(resource->size);
}

std::optional<std::string_view> ResourceBytes(DWORD type, DWORD id) {
  HRSRC found = FindResourceW(nullptr, id, type);
  if (found == nullptr) return std::nullopt;
  // For an override, the view points into its stored string and is valid only while that override
  // lives.
  return std::string_view(reinterpret_cast<const char*>(found->data), found->size);
}

ScopedResourceOverride::ScopedResourceOverride(DWORD type, DWORD id, std::optional<std::string> bytes)
    : type_(type), id_(id) {
  std::lock_guard lock(g_overrideLock);
  auto& overrides = Overrides();
  overrides.emplace_front(ResourceInfo{type, id, nullptr, 0, !bytes.has_value()}, bytes.value_or(""));
  auto& entry = overrides.front();
  // Points at the copy the list owns, set after insertion rather than from the argument. A hidden
  // entry gets an empty string and size 0.
  entry.first.data = reinterpret_cast<const unsigned char*>(entry.second.data());
  entry.first.size = entry.second.size();
}

ScopedResourceOverride::~ScopedResourceOverride() {
  std::lock_guard lock(g_overrideLock);
  auto& overrides = Overrides();
  for (auto it = overrides.begin(); it != overrides.end(); ++it) {
    // Erases the first, and so newest, entry of this pair, which fits overrides being destroyed in
    // the reverse order of construction.
    if (it->first.type == type_ && it->first.id == id_) {
      overrides.erase(it);
      return;
    }
  }
}

}  // namespace ravo::platform
