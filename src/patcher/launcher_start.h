// Starting the installed launcher: every start of a normal run goes through
// StartLauncherProcess. A manifest's minimum Windows version (or a Steam
// Deck) sends the run to game mode instead; otherwise the launcher is started
// (LauncherProcessHandle set) and the start is reported as the usage event
// "patcher:launcher_launched" with facts about the machine and this program.
// Main thread at start-up, or the update-check thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ravo {

// True when the launcher process was started, or game mode ran instead;
// false when the start failed (logged; no event is sent).
bool StartLauncherProcess();
// The same with the game mode to run (its argument: on a Steam Deck).
bool StartLauncherProcess(const std::function<void(bool)>& runGameMode);

// A minimum Windows version "a.b.c": exactly three parts, each read as an
// unsigned decimal (leading blanks and trailing text accepted; no number or
// beyond 32 bits gives 0). Any other count of parts gives {0, 0, 0}.
std::array<std::uint32_t, 3> ParseMinimumWindowsVersion(std::string_view text);

// The payload of the launch event: locale, the operating-system keys, "drm",
// the last download speed when there was one, and this program's file facts
// under "updater" when they can be read (else logged and left out).
nlohmann::json LauncherLaunchedPayload();

// Hands the start-up sequence's steps that the launcher starts need to the
// update engine (see updater/startup_hooks.h). Called once at the start of a run.
void BindStartupHooks();

}  // namespace ravo
