#pragma once

// Disc serials and the display titles the window shows for them.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

// 64-bit FNV-1a over the serial's bytes.
struct SerialHash {
    size_t operator()(std::string_view serial) const noexcept {
        uint64_t hash = 0xCBF29CE484222325ull;
        for (unsigned char c : serial) hash = (hash ^ c) * 0x100000001B3ull;
        return static_cast<size_t>(hash);
    }
};

using TitleDatabase = std::unordered_map<std::string, std::string, SerialHash>;

struct TitleRow {
    std::string_view serial;
    std::string_view title;
};

// A map of the rows in order; the first row of a serial wins.
TitleDatabase buildTitleDatabase(std::span<const TitleRow> rows);

// The process-wide map of known serials, read-only once built.
const TitleDatabase& titleDatabase();
