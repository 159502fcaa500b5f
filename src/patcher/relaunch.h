// Relaunch from the versioned copy ("zov-" folder under the install root).
// Not built yet: no copy is ever started; the result is always 10.
#pragma once

#include <string>

#include "platform/types.h"

namespace ravo {

// Starts this program's versioned copy with `prefix` before the saved
// launcher arguments: 0 when it was started, 7 when the program file fails its
// signature check, 10 when the copy could not be started.
int RestartFromVersionedFolder(const std::string& storefront, const platform::WString& prefix, bool elevated,
                               bool throughTask);

}  // namespace ravo
