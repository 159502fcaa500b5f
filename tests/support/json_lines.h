// The JSON-lines records that the test programs of tools/ write while they run.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

namespace ravo::test {

// Every whole line of `record` that parses; empty when the file is missing.
std::vector<nlohmann::json> ReadJsonLines(const std::filesystem::path& record);

// The first line for which `match` holds, waiting up to `limit` stretched by
// RAVO_TEST_TIME_SCALE (support/test_time.h); null when none came.
nlohmann::json WaitForJsonLine(const std::filesystem::path& record,
                               const std::function<bool(const nlohmann::json&)>& match,
                               std::chrono::milliseconds limit);

// The lines of `record` once it holds at least `count` of them, waiting up to
// `limit` stretched by RAVO_TEST_TIME_SCALE; what it holds at the limit else.
std::vector<nlohmann::json> WaitForJsonLines(const std::filesystem::path& record, std::size_t count,
                                             std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace ravo::test
