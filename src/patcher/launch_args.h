// The "--update-url=" option and the launcher arguments file ".args".
//
// A manifest URL given on the command line is exported to the environment
// (tarvilauncherupdateurl), where the update engine and every child process
// find it. The arguments meant for the launcher are saved in ".args" in the
// user data folder, because the launcher is usually started by a later
// process that no longer has this command line.
#pragma once

#include "platform/types.h"

namespace ravo {

// Exports the first "--update-url=<value>" of the process command line when
// the value passes the manifest URL check (a refusal is logged there).
void ExportUpdateUrl();
// The same over a given command line.
void ExportUpdateUrl(platform::WStringView commandLine);

// Saves `text`, or the process command line when it is empty, without its
// first token (the program path) and the spaces after it, as UTF-8 in ".args"
// (0600, replaced whole), behind the launch command line of the Steam client
// and a space on a Steam start that has one. A failed save is logged and
// keeps the old file; an odd entry at the path (a FIFO, a link, ...) is
// replaced, a folder fails the save.
void WriteLaunchArgs(platform::WStringView text);

// The saved arguments (empty when ".args" is missing or not a regular file of
// the user: an odd entry is never read through or waited on, and is logged
// once), without any "--update-url=" option when `stripUpdateUrl`.
platform::WString ReadLaunchArgs(bool stripUpdateUrl);

// Removes every "--update-url=<value>" option; the spaces around it stay.
void StripUpdateUrlArgument(platform::WString& text);

// The text after removing the first token (a quoted text, or a run of
// non-blanks with the character after it) and then the leading blanks.
platform::WString WithoutProgramPath(platform::WStringView commandLine);

}  // namespace ravo
