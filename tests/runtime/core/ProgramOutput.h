#pragma once
// What corvane writes to standard error after its first line, the vector level the renderer chose before main.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

inline std::string afterVectorIsaLine(const std::string& err) {
    constexpr std::string_view kPrefix = "[mqgs] vector ISA: ";
    EXPECT_EQ(err.rfind(kPrefix, 0), 0u) << err;
    const size_t end = err.find('\n');
    return end == std::string::npos ? std::string() : err.substr(end + 1);
}
