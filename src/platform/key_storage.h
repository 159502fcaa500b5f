// Key storage (CNG, ncrypt): named RSA keys of the current user that are
// created once, persisted, and used for PKCS#1 v1.5 encryption without the
// private key ever leaving the store.
//
// Linux stand-in for the "Microsoft Software Key Storage Provider": each key
// is an RSA-2048 private key kept as a PKCS#8 PEM file in the user's key
// folder (RoamingAppData/"ravo-key-storage", 0700; files 0600), named by the
// SHA-256 of the key name. A key is created once and never replaced:
// NCryptFinalizeKey publishes the file without overwriting, so when two
// processes create the same key at the same time the second one adopts the
// first one's key (NCRYPT_OVERWRITE_KEY_FLAG is accepted and has no effect).
// Anything under a key's name but a regular file of the user (a FIFO, a
// folder, a link, another user's file) was never written by the store and
// holds no key: opening it is NTE_BAD_KEYSET (noted, never read through or
// waited on), and the new key takes its place (a folder fails it).
// Only the user store exists here (NCRYPT_MACHINE_KEY_FLAG: NTE_NOT_SUPPORTED).
// Decryption never returns garbage for a wrong key or damaged data: a block
// whose padding does not check out fails with NTE_BAD_DATA.
//
// Handles are plain pointers; each must be freed once with NCryptFreeObject.
// NCryptEncrypt and NCryptDecrypt may run on several threads at once with one
// key handle; every other call on a handle needs one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/types.h"

namespace ravo::platform {

using SECURITY_STATUS = std::int32_t;
struct NCryptObject;
using NCRYPT_HANDLE = NCryptObject*;
using NCRYPT_PROV_HANDLE = NCRYPT_HANDLE;
using NCRYPT_KEY_HANDLE = NCRYPT_HANDLE;

inline constexpr const char16_t* MS_KEY_STORAGE_PROVIDER = u"Microsoft Software Key Storage Provider";
inline constexpr const char16_t* NCRYPT_RSA_ALGORITHM = u"RSA";
inline constexpr const char16_t* NCRYPT_BLOCK_LENGTH_PROPERTY = u"Block Length";

inline constexpr DWORD NCRYPT_PAD_PKCS1_FLAG = 0x00000002;
inline constexpr DWORD NCRYPT_MACHINE_KEY_FLAG = 0x00000020;
inline constexpr DWORD NCRYPT_SILENT_FLAG = 0x00000040;
inline constexpr DWORD NCRYPT_OVERWRITE_KEY_FLAG = 0x00000080;

// The statuses this stand-in returns (negative as SECURITY_STATUS).
inline constexpr SECURITY_STATUS NTE_BAD_DATA = static_cast<SECURITY_STATUS>(0x80090005u);
inline constexpr SECURITY_STATUS NTE_BAD_KEY_STATE = static_cast<SECURITY_STATUS>(0x8009000Bu);
inline constexpr SECURITY_STATUS NTE_NO_MEMORY = static_cast<SECURITY_STATUS>(0x8009000Eu);
inline constexpr SECURITY_STATUS NTE_PERM = static_cast<SECURITY_STATUS>(0x80090010u);
inline constexpr SECURITY_STATUS NTE_BAD_KEYSET = static_cast<SECURITY_STATUS>(0x80090016u);
inline constexpr SECURITY_STATUS NTE_PROV_DLL_NOT_FOUND = static_cast<SECURITY_STATUS>(0x8009001Eu);
inline constexpr SECURITY_STATUS NTE_FAIL = static_cast<SECURITY_STATUS>(0x80090020u);
inline constexpr SECURITY_STATUS NTE_INVALID_HANDLE = static_cast<SECURITY_STATUS>(0x80090026u);
inline constexpr SECURITY_STATUS NTE_INVALID_PARAMETER = static_cast<SECURITY_STATUS>(0x80090027u);
inline constexpr SECURITY_STATUS NTE_BUFFER_TOO_SMALL = static_cast<SECURITY_STATUS>(0x80090028u);
inline constexpr SECURITY_STATUS NTE_NOT_SUPPORTED = static_cast<SECURITY_STATUS>(0x80090029u);

// Opens the provider (null name: the default one, which is the only one).
// NTE_PROV_DLL_NOT_FOUND for another name; NTE_FAIL when the user's key
// folder is unknown, cannot be made or is not the user's own.
SECURITY_STATUS NCryptOpenStorageProvider(NCRYPT_PROV_HANDLE* provider, const char16_t* name, DWORD flags);

// Opens the persisted key `name`. NTE_BAD_KEYSET when there is none;
// NTE_BAD_DATA when its file cannot be read as a private key.
SECURITY_STATUS NCryptOpenKey(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE* key, const char16_t* name,
                              DWORD legacyKeySpec, DWORD flags);

// A new key of `algorithm` ("RSA" only) that exists once NCryptFinalizeKey
// has run. An empty or null name (ephemeral keys) is NTE_INVALID_PARAMETER.
SECURITY_STATUS NCryptCreatePersistedKey(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE* key, const char16_t* algorithm,
                                         const char16_t* name, DWORD legacyKeySpec, DWORD flags);

// Generates and persists the key (2048 bits). When the name was persisted in
// the meantime, the handle takes that key instead (see above).
SECURITY_STATUS NCryptFinalizeKey(NCRYPT_KEY_HANDLE key, DWORD flags);

// "Block Length" of a finalised key: the modulus size in bytes (a DWORD).
// With `output` null only *result is set; NTE_BUFFER_TOO_SMALL below 4 bytes.
SECURITY_STATUS NCryptGetProperty(NCRYPT_HANDLE object, const char16_t* property, void* output, DWORD outputSize,
                                  DWORD* result, DWORD flags);

// PKCS#1 v1.5 (NCRYPT_PAD_PKCS1_FLAG required, padding info null). With
// `output` null, *result is the size to provide: the block length for either
// direction. Encrypt takes at most block length - 11 bytes; decrypt exactly
// one block. NTE_BUFFER_TOO_SMALL for a short output buffer.
SECURITY_STATUS NCryptEncrypt(NCRYPT_KEY_HANDLE key, const void* input, DWORD inputSize, const void* paddingInfo,
                              void* output, DWORD outputSize, DWORD* result, DWORD flags);
SECURITY_STATUS NCryptDecrypt(NCRYPT_KEY_HANDLE key, const void* input, DWORD inputSize, const void* paddingInfo,
                              void* output, DWORD outputSize, DWORD* result, DWORD flags);

// Frees a provider or key handle (NTE_INVALID_HANDLE for null).
SECURITY_STATUS NCryptFreeObject(NCRYPT_HANDLE object);

// The file that holds the key `name` (for tests and support); empty when the
// user's key folder is unknown.
std::filesystem::path PersistedKeyPath(const char16_t* name);

}  // namespace ravo::platform
