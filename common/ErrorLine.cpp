/*
 * Builds the line and its end in memory, so that one fwrite carries it whole to stderr.
 */
#include "common/ErrorLine.h"

#include <cstdio>
#include <iterator>

#include <fmt/format.h>

void printErrorLineV(fmt::string_view format, fmt::format_args args) {
    fmt::memory_buffer line;
    fmt::vformat_to(std::back_inserter(line), format, args);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
}
