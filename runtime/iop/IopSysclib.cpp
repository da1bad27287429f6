// The sysclib library ("sysclib"): the IOP's C library of memory and string functions, character
// classes, number parsing and sprintf, worked on IOP memory through the bus byte by byte (so strings may
// lie in any window). Scans marked bounded look at no more than 0x100000 bytes.

#include "runtime/iop/IopSysclib.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/iop/IopPrintf.h"

namespace orun::iop::detail {

namespace {

// Ends a scan over memory that holds no NUL; stringLength then answers the bound itself as the
// length.
constexpr uint32_t kBound = 0x10'0000;
constexpr size_t kSetLimit = 4096;  // character sets, needles, formats and number texts

// The values are single bits so that one character can carry several: 'A' gives 0x41, a space 0x88
// and a tab 0x28.
enum CharacterClass : uint32_t {
    kUpper = 0x01,
    kLower = 0x02,
    kDigit = 0x04,
    kSpace = 0x08,
    kPunctuation = 0x10,
    kControl = 0x20,
    kHexLetter = 0x40,
    kBlank = 0x80,
};

// The order of the tests matters: 9 to 13 must be caught before the general control test, or tab
// and newline would lose their space bit. Punctuation is what remains between 0x21 and 0x7E, and
// bytes from 0x80 up have no class.
uint32_t characterClass(uint8_t c) {
    if (c >= '0' && c <= '9') return kDigit;
    if (c >= 'A' && c <= 'F') return kUpper | kHexLetter;
    if (c >= 'G' && c <= 'Z') return kUpper;
    if (c >= 'a' && c <= 'f') return kLower | kHexLetter;
    if (c >= 'g' && c <= 'z') return kLower;
    if (c == ' ') return kSpace | kBlank;
    if (c >= 9 && c <= 13) return kSpace | kControl;
    if (c < 0x20 || c == 0x7F) return kControl;
    if (c < 0x7F) return kPunctuation;
    return 0;
}

// Bytes compare as unsigned values, so 0x80 against 0x7F gives 1. The result lies between -255 and
// 255 and cannot overflow.
int32_t difference(uint8_t a, uint8_t b) {
    return static_cast<int32_t>(a) - static_cast<int32_t>(b);
}

}  // namespace

uint32_t IopSysclib::stringLength(uint32_t address, uint32_t limit) {
    uint32_t n = 0;
    while (n < limit && m_bus.read8(address + n) != 0) ++n;
    return n;
}

void IopSysclib::copyString(uint32_t destination, uint32_t source, uint32_t limit) {
    for (uint32_t i = 0; i < limit; ++i) {
        const uint8_t c = m_bus.read8(source + i);
        m_bus.write8(destination + i, c);
        if (c == 0) return;
    }
}

// Cases work on the argument registers read at entry and leave their answer in a local v0, written
// to the register after the switch. An unknown index returns false with the register untouched.
// Inside the search loops a break leaves only the loop; the break after it ends the case.
bool IopSysclib::dispatchImport(uint16_t index, IopCpuState& s) {
    const uint32_t a0 = s.gpr[kGprA0];
    const uint32_t a1 = s.gpr[kGprA1];
    const uint32_t a2 = s.gpr[kGprA2];
    const auto byte = [&](uint32_t address) { return m_bus.read8(address); };
    const auto inSet = [](const std::string& set, uint8_t c) {
        return set.find(static_cast<char>(c)) != std::string::npos;
    };
    // Zero doubles as the answer for "not found" and "equal", so searches and comparisons set v0
    // only on a hit or a difference.
    uint32_t v0 = 0;
    switch (index) {
        case 4:  // setjmp
        case 9:  // the class table: none
        case 18:
        case 35:
        case 37:
        case 43:  // strtok, atob, strtok_r
            break;
        case 5:  // longjmp: no jump is made
            // A value of 0 becomes 1, as C asks of longjmp, since 0 would look like the first
            // return of setjmp; 5 stays 5.
            v0 = a1 == 0 ? 1 : a1;
            break;
        case 6: {
            const uint8_t c = a0 & 0xFF;
            v0 = c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
            break;
        }
        case 7: {
            const uint8_t c = a0 & 0xFF;
            v0 = c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
            break;
        }
        case 8:
            v0 = characterClass(a0 & 0xFF);
            break;
        case 10:  // memchr
            for (uint32_t i = 0; i < a2; ++i)
                if (byte(a0 + i) == (a1 & 0xFF)) {
                    v0 = a0 + i;
                    break;
                }
            break;
        case 11:
        case 15:  // memcmp, bcmp
            // The first differing byte decides. 0x10 against 0x20 gives -16, held in v0 as
            // 0xFFFFFFF0; a length of zero compares equal.
            for (uint32_t i = 0; i < a2; ++i)
                if (const int32_t d = difference(byte(a0 + i), byte(a1 + i)); d != 0) {
                    v0 = static_cast<uint32_t>(d);
                    break;
                }
            break;
        case 12:  // memcpy
            // Reads and writes alternate upwards, so a destination overlapping the source from
            // above would read bytes already replaced. Overlapping blocks are the business of
            // memmove below.
            for (uint32_t i = 0; i < a2; ++i) m_bus.write8(a0 + i, byte(a1 + i));
            v0 = a0;
            break;
        case 13: {  // memmove: the source is read whole first; outside IOP RAM nothing is stored
            const uint32_t destination = a0 & IopBus::kPhysicalMask;
            // The sum is formed in 64 bits because it could wrap in 32: 0x1000 + 0xFFFFF000 would
            // become 0 and pass. The test also keeps the temporary buffer no larger than IOP RAM.
            if (uint64_t{destination} + a2 <= IopBus::kRamSize) {
                std::vector<uint8_t> bytes(a2);
                for (uint32_t i = 0; i < a2; ++i) bytes[i] = byte(a1 + i);
                m_bus.writeBlock(a0, bytes.data(), bytes.size());
            }
            v0 = a0;
            break;
        }
        case 14:  // memset
            for (uint32_t i = 0; i < a2; ++i) m_bus.write8(a0 + i, static_cast<uint8_t>(a1));
            v0 = a0;
            break;
        case 16:  // bcopy
            // The source comes first here, the reverse of memcpy, and v0 stays 0.
            for (uint32_t i = 0; i < a2; ++i) m_bus.write8(a1 + i, byte(a0 + i));
            break;
        case 17:  // bzero
            // The length is in a1, as there is no fill value to pass.
            for (uint32_t i = 0; i < a1; ++i) m_bus.write8(a0 + i, 0);
            break;
        case 19:
        case 42: {  // sprintf, vsprintf
            const std::string format = m_bus.readGuestString(a1, kSetLimit);
            // Output is finished in a host string before the first guest write, so a destination
            // that overlaps the format or a string argument does not disturb the result. Registers
            // 0 and 1 hold destination and format, hence arguments from 2; vsprintf finds its list
            // at a2.
            const std::string text = formatIopPrintf(
                m_bus, format, index == 19 ? registerPrintfArgs(m_bus, s, 2) : listPrintfArgs(m_bus, a2));
            for (size_t i = 0; i < text.size(); ++i)
                m_bus.write8(a0 + static_cast<uint32_t>(i), static_cast<uint8_t>(text[i]));
            // The NUL is stored but not counted: "ab" writes three bytes and answers 2.
            m_bus.write8(a0 + static_cast<uint32_t>(text.size()), 0);
            v0 = static_cast<uint32_t>(text.size());
            break;
        }
        case 20:  // strcat
            // The copy starts on the destination's own NUL and replaces it.
            copyString(a0 + stringLength(a0, kBound), a1, kBound);
            v0 = a0;
            break;
        case 21:
        case 25:  // strchr, index
            for (uint32_t i = 0; i < kBound; ++i) {
                const uint8_t c = byte(a0 + i);
                // The match is tested before the end, so a search for 0 finds the terminator's
                // address instead of failing.
                if (c == (a1 & 0xFF)) {
                    v0 = a0 + i;
                    break;
                }
                if (c == 0) break;
            }
            break;
        case 22:  // strcmp
            for (uint32_t i = 0; i < kBound; ++i) {
                const uint8_t x = byte(a0 + i);
                const uint8_t y = byte(a1 + i);
                if (x != y) {
                    v0 = static_cast<uint32_t>(difference(x, y));
                    break;
                }
                // Equal bytes that are both NUL end the strings together and leave 0. For "ab"
                // against "abc" the third bytes differ, giving 0 - 99 = -99.
                if (x == 0) break;
            }
            break;
        case 23:  // strcpy
            copyString(a0, a1, UINT32_MAX);
            v0 = a0;
            break;
        case 24:
        case 33: {  // strcspn, strspn
            const std::string set = m_bus.readGuestString(a1, kSetLimit);
            // One loop serves both: strspn runs while bytes are in the set, strcspn while they are
            // not. For "abc1", strspn with "abc" and strcspn with "1" both answer 3. The separate
            // NUL test is what stops strcspn when no byte matches.
            const bool wantInSet = index == 33;
            uint32_t n = 0;
            for (; n < kBound; ++n) {
                const uint8_t c = byte(a0 + n);
                if (c == 0 || inSet(set, c) != wantInSet) break;
            }
            v0 = n;
            break;
        }
        case 26:
        case 32:  // strrchr, rindex
            for (uint32_t i = 0; i < kBound; ++i) {
                const uint8_t c = byte(a0 + i);
                // Later matches overwrite earlier ones, so 'a' in "abca" gives a0 + 3. Testing
                // before the end check lets a search for 0 find the terminator.
                if (c == (a1 & 0xFF)) v0 = a0 + i;
                if (c == 0) break;
            }
            break;
        case 27:
            v0 = stringLength(a0, kBound);
            break;
        case 28: {  // strncat
            const uint32_t end = a0 + stringLength(a0, kBound);
            uint32_t n = 0;
            // a2 limits the bytes taken from the source, not the total: "ab" with "cdef" and a2 =
            // 2 becomes "abcd". The NUL comes on top, so up to a2 + 1 bytes are written.
            for (; n < a2 && n < kBound; ++n) {
                const uint8_t c = byte(a1 + n);
                if (c == 0) break;
                m_bus.write8(end + n, c);
            }
            m_bus.write8(end + n, 0);
            v0 = a0;
            break;
        }
        case 29:  // strncmp
            for (uint32_t i = 0; i < a2; ++i) {
                const uint8_t x = byte(a0 + i);
                const uint8_t y = byte(a1 + i);
                if (x != y) {
                    v0 = static_cast<uint32_t>(difference(x, y));
                    break;
                }
                if (x == 0) break;
            }
            break;
        case 30: {  // strncpy
            bool ended = false;
            for (uint32_t i = 0; i < a2; ++i) {
                // Once the source's NUL has been seen it is read no further and zeros fill the
                // rest: "hi" with a2 = 4 writes h, i, 0, 0. A source of a2 or more characters
                // leaves no NUL, as in C.
                const uint8_t c = ended ? 0 : byte(a1 + i);
                ended = ended || c == 0;
                m_bus.write8(a0 + i, c);
            }
            v0 = a0;
            break;
        }
        case 31: {  // strpbrk
            const std::string set = m_bus.readGuestString(a1, kSetLimit);
            for (uint32_t i = 0; i < kBound; ++i) {
                const uint8_t c = byte(a0 + i);
                if (c == 0) break;
                if (inSet(set, c)) {
                    v0 = a0 + i;
                    break;
                }
            }
            break;
        }
        case 34: {  // strstr
            const std::string needle = m_bus.readGuestString(a1, kSetLimit);
            // An empty needle matches at the start, as C defines it.
            if (needle.empty()) {
                v0 = a0;
                break;
            }
            const std::string haystack = m_bus.readGuestString(a0, kBound);
            if (const size_t at = haystack.find(needle); at != std::string::npos) v0 = a0 + static_cast<uint32_t>(at);
            break;
        }
        case 36:
        case 38: {  // strtol, strtoul
            const std::string text = m_bus.readGuestString(a0, kSetLimit);
            char* end = nullptr;
            const int base = static_cast<int32_t>(a2);
            v0 = index == 36 ? static_cast<uint32_t>(std::strtol(text.c_str(), &end, base))
                             : static_cast<uint32_t>(std::strtoul(text.c_str(), &end, base));
            // The parser stops at a pointer into the host copy, so its offset is added to a0 to
            // make a guest address. For " 42x" in base 10 the offset is 3 and a0 + 3 is stored; a
            // null a1 asks for no end address.
            if (a1 != 0) m_bus.write32(a1, a0 + static_cast<uint32_t>(end - text.c_str()));
            break;
        }
        case 40:  // word copy
            // a2 counts words, not bytes: 3 moves 12 bytes.
            for (uint32_t i = 0; i < a2; ++i) m_bus.write32(a0 + 4 * i, m_bus.read32(a1 + 4 * i));
            v0 = a0;
            break;
        case 41:  // word set
            for (uint32_t i = 0; i < a2; ++i) m_bus.write32(a0 + 4 * i, a1);
            v0 = a0;
            break;
        default:
            return false;
    }
    s.gpr[kGprV0] = v0;
    return true;
}

}  // namespace orun::iop::detail
