#include "foundation/log_scrubber.h"

#include <algorithm>
#include <stdexcept>

#include "platform/secret_text.h"

// The two masks were first written as regular expressions; std::regex
// recurses per character and overflows the stack on long messages, so each is
// matched here by a direct scan that gives the same matches a backtracking
// ECMAScript engine finds (leftmost start; greedy repetitions; the lazy run
// of the first mask stops at its first possible end).

namespace ravo {

namespace {

constexpr std::string_view kSteamUserId = "steam userid";
constexpr std::string_view kEpicUserId = "epicuserid";
constexpr std::string_view kSteam = "steam";

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// White space as the "C" locale classifies it (what \s matched).
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The separator class shared by both masks: '=', ',', ':' and white space.
bool IsSeparator(char c) { return c == '=' || c == ',' || c == ':' || IsSpace(c); }

// The tail class of the second mask: white space, ',', digits and '$'.
bool IsTail(char c) { return IsSpace(c) || c == ',' || c == '$' || (c >= '0' && c <= '9'); }

// Whether `text` holds `word` at `pos`, ignoring ASCII case.
bool WordAt(std::string_view text, std::size_t pos, std::string_view word) {
  if (pos > text.size() || text.size() - pos < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (LowerAscii(text[pos + i]) != word[i]) return false;
  }
  return true;
}

// Masks [begin, end) of `text` behind the first prefix word found in it.
void MaskMatch(std::string& text, std::size_t begin, std::size_t end) {
  if (end <= begin) return;
  std::string lowered(text, begin, end - begin);
  for (char& c : lowered) c = LowerAscii(c);
  std::size_t keep = 0;
  if (lowered.find(kSteamUserId) != std::string::npos) {
    keep = kSteamUserId.size();
  } else if (lowered.find(kEpicUserId) != std::string::npos) {
    keep = kEpicUserId.size();
  } else if (lowered.find(kSteam) != std::string::npos) {
    keep = kSteam.size();
  } else {
    throw std::runtime_error("Prefix not found");
  }
  for (std::size_t i = begin + keep; i < end; ++i) text[i] = '*';
}

// Pass 1: "(steam userid|epicuserid)+[=,:\s]*" then the shortest run up to
// white space, '"' or the end (always found, so every prefix starts a match).
void MaskUserIdWords(std::string& text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    std::size_t cursor = start;
    for (;;) {
      if (WordAt(text, cursor, kSteamUserId)) {
        cursor += kSteamUserId.size();
      } else if (WordAt(text, cursor, kEpicUserId)) {
        cursor += kEpicUserId.size();
      } else {
        break;
      }
    }
    if (cursor == start) {
      ++pos;
      continue;
    }
    while (cursor < text.size() && IsSeparator(text[cursor])) ++cursor;
    while (cursor < text.size() && !IsSpace(text[cursor]) && text[cursor] != '"') ++cursor;
    MaskMatch(text, start, cursor);
    pos = cursor;
  }
}

// Pass 2: "(steam)+[=,:\s]+[\s,0-9$]+". The separators are greedy and give
// characters back to the tail when nothing of the tail class follows them.
void MaskSteamNumbers(std::string& text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!WordAt(text, pos, kSteam)) {
      ++pos;
      continue;
    }
    std::size_t start = pos;
    std::size_t words = start;
    while (WordAt(text, words, kSteam)) words += kSteam.size();
    std::size_t separatorsEnd = words;
    while (separatorsEnd < text.size() && IsSeparator(text[separatorsEnd])) ++separatorsEnd;
    if (separatorsEnd == words) {
      // No separator: no occurrence of the word inside this run can match
      // either (the word cannot overlap itself), so go on after it.
      pos = words;
      continue;
    }
    // Longest separator run first, then shorter ones (at least one).
    std::size_t tailStart = std::string::npos;
    for (std::size_t split = separatorsEnd; split > words; --split) {
      if (split < text.size() && IsTail(text[split])) {
        tailStart = split;
        break;
      }
    }
    if (tailStart == std::string::npos) {
      pos = separatorsEnd;
      continue;
    }
    std::size_t end = tailStart;
    while (end < text.size() && IsTail(text[end])) ++end;
    MaskMatch(text, start, end);
    pos = end;
  }
}

}  // namespace

bool IsSecretName(std::string_view name) { return platform::IsSecretName(name); }

std::string ScrubLogText(std::string_view text) {
  std::string result(text);
  MaskUserIdWords(result);
  MaskSteamNumbers(result);
  platform::MaskSecretsInPlace(result);
  return result;
}

std::string ScrubSecrets(std::string_view text) { return platform::MaskSecrets(text); }

}  // namespace ravo
