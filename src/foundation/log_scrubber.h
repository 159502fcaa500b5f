// Masks user ids and secrets in a text before any log or report carries it.
//
// Four passes, each a left-to-right scan with case-insensitive ASCII matching:
//  1. "steam userid" or "epicuserid" (repeated), then any of '=', ',', ':' and
//     white space, then the shortest run up to the next white space, '"' or
//     the end of the text;
//  2. "steam" (repeated), at least one of '=', ',', ':' or white space, then
//     a run of white space, ',', digits and '$';
//  3. the value of every secret name (IsSecretName) written as "name=value",
//     "name: value", "\"name\": \"value\"" (also escaped inside a JSON text) or,
//     for a command-line switch, "--name value"; the rest of the line after
//     an "Authorization" or "Cookie" header name (an auth scheme word stays);
//     the token after the word "Bearer";
//  4. the user information of a URL ("https://user:password@host").
// Passes 3 and 4 are the platform layer's secret mask (platform/secret_text.h),
// which the stand-in machine's own records use too.
// Passes 1 and 2 keep their leading prefix word ("steam userid", "epicuserid"
// or "steam", the first of these found in the match) and every later character
// of the match becomes '*'; passes 3 and 4 turn only the secret into '*'
// (quotes stay). The text keeps its length. The scan is linear in the text,
// so megabyte messages are safe.
#pragma once

#include <string>
#include <string_view>

namespace ravo {

// A copy of `text` with every user id and secret masked by '*' characters. Throws
// std::runtime_error("Prefix not found") only if a match holds no prefix
// word, which ASCII case folding rules out.
std::string ScrubLogText(std::string_view text);

// Passes 3 and 4 alone: for lines that keep their user ids on purpose but
// must never carry a secret. Never throws but for lack of memory.
std::string ScrubSecrets(std::string_view text);

// Whether a name (an argument switch, header, JSON member or query key) holds
// a secret: it ends, ignoring case and anything but letters and digits, in
// "password", "secret", "token", "ticket", "key", "exchangecode", "authcode",
// "credential" or their kin, or is an "Authorization" or "Cookie" header.
// Error reports mask the whole value of such a member.
bool IsSecretName(std::string_view name);

}  // namespace ravo
