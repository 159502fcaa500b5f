// Identifier texts: the error reporter's user id.
#pragma once

#include <string>

namespace ravo {

// A UUID from the system (UuidCreate), lower-case 8-4-4-4-12; when the system
// fails, or answers with its local-only status, RandomUuidText instead.
// Never fails.
std::string MakeUuid();

// 32 lower-case hex digits from a process-wide Mersenne Twister seeded once
// from std::random_device, as 8-4-4-4-12. No version or variant bits.
// Not thread-safe: one caller at a time.
std::string RandomUuidText();

}  // namespace ravo
