#pragma once

#include <cstdio>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace rekast {

// One progress line on standard output, flushed at once so it interleaves with standard error.
inline void printLine(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

template <typename... Args>
void printLine(fmt::format_string<Args...> format, Args&&... args) {
    printLine(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace rekast
