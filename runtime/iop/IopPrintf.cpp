/*
 * Expands a guest format string by copying plain text and rebuilding each conversion as a small
 * host format for snprintf. Arguments come from a callable that hides whether they lie in
 * registers, on the stack or in a list. They are pulled strictly in format order: a '*' width,
 * then a '*' precision, then the value. Length modifiers are dropped, so the rebuilt conversion
 * always matches the 32-bit value passed with it.
 */
#include "runtime/iop/IopPrintf.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace orun::iop::detail {

namespace {

constexpr size_t kIntegerBuffer = 128;  // an integer conversion keeps at most 127 characters
constexpr size_t kStringLimit = 1024;
constexpr std::string_view kFlags = "-+ #0";
constexpr std::string_view kLengthModifiers = "hlLqjzt";
constexpr std::string_view kIntegerLetters = "diXcoupx";

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Appends the digits at format[i...] as one number capped at the field limit.
void appendDigits(std::string_view format, size_t& i, std::string& conversion) {
    uint32_t value = 0;
    bool any = false;
    for (; i < format.size() && isDigit(format[i]); ++i) {
        any = true;
        // Capping after each digit keeps the product from overflowing: 99999 goes 9, 99, 999, 4096
        // and, from 40969, 4096 again.
        value = std::min<uint32_t>(value * 10 + static_cast<uint32_t>(format[i] - '0'), kIopPrintfMaxField);
    }
    // Without digits nothing is added, so "%.s" keeps its bare point, which C reads as precision
    // 0.
    if (any) conversion += std::to_string(value);
}

// A negative '*' width keeps its sign: -8 is written as "-8", which C reads as left-justified in 8
// columns.
int32_t capField(int32_t value) {
    return std::clamp<int32_t>(value, -static_cast<int32_t>(kIopPrintfMaxField), kIopPrintfMaxField);
}

}  // namespace

IopPrintfArgs registerPrintfArgs(IopBus& bus, const IopCpuState& caller, uint32_t first) {
    // Holds a copy of the registers, so later changes to the caller's state do not alter the
    // arguments. The bus is held by reference and must outlive the callable. Stack words are read
    // only when asked for: index 4 is the word at sp + 16.
    return [&bus, registers = caller, index = first]() mutable {
        const uint32_t i = index++;
        if (i <= 3) return registers.gpr[kGprA0 + i];
        return bus.read32(registers.gpr[kGprSp] + 4 * i);
    };
}

IopPrintfArgs listPrintfArgs(IopBus& bus, uint32_t address) {
    return [&bus, at = address]() mutable {
        const uint32_t value = bus.read32(at);
        at += 4;
        return value;
    };
}

std::string formatIopPrintf(IopBus& bus, std::string_view format, const IopPrintfArgs& next) {
    std::string out;
    size_t i = 0;
    while (i < format.size()) {
        if (format[i] != '%') {
            out += format[i++];
            continue;
        }
        // The start is kept so that an incomplete or unknown conversion can be copied out as the
        // guest wrote it.
        const size_t start = i++;
        std::string conversion = "%";
        while (i < format.size() && kFlags.find(format[i]) != std::string_view::npos) conversion += format[i++];
        if (i < format.size() && format[i] == '*') {
            ++i;
            conversion += std::to_string(capField(static_cast<int32_t>(next())));
        } else {
            appendDigits(format, i, conversion);
        }
        if (i < format.size() && format[i] == '.') {
            ++i;
            if (i < format.size() && format[i] == '*') {
                ++i;
                // A negative precision counts as none, as in C; written out it would be no valid format.
                if (const auto precision = static_cast<int32_t>(next()); precision >= 0) {
                    conversion += '.';
                    conversion += std::to_string(capField(precision));
                }
            } else {
                conversion += '.';
                appendDigits(format, i, conversion);
            }
        }
        while (i < format.size() && kLengthModifiers.find(format[i]) != std::string_view::npos) ++i;
        // The format ended inside a conversion: "100%" comes out unchanged.
        if (i >= format.size()) {
            out.append(format.substr(start));
            break;
        }
        const char letter = format[i++];
        if (letter == '%') {
            out += '%';
        } else if (kIntegerLetters.find(letter) != std::string_view::npos) {
            const bool isSigned = letter == 'd' || letter == 'i' || letter == 'c';
            // 'p' prints as plain hexadecimal, without a 0x prefix.
            conversion += letter == 'i' ? 'd' : letter == 'p' ? 'x' : letter;
            const uint32_t value = next();
            char buffer[kIntegerBuffer];
            const int length =
                isSigned ? std::snprintf(buffer, sizeof buffer, conversion.c_str(), static_cast<int32_t>(value))
                         : std::snprintf(buffer, sizeof buffer, conversion.c_str(), value);
            // snprintf returns the untruncated length, so a width of 200 yields 200 while the
            // buffer holds 127 characters. Appending by length also keeps the zero byte of a %c
            // with value 0.
            if (length > 0) out.append(buffer, std::min<size_t>(static_cast<size_t>(length), sizeof buffer - 1));
        } else if (letter == 's') {
            conversion += 's';
            const uint32_t address = next();
            const std::string text = address == 0 ? std::string("(null)") : bus.readGuestString(address, kStringLimit);
            // The first call only measures; a padded string can be far longer than its text, up to
            // the field cap.
            const int length = std::snprintf(nullptr, 0, conversion.c_str(), text.c_str());
            if (length > 0) {
                std::vector<char> buffer(static_cast<size_t>(length) + 1);
                std::snprintf(buffer.data(), buffer.size(), conversion.c_str(), text.c_str());
                out.append(buffer.data(), static_cast<size_t>(length));
            }
        } else {
            // An unknown letter such as 'f' takes no value argument, though any '*' before it has
            // already taken its own.
            out.append(format.substr(start, i - start));
        }
    }
    return out;
}

}  // namespace orun::iop::detail
