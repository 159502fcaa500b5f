// Game mode: a minimal window with a "Play" button that starts a game
// directly, used on old Windows versions and on a Steam Deck.
#pragma once

namespace ravo {

// Runs the minimal window until it closes. `steamDeck` selects the
// "steamdeck" launch-option groups.
void RunGameMode(bool steamDeck);

}  // namespace ravo
