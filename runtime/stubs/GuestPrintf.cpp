/*
 * Expands a guest printf format into a host string in one left-to-right pass that copies literal
 * text and converts each specifier as it is met. The pass is a template over an argument source,
 * so one parser serves both calls whose arguments lie in registers and then on the guest stack,
 * and calls that walk a va_list in guest memory. Integers, characters and strings are laid out
 * here, while floats and pointers go to the host's snprintf under a rebuilt specifier. Arguments
 * must be fetched in format order, since each fetch moves a cursor that belongs to the caller.
 */
#include "runtime/stubs/GuestPrintf.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <string>

#include "runtime/abi/R5900Context.h"
#include "runtime/stubs/SdkCommon.h"

namespace ps2_stubs {
namespace {

constexpr std::string_view kFlagCharacters = "-+ #0";
constexpr int kFirstArgumentGpr = 4;
constexpr int32_t kRegisterArgumentWords = 8;  // a0-a3, t0-t3
constexpr size_t kHostFieldBuffer = 512;       // most host conversions fit; longer ones are measured

// Indexes 0-7 read the low words of GPR 4-11; later ones are 4-byte stack words, so index 9 reads
// stackBase + 4. A word that cannot be read counts as 0, and formatting goes on.
uint32_t registerArgumentWord(const GuestRegisterArgs& args, int32_t index) {
    if (index < kRegisterArgumentWords) return args.ctx->gpr[kFirstArgumentGpr + index].u32[0];
    const uint32_t address = args.stackBase + static_cast<uint32_t>(index - kRegisterArgumentWords) * 4;
    uint32_t word = 0;
    return readGuestWord(args.rdram, args.memory, address, word) ? word : 0;
}

// The two argument sources under one shape: a 32-bit and a 64-bit argument.
struct RegisterSource {
    // A reference, so copying the source into formatWith still advances the caller's cursor.
    GuestRegisterArgs& args;
    uint32_t arg32() { return nextRegisterArg32(args); }
    uint64_t arg64() { return nextRegisterArg64(args); }
};
struct VaSource {
    GuestVaCursor& args;
    // A 32-bit argument also uses up a whole 8-byte slot; its value is the low word.
    uint32_t arg32() { return static_cast<uint32_t>(nextVaSlot(args)); }
    uint64_t arg64() { return nextVaSlot(args); }
};

// The symmetric limit also keeps a '*' width of INT32_MIN from overflowing when Field negates it.
int32_t capField(int64_t value) {
    return static_cast<int32_t>(std::clamp<int64_t>(value, -kMaxPrintfField, kMaxPrintfField));
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Leaves i on the first non-digit. Saturating at each step keeps a long run of digits from
// overflowing, and no digits at all gives 0, which is what "%.f" means as a precision.
int32_t parseDecimal(std::string_view format, size_t& i) {
    int64_t value = 0;
    for (; i < format.size() && isDigit(format[i]); ++i)
        value = std::min<int64_t>(value * 10 + (format[i] - '0'), kMaxPrintfField);
    return static_cast<int32_t>(value);
}

PrintfLength parseLength(std::string_view format, size_t& i) {
    if (i >= format.size()) return PrintfLength::None;
    // Takes one modifier letter and a second only if it is the same: "lld" gives LL and leaves i
    // on 'd'.
    const auto twice = [&](PrintfLength one, PrintfLength two) {
        const char c = format[i++];
        if (i < format.size() && format[i] == c) {
            ++i;
            return two;
        }
        return one;
    };
    switch (format[i]) {
        case 'h':
            return twice(PrintfLength::H, PrintfLength::HH);
        case 'l':
            return twice(PrintfLength::L, PrintfLength::LL);
        case 'j':
            ++i;
            return PrintfLength::J;
        case 'z':
            ++i;
            return PrintfLength::Z;
        case 't':
            ++i;
            return PrintfLength::T;
        case 'L':
            ++i;
            return PrintfLength::BigL;
        default:
            return PrintfLength::None;
    }
}

// Decides how much an integer conversion fetches: 64 bits for ll and j, 32 bits for every other
// length, l, z and t included. A wrong answer would misplace all later arguments.
bool isWide(PrintfLength length) {
    return length == PrintfLength::LL || length == PrintfLength::J;
}

// The parsed flags, width and precision as the field they describe.
struct Field {
    bool left = false, plus = false, space = false, alternate = false, zero = false;
    int32_t width = 0;
    int32_t precision = -1;  // none

    explicit Field(const PrintfConversion& c) {
        for (char f : c.flags) {
            left |= f == '-';
            plus |= f == '+';
            space |= f == ' ';
            alternate |= f == '#';
            zero |= f == '0';
        }
        if (c.hasWidth) {
            // A negative '*' width means left-justified in its absolute value: -8 becomes left
            // with width 8.
            width = c.width < 0 ? -c.width : c.width;
            left |= c.width < 0;
        }
        if (c.hasPrecision) precision = std::max(c.precision, 0);
    }
};

void appendPadded(std::string& out, const Field& f, std::string_view text) {
    // Taking the larger size first keeps the unsigned subtraction from wrapping when the text is
    // wider than the field; such text is never cut.
    const size_t padding = f.width > 0 ? std::max<size_t>(f.width, text.size()) - text.size() : 0;
    if (!f.left) out.append(padding, ' ');
    out.append(text);
    if (f.left) out.append(padding, ' ');
}

// d, i, o, u, x, X under C's rules for flags, width and precision.
void appendInteger(std::string& out, const Field& f, char type, uint64_t magnitude, bool negative) {
    const unsigned base = type == 'o' ? 8 : (type == 'x' || type == 'X') ? 16 : 10;
    const char* digitSet = type == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    // The longest case, a 64-bit value in octal, has 22 digits.
    char buffer[24];
    char* const end = buffer + sizeof buffer;
    char* digits = end;
    // Digits are written backwards from the end. Zero produces none, so whether a '0' appears is
    // left to the zero count below.
    for (uint64_t v = magnitude; v != 0; v /= base) *--digits = digitSet[v % base];
    const auto digitCount = static_cast<int32_t>(end - digits);

    // With precision 5, 42 gets three zeros: "00042". Zero prints as "0" without a precision, and
    // as nothing with precision 0.
    int32_t zeros = f.precision >= 0 ? std::max(f.precision - digitCount, 0) : (digitCount == 0 ? 1 : 0);
    // '#' makes octal start with 0, adding one only if none is there yet: 8 gives "010". The
    // digitCount test must come first, as digits points past the buffer when there are none.
    if (type == 'o' && f.alternate && zeros == 0 && (digitCount == 0 || *digits != '0')) zeros = 1;

    char prefix[2];
    int32_t prefixLength = 0;
    if (type == 'd' || type == 'i') {
        if (negative)
            prefix[prefixLength++] = '-';
        else if (f.plus)
            prefix[prefixLength++] = '+';
        else if (f.space)
            prefix[prefixLength++] = ' ';
    } else if ((type == 'x' || type == 'X') && f.alternate && magnitude != 0) {
        // The type letter doubles as the prefix letter, giving 0x or 0X; zero gets no prefix.
        prefix[prefixLength++] = '0';
        prefix[prefixLength++] = type;
    }

    int32_t padding = std::max(f.width - (prefixLength + zeros + digitCount), 0);
    // The 0 flag turns the padding into zeros between sign and digits, unless '-' or a precision
    // is given: "%+06d" of 42 has padding 3 and yields "+00042".
    if (!f.left && f.zero && f.precision < 0) {
        zeros += padding;
        padding = 0;
    }
    if (!f.left) out.append(padding, ' ');
    out.append(prefix, prefixLength);
    out.append(zeros, '0');
    out.append(digits, digitCount);
    if (f.left) out.append(padding, ' ');
}

// A conversion whose text is the host's: a conversion format of our own making and one value.
template <typename Value>
bool appendHostConversion(std::string& out, const char* spec, Value value) {
    char buffer[kHostFieldBuffer];
    const int length = std::snprintf(buffer, sizeof buffer, spec, value);
    if (length < 0) return false;
    // Strictly less, because snprintf's length leaves out the terminating NUL; a length of 512 was
    // already truncated.
    if (static_cast<size_t>(length) < sizeof buffer) {
        out.append(buffer, length);
        return true;
    }
    const size_t at = out.size();
    // The second call formats straight into out, which needs one extra byte for the NUL; the last
    // resize drops it again.
    out.resize(at + length + 1);
    std::snprintf(out.data() + at, length + 1, spec, value);
    out.resize(at + length);
    return true;
}

// The guest value is 64 bits wide even under the L modifier. It is widened to the host's long
// double there so that the argument matches the "L" in the specifier; other length modifiers are
// not passed on.
void appendFloat(std::string& out, const PrintfConversion& c, char type, double value) {
    const bool longDouble = c.length == PrintfLength::BigL;
    const PrintfHostFormat spec = formatPrintfConversion(c, type, longDouble ? "L" : nullptr);
    const bool done = longDouble ? appendHostConversion(out, spec.c_str(), static_cast<long double>(value))
                                 : appendHostConversion(out, spec.c_str(), value);
    if (!done) appendHostConversion(out, "%f", value);
}

void appendPointer(std::string& out, const PrintfConversion& c, uint32_t value) {
    const PrintfHostFormat spec = formatPrintfConversion(c, 'p', nullptr);
    // The text is whatever the host prints for %p, so its look depends on the host's C library.
    if (!appendHostConversion(out, spec.c_str(), reinterpret_cast<void*>(static_cast<uintptr_t>(value)))) {
        char buffer[16];
        out.append(buffer, std::snprintf(buffer, sizeof buffer, "0x%x", value));
    }
}

// i is the read position and percent the start of the current conversion, kept so that a
// conversion that cannot be carried out is copied to the output as written.
template <typename Source>
std::string formatWith(std::string_view format, Source source, const GuestStringReader& strings) {
    std::string out;
    out.reserve(format.size() + 32);
    size_t i = 0;
    while (i < format.size()) {
        const size_t percent = format.find('%', i);
        if (percent == std::string_view::npos) {
            out.append(format.substr(i));
            break;
        }
        out.append(format.substr(i, percent - i));
        i = percent + 1;
        // Only an immediate "%%" is the escape. "%5%" is parsed as a conversion, ends in the
        // default case and comes out unchanged.
        if (i < format.size() && format[i] == '%') {
            out.push_back('%');
            ++i;
            continue;
        }

        PrintfConversion c;
        // Flags are taken before the width, so in "%05d" the 0 is a flag and the width is 5.
        while (i < format.size() && kFlagCharacters.find(format[i]) != std::string_view::npos)
            c.flags.push_back(format[i++]);
        if (i < format.size() && format[i] == '*') {
            c.hasWidth = true;
            c.width = capField(static_cast<int32_t>(source.arg32()));
            ++i;
        } else if (i < format.size() && isDigit(format[i])) {
            c.hasWidth = true;
            c.width = parseDecimal(format, i);
        }
        if (i < format.size() && format[i] == '.') {
            c.hasPrecision = true;
            c.precision = 0;
            ++i;
            if (i < format.size() && format[i] == '*') {
                c.precision = capField(static_cast<int32_t>(source.arg32()));
                ++i;
            } else {
                c.precision = parseDecimal(format, i);
            }
            if (c.precision < 0) c.precision = -1;
        }
        c.length = parseLength(format, i);
        // The format ended inside a conversion, so its text is kept: "100%" prints as "100%".
        if (i >= format.size()) {
            out.append(format.substr(percent));
            break;
        }

        const char type = format[i++];
        switch (type) {
            case 'd':
            case 'i': {
                const int64_t value = isWide(c.length) ? static_cast<int64_t>(source.arg64())
                                                       : int64_t{static_cast<int32_t>(source.arg32())};
                // Negating as unsigned is defined even for the lowest int64_t, whose magnitude
                // does not fit the signed type.
                const uint64_t magnitude = value < 0 ? uint64_t{0} - static_cast<uint64_t>(value) : value;
                appendInteger(out, Field(c), type, magnitude, value < 0);
                break;
            }
            case 'o':
            case 'u':
            case 'x':
            case 'X':
                // A 32-bit argument is zero-extended, so -1 under "%x" prints ffffffff.
                appendInteger(out, Field(c), type, isWide(c.length) ? source.arg64() : source.arg32(), false);
                break;
            case 'a':
            case 'A':
            case 'e':
            case 'E':
            case 'f':
            case 'F':
            case 'g':
            case 'G':
                appendFloat(out, c, type, std::bit_cast<double>(source.arg64()));
                break;
            case 'c': {
                Field f(c);
                f.precision = -1;
                const char byte = static_cast<char>(source.arg32());
                // The explicit length of 1 lets a NUL character through into the result.
                appendPadded(out, f, std::string_view(&byte, 1));
                break;
            }
            case 's': {
                const uint32_t address = source.arg32();
                // A null address becomes text that still obeys width and precision: "%.3s" prints
                // "(nu". Other strings are cut at kStringArgumentLimit bytes before the precision
                // applies.
                const std::string text =
                    address == 0 ? std::string("(null)")
                                 : readGuestCString(strings.rdram, strings.memory, address, kStringArgumentLimit);
                const Field f(c);
                std::string_view shown(text);
                if (f.precision >= 0) shown = shown.substr(0, f.precision);
                appendPadded(out, f, shown);
                break;
            }
            case 'p':
                appendPointer(out, c, source.arg32());
                break;
            case 'n':
                source.arg32();
                break;  // consumed; guest memory is not written
            default:
                // An unknown type fetches no value, so the next conversion gets the argument this
                // one might have meant.
                out.append(format.substr(percent, i - percent));
                break;
        }
    }
    return out;
}

}  // namespace

uint32_t nextRegisterArg32(GuestRegisterArgs& args) {
    return registerArgumentWord(args, args.nextIndex++);
}

// A 64-bit argument starts at an even index, low word first: from index 1 it skips to 2 and takes
// 2 and 3. As the register words are even in number, a pair never straddles registers and stack.
uint64_t nextRegisterArg64(GuestRegisterArgs& args) {
    args.nextIndex += args.nextIndex & 1;
    const uint64_t low = registerArgumentWord(args, args.nextIndex);
    const uint64_t high = registerArgumentWord(args, args.nextIndex + 1);
    args.nextIndex += 2;
    return low | high << 32;
}

// Each half that cannot be read counts as 0 on its own, and the cursor moves on 8 bytes
// regardless, so later slots stay aligned.
uint64_t nextVaSlot(GuestVaCursor& args) {
    uint32_t low = 0, high = 0;
    if (!readGuestWord(args.rdram, args.memory, args.next, low)) low = 0;
    if (!readGuestWord(args.rdram, args.memory, args.next + 4, high)) high = 0;
    args.next += 8;
    return uint64_t{low} | uint64_t{high} << 32;
}

// Rebuilds the specifier with '*' values written out as numbers: width -8, precision 3 and type f
// give "%-8.3f". The '-' is added only if the flags lack one.
PrintfHostFormat::PrintfHostFormat(const PrintfConversion& c, char type, const char* lengthText) {
    m_text.append('%');
    if (c.hasWidth && c.width < 0 && c.flags.find('-') == std::string::npos) m_text.append('-');
    m_text.append(c.flags);
    if (c.hasWidth) appendNumber(c.width < 0 ? -int64_t{c.width} : int64_t{c.width});
    if (c.hasPrecision) {
        m_text.append('.');
        appendNumber(std::max(c.precision, 0));
    }
    if (lengthText) m_text.append(lengthText);
    m_text.append(type);
}

// Expects a value of 0 or more, as a negative remainder would not give a digit; the callers pass
// absolute or clamped numbers. The loop runs at least once, so 0 is written as "0".
void PrintfHostFormat::appendNumber(int64_t value) {
    char digits[24];
    char* const end = digits + sizeof digits;
    char* first = end;
    do {
        *--first = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    m_text.append(std::string_view(first, static_cast<size_t>(end - first)));
}

PrintfHostFormat formatPrintfConversion(const PrintfConversion& c, char type, const char* lengthText) {
    return PrintfHostFormat(c, type, lengthText);
}

// On return args stands past the last argument the format consumed.
std::string formatGuestPrintf(std::string_view format, GuestRegisterArgs& args, const GuestStringReader& strings) {
    return formatWith(format, RegisterSource{args}, strings);
}

std::string formatGuestPrintfVa(std::string_view format, GuestVaCursor& args, const GuestStringReader& strings) {
    return formatWith(format, VaSource{args}, strings);
}

}  // namespace ps2_stubs
