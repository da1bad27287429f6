#pragma once
// Diagnostic lines on standard error: the tag and text of a literal {fmt} format (checked when compiling) and
// its arguments, then the line end, written in one piece so lines of several threads never interleave.
//     printErrorLine("[MC] slot {}: card image {} is not formatted", slot, path.string());

#include <fmt/core.h>

// The formatting and the write, out of line so that callers on hot paths carry no buffer of their own.
void printErrorLineV(fmt::string_view format, fmt::format_args args);

template <typename... T>
void printErrorLine(fmt::format_string<T...> format, T&&... args) {
    printErrorLineV(format, fmt::make_format_args(args...));
}
