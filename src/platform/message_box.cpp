/*
 * Answers headless message boxes from the "messageBoxAnswers" rules or a per-type default, then
 * records each box and prints it.
 */
#include "platform/message_box.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/machine.h"
#include "platform/thread.h"
#include "platform/unicode.h"

namespace ravo::platform {

namespace {

// Only the low four bits count, so MB_YESNO | MB_ICONQUESTION (0x24) masks to 0x4 and answers
// IDNO.
int DefaultAnswer(UINT type) {
  switch (type & MB_TYPEMASK) {
    case MB_YESNO:
    case MB_YESNOCANCEL: return IDNO;
    case MB_RETRYCANCEL: return IDCANCEL;
    case MB_ABORTRETRYIGNORE: return IDABORT;
    default: return IDOK;
  }
}

// Rules are tried in order and the first match wins. A rule with neither "text" nor "caption"
// matches every box.
int ScriptedAnswer(const std::string& text, const std::string& caption, UINT type) {
  try {
    auto facts = MachineFacts();
    auto rules = facts.find("messageBoxAnswers");
    if (rules != facts.end() && rules->is_array()) {
      for (const auto& rule : *rules) {
        if (!rule.is_object() || !rule.contains("answer") || !rule["answer"].is_number_integer()) continue;
        if (rule.contains("text") && rule["text"] != text) continue;
        if (rule.contains("caption") && rule["caption"] != caption) continue;
        return rule["answer"].get<int>();
      }
    }
  } catch (const std::exception&) {
    // A malformed script falls back to the default answer.
  }
  return DefaultAnswer(type);
}

}  // namespace

int MessageBoxW(HWND owner, WStringView text, WStringView caption, UINT type) {
  std::string text8 = ToUtf8(text);
  std::string caption8 = ToUtf8(caption);
  int answer = ScriptedAnswer(text8, caption8, type);
  nlohmann::json record = {{"pid", GetCurrentProcessId()},
                           {"owner", reinterpret_cast<std::uintptr_t>(owner)},
                           {"caption", caption8},
                           {"text", text8},
                           {"type", type},
                           {"answer", answer}};
  // The replace handler substitutes invalid UTF-8 instead of throwing, and the whole record goes
  // out as one line in a single write.
  AppendMachineRecord("message_boxes.jsonl", record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  std::fprintf(stderr, "MessageBox [%s] %s -> %d\n", caption8.c_str(), text8.c_str(), answer);
  return answer;
}

}  // namespace ravo::platform
