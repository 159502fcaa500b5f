#include "platform/security.h"

namespace ravo::platform {

BOOL InitializeSecurityDescriptor(SECURITY_DESCRIPTOR* descriptor, DWORD revision) {
  if (descriptor == nullptr || revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  *descriptor = SECURITY_DESCRIPTOR{revision, false, nullptr};
  return 1;
}

BOOL SetSecurityDescriptorDacl(SECURITY_DESCRIPTOR* descriptor, BOOL daclPresent, const ACL* dacl, BOOL /*daclDefaulted*/) {
  if (descriptor == nullptr || descriptor->revision != SECURITY_DESCRIPTOR_REVISION || dacl != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  descriptor->daclPresent = daclPresent != 0;
  descriptor->dacl = nullptr;
  return 1;
}

}  // namespace ravo::platform
