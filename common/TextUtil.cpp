/*
 * Converts text between UTF-8 and UTF-16, formats printf-style strings, and replaces, compares and
 * matches text. Both converters work one code point at a time: decodeStrict feeds Utf8ToWideInto,
 * and WideToUtf8Into passes its result to AppendUtf8CodePoint. Ill-formed input does not stop
 * them, as each bad piece becomes U+FFFD. DecodeUtf8CodePoint stands apart: it checks less and
 * reports kInvalidCodePoint instead of a replacement.
 */
#include "common/TextUtil.h"

#include <cstdio>

namespace TextUtil {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kLastCodePoint = 0x10FFFF;

uint8_t byteAt(const char* bytes, size_t i) {
    return static_cast<uint8_t>(bytes[i]);
}

// Strict decoding for the converters: returns the code point and advances `i` past it, or returns
// kReplacement and advances past the longest prefix of a well-formed sequence (at least one byte).
char32_t decodeStrict(std::string_view text, size_t& i) {
    const uint8_t b0 = static_cast<uint8_t>(text[i++]);
    if (b0 < 0x80) return b0;
    size_t more;
    uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
    char32_t cp;
    // C0 and C1 could only begin over-long forms of ASCII, so two-byte sequences start at C2.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        more = 1, cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        more = 2, cp = b0 & 0x0F;
        if (b0 == 0xE0) low = 0xA0;   // no over-long forms
        if (b0 == 0xED) high = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        more = 3, cp = b0 & 0x07;
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return kReplacement;
    }
    for (size_t k = 0; k < more; ++k) {
        if (i >= text.size()) return kReplacement;
        const uint8_t b = static_cast<uint8_t>(text[i]);
        // The offending byte is not consumed, so it is read again as a first byte: E2 82 41 gives
        // one U+FFFD and then 'A'.
        if (b < low || b > high) return kReplacement;
        cp = (cp << 6) | (b & 0x3F);
        low = 0x80, high = 0xBF;
        ++i;
    }
    return cp;
}

