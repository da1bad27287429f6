#pragma once
// What corvane writes to standard output after its first line, the vector level the renderer chose before main.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

inline std::string afterVectorIsaLine(const std::string& out) {
    constexpr std::string_view kPrefix = "[mqgs] vector ISA: ";
    EXPECT_EQ(out.rfind(kPrefix, 0), 0u) << out;
    const size_t end = out.find('\n');
    return end == std::string::npos ? std::string() : out.substr(end + 1);
}
