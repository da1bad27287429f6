#pragma once
// Diagnostic lines on standard error: the tag and text of a literal {fmt} format (checked when compiling) and
// its arguments, then the line end, written in one piece so lines of several threads never interleave.
//     printErrorLine("[MC] slot {}: card image {} is not formatted", slot, path.string());

#include <string_view>

#include <fmt/format.h>

// Writes the bytes to standard error in one write.
void writeErrorBytes(std::string_view bytes);

template <typename... T>
void printErrorLine(fmt::format_string<T...> format, T&&... args) {
    fmt::memory_buffer line;
    fmt::vformat_to(std::back_inserter(line), format, fmt::make_format_args(args...));
    line.push_back('\n');
    writeErrorBytes(std::string_view(line.data(), line.size()));
}