bool isHighSurrogate(char16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool isLowSurrogate(char16_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

}  // namespace

// Needs at least one byte. The first byte alone sets the length, and later bytes are only masked
// to their low 6 bits, so E2 82 AC gives 0x20AC. A first byte that fits no form, or a sequence cut
// off by remaining, yields kInvalidCodePoint and a step of 1, so a caller's loop still moves on.
size_t DecodeUtf8CodePoint(const char* bytes, size_t remaining, char32_t* codePoint) {
    const uint8_t b0 = byteAt(bytes, 0);
    if (b0 < 0x80) {
        *codePoint = b0;
        return 1;
    }
    if ((b0 & 0xE0) == 0xC0 && remaining >= 2) {
        *codePoint = (char32_t{b0 & 0x1Fu} << 6) | (byteAt(bytes, 1) & 0x3Fu);
        return 2;
    }
    if ((b0 & 0xF0) == 0xE0 && remaining >= 3) {
        *codePoint = (char32_t{b0 & 0x0Fu} << 12) | ((byteAt(bytes, 1) & 0x3Fu) << 6) | (byteAt(bytes, 2) & 0x3Fu);
        return 3;
    }
    if ((b0 & 0xF8) == 0xF0 && b0 <= 0xF4 && remaining >= 4) {
        *codePoint = (char32_t{b0 & 0x07u} << 18) | ((byteAt(bytes, 1) & 0x3Fu) << 12) |
                     ((byteAt(bytes, 2) & 0x3Fu) << 6) | (byteAt(bytes, 3) & 0x3Fu);
        return 4;
    }
    *codePoint = kInvalidCodePoint;
    return 1;
}

// Picks the shortest form for c and splits it into groups of 6 bits from the low end: U+20AC
// becomes 2, 02 and 2C, written as E2 82 AC.
void AppendUtf8CodePoint(std::string& text, char32_t c) {
    if (c < 0x80) {
        text.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        text.push_back(static_cast<char>(0xC0 | (c >> 6)));
        text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c <= 0xFFFF) {  // surrogate values are encoded like any other
        text.push_back(static_cast<char>(0xE0 | (c >> 12)));
        text.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c <= kLastCodePoint) {
        text.push_back(static_cast<char>(0xF0 | (c >> 18)));
        text.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        text.append("\xEF\xBF\xBD");
    }
}

void ReplaceAll(std::string& text, std::string_view search, std::string_view replacement) {
    if (text.empty() || search.empty()) return;
    for (size_t pos = 0; text.size() - pos >= search.size();) {
        pos = text.find(search, pos);
        if (pos == std::string::npos) break;
        text.replace(pos, search.size(), replacement);
        // Skips the text just put in, so a replacement that contains search does not loop: "a" to
        // "aa" turns "aa" into "aaaa".
        pos += replacement.size();
    }
}

std::string PrintfToString(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = PrintfToStringV(format, args);
    va_end(args);
    return text;
}

std::string PrintfToStringV(const char* format, va_list args) {
    // The measuring pass uses up a va_list, so it gets a copy and args stays fresh for the second
    // pass.
    va_list measureArgs;
    va_copy(measureArgs, args);
    const int length = std::vsnprintf(nullptr, 0, format, measureArgs);
    va_end(measureArgs);
    if (length <= 0) return {};
    std::string text(static_cast<size_t>(length), '\0');
    if (std::vsnprintf(text.data(), text.size() + 1, format, args) != length) return {};
    return text;
}

bool Utf8ToWideInto(std::u16string& out, std::string_view text) {
    out.clear();
    // Enough for any input, as there are never more units than bytes: even a four-byte sequence
    // gives just two.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const char32_t cp = decodeStrict(text, i);
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600 after the subtraction, whose upper and lower 10 bits give D83D
            // and DE00.
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return true;
}

std::u16string Utf8ToWide(std::string_view text) {
    std::u16string out;
    Utf8ToWideInto(out, text);
    return out;
}

bool WideToUtf8Into(std::string& out, std::u16string_view text) {
    out.clear();
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        char32_t cp = u;
        // The second half of a pair is consumed by ++i here. A half without its partner becomes
        // U+FFFD.
        if (isHighSurrogate(u) && i + 1 < text.size() && isLowSurrogate(text[i + 1]))
            cp = 0x10000 + ((char32_t{u} - 0xD800) << 10) + (text[++i] - 0xDC00);
        else if (isHighSurrogate(u) || isLowSurrogate(u))
            cp = kReplacement;
        AppendUtf8CodePoint(out, cp);
    }
    return true;
}

std::string WideToUtf8(std::u16string_view text) {
    std::string out;
    WideToUtf8Into(out, text);
    return out;
}

std::string ToLowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = LowerAscii(c);
    return out;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    // Equal lengths let the loop index both views with one counter.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

bool MatchesWildcard(const char* text, const char* pattern, bool caseInsensitive) {
    const auto same = [caseInsensitive](char a, char b) {
        if (!caseInsensitive) return a == b;
        return LowerAscii(a) == LowerAscii(b);
    };
    // Up to the first star there is no choice, so a mismatch is final. If text remains after this
    // loop, pattern is at a star, so starPattern is set before the fallback below uses it.
    while (*text && *pattern != '*') {
        if (*pattern != '?' && !same(*pattern, *text)) return false;
        ++text, ++pattern;
    }
    const char* starPattern = nullptr;
    const char* starText = nullptr;
    while (*text) {
        if (*pattern == '*') {
            if (!*++pattern) return true;
            starPattern = pattern;
            starText = text + 1;
        } else if (*pattern == '?' || same(*pattern, *text)) {
            ++text, ++pattern;
        } else {
            // Lets the last star swallow one byte more and tries again: "a*bd" on "abcbd" fails at
            // c, then restarts at "cbd" and at "bd", which fits. Earlier stars need no retry.
            pattern = starPattern;
            text = starText++;
        }
    }
    while (*pattern == '*') ++pattern;
    // Leftover stars match the empty rest; anything else left in the pattern means the text ended
    // too early.
    return !*pattern;
}

}  // namespace TextUtil
