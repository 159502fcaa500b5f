// Known folders (SHGetKnownFolderPath) and the temporary folder (GetTempPathW).
//
// RoamingAppData = $XDG_CONFIG_HOME, default ~/.config; LocalAppData =
// $XDG_DATA_HOME, default ~/.local/share. A relative or empty value counts as
// unset, as the XDG rules say. The temporary folder is per user, as on Windows
// (LocalAppData/Temp, 0700, ours): never the shared /tmp, because packages
// placed there are later handed to the elevated installer.
#pragma once

#include <filesystem>

#include "platform/types.h"

namespace ravo::platform {

enum class KnownFolder { RoamingAppData, LocalAppData };

// The folder (not created); false when neither the XDG variable nor a home
// folder gives an absolute path.
bool SHGetKnownFolderPath(KnownFolder id, std::filesystem::path& out);

// The per-user temporary folder with a trailing separator, created 0700 when
// missing. Returns its length in characters (> 0), or 0 when LocalAppData is
// unknown or the folder cannot be created, belongs to another user, or
// something else stands in its place (noted, naming it).
DWORD GetTempPathW(std::filesystem::path& out);

}  // namespace ravo::platform
