// Security attributes of kernel objects (SECURITY_ATTRIBUTES and the
// descriptor calls the program makes before creating a named mutex).
//
// Linux has no per-object ACLs for our stand-in objects: every named object
// lives in the per-user machine folder (0700), which is the safe form of the
// "NULL DACL" (everyone) that Windows callers ask for. The descriptor is kept
// only so that callers read as they would on Windows; it changes nothing.
#pragma once

#include "platform/types.h"

namespace ravo::platform {

inline constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;

struct ACL;  // never defined: a DACL can only be "present and NULL" here

struct SECURITY_DESCRIPTOR {
  DWORD revision = 0;
  bool daclPresent = false;
  const ACL* dacl = nullptr;
};

struct SECURITY_ATTRIBUTES {
  DWORD nLength = sizeof(SECURITY_ATTRIBUTES);
  SECURITY_DESCRIPTOR* lpSecurityDescriptor = nullptr;
  BOOL bInheritHandle = 0;
};

// Initialises `descriptor` (revision must be 1). False with
// ERROR_INVALID_PARAMETER for a null descriptor or another revision.
BOOL InitializeSecurityDescriptor(SECURITY_DESCRIPTOR* descriptor, DWORD revision);

// Records the DACL; only a NULL DACL is accepted (false with
// ERROR_INVALID_PARAMETER for anything else or an uninitialised descriptor).
BOOL SetSecurityDescriptorDacl(SECURITY_DESCRIPTOR* descriptor, BOOL daclPresent, const ACL* dacl, BOOL daclDefaulted);

}  // namespace ravo::platform
