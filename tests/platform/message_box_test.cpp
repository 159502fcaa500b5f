#include "platform/message_box.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_machine.h"

namespace ravo::platform {
namespace {

class MessageBoxTest : public test::MachineTest {
 protected:
  std::vector<nlohmann::json> Records() {
    std::vector<nlohmann::json> out;
    std::istringstream in(test::ReadFile(machine() / "message_boxes.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
};

TEST_F(MessageBoxTest, AnswersByDefaultAndRecordsEachBox) {
  EXPECT_EQ(MessageBoxW(nullptr, u"cannot-create-mutex", u"error", MB_OK), IDOK);
  EXPECT_EQ(MessageBoxW(nullptr, u"retry?", u"error", MB_YESNO | MB_ICONQUESTION), IDNO);
  EXPECT_EQ(MessageBoxW(nullptr, u"t", u"c", MB_YESNOCANCEL), IDNO);
  EXPECT_EQ(MessageBoxW(nullptr, u"t", u"c", MB_RETRYCANCEL), IDCANCEL);
  EXPECT_EQ(MessageBoxW(nullptr, u"t", u"c", MB_OKCANCEL), IDOK);
  EXPECT_EQ(MessageBoxW(nullptr, u"\u00e9t\u00e9", u"c", MB_OK), IDOK);
  auto records = Records();
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[0]["text"], "cannot-create-mutex");
  EXPECT_EQ(records[0]["caption"], "error");
  EXPECT_EQ(records[0]["type"], 0);
  EXPECT_EQ(records[0]["answer"], IDOK);
  EXPECT_EQ(records[0]["owner"], 0);
  EXPECT_EQ(records[1]["type"], MB_YESNO | MB_ICONQUESTION);
  EXPECT_EQ(records[5]["text"], "\u00e9t\u00e9");
}

TEST_F(MessageBoxTest, TakesScriptedAnswersFromTheMachineFacts) {
  WriteMachineFacts(R"({"messageBoxAnswers": [
      {"text": "retry?", "answer": 6},
      {"caption": "other", "answer": 2},
      {"text": "broken", "answer": "x"}]})");
  EXPECT_EQ(MessageBoxW(nullptr, u"retry?", u"error", MB_YESNO), IDYES);
  EXPECT_EQ(MessageBoxW(nullptr, u"anything", u"other", MB_OKCANCEL), IDCANCEL);
  EXPECT_EQ(MessageBoxW(nullptr, u"broken", u"error", MB_YESNO), IDNO) << "a rule without a numeric answer is skipped";
  EXPECT_EQ(Records().back()["answer"], IDNO);
}

}  // namespace
}  // namespace ravo::platform
