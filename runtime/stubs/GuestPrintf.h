#pragma once
// The guest printf engine. It walks the guest's format string itself, takes every argument from the
// guest (argument registers then the guest stack, or a guest va_list) and formats each conversion:
// integers, characters and strings by its own code, floating-point and pointer conversions through
// the host's snprintf with a conversion format it rebuilds from the parsed one. The guest's format is
// never handed to the host formatter.
//
// Widths and precisions from the guest are capped at kMaxPrintfField, so no format can make the
// host build a field of more than that many characters.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/SmallString.h"

struct R5900Context;
class PS2Memory;

namespace ps2_stubs {

inline constexpr int32_t kMaxPrintfField = 4096;

// Arguments the way a variadic call leaves them: index 0-3 in a0-a3, 4-7 in t0-t3, 8 on at
// stackBase + (index - 8) * 4. A 64-bit argument takes an even-aligned pair, low word first.
struct GuestRegisterArgs {
    uint8_t* rdram;
    const R5900Context* ctx;
    PS2Memory* memory;
    uint32_t stackBase;  // the caller's sp + 16
    int32_t nextIndex;   // the first argument after the format
};

// Arguments from a guest va_list: one 8-byte slot each, low word first.
struct GuestVaCursor {
    uint8_t* rdram;
    PS2Memory* memory;
    uint32_t next;
};

// Where %s arguments are read from.
struct GuestStringReader {
    uint8_t* rdram;
    PS2Memory* memory;
};

uint32_t nextRegisterArg32(GuestRegisterArgs& args);
uint64_t nextRegisterArg64(GuestRegisterArgs& args);
uint64_t nextVaSlot(GuestVaCursor& args);

// One parsed conversion.
enum class PrintfLength : uint8_t { None, H, HH, L, LL, J, Z, T, BigL };
struct PrintfConversion {
    std::string flags;  // characters of "-+ #0" in order of appearance
    bool hasWidth = false;
    int32_t width = 0;
    bool hasPrecision = false;
    int32_t precision = -1;
    PrintfLength length = PrintfLength::None;
};

// The host format of one conversion: '%', a '-' for a negative width unless the flags hold one,
// the flags as they came (repeats kept), the absolute width, '.' and the precision (0 when negative),
// the length text, the conversion character. Built in place: only a run of flags longer than the
// inline room takes the heap.
class PrintfHostFormat {
public:
    PrintfHostFormat(const PrintfConversion& conversion, char type, const char* lengthText);
    PrintfHostFormat(const PrintfHostFormat&) = delete;
    PrintfHostFormat& operator=(const PrintfHostFormat&) = delete;

    const char* c_str() const { return m_text.c_str(); }
    std::string_view view() const { return m_text.view(); }

private:
    void appendNumber(int64_t value);

    SmallString<31> m_text;  // "%-+ #0" 4096 ".4096" "L" type
};
PrintfHostFormat formatPrintfConversion(const PrintfConversion& conversion, char type, const char* lengthText);

std::string formatGuestPrintf(std::string_view format, GuestRegisterArgs& args, const GuestStringReader& strings);
std::string formatGuestPrintfVa(std::string_view format, GuestVaCursor& args, const GuestStringReader& strings);

}  // namespace ps2_stubs
