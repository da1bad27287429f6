#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

// Text helpers. Text inside the program is UTF-8; UTF-16 (char16_t) appears only where an interface asks for it.
namespace TextUtil {

inline constexpr char32_t kInvalidCodePoint = 0xFFFFFFFF;

// Decodes the code point that starts at `bytes`, reading at most `remaining` bytes, and returns its length
// (1 to 4). Continuation bytes are not checked and over-long forms are accepted; a stray continuation byte,
// a lead byte above 0xF4 or a sequence cut short gives kInvalidCodePoint with length 1.
size_t DecodeUtf8CodePoint(const char* bytes, size_t remaining, char32_t* codePoint);

// Appends the UTF-8 form of a code point; values above U+10FFFF append U+FFFD.
void AppendUtf8CodePoint(std::string& text, char32_t codePoint);

// Replaces every occurrence, resuming after each inserted replacement (so it is never searched again).
void ReplaceAll(std::string& text, std::string_view search, std::string_view replacement);

// printf formatting into a new string; a format that fails gives an empty string.
std::string PrintfToString(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
std::string PrintfToStringV(const char* format, va_list args) __attribute__((format(gnu_printf, 1, 0)));

// UTF-8 to UTF-16 and back. Ill-formed input is not refused: each ill-formed part (a maximal invalid
// subsequence of UTF-8, an unpaired surrogate of UTF-16) becomes U+FFFD. The "Into" forms report success.
std::u16string Utf8ToWide(std::string_view text);
bool Utf8ToWideInto(std::u16string& out, std::string_view text);
std::string WideToUtf8(std::u16string_view text);
bool WideToUtf8Into(std::string& out, std::u16string_view text);

// ASCII case folding: only 'A' to 'Z' change, whatever the C locale; every other byte stays as it is.
constexpr char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ToLowerAscii(std::string_view text);
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

// "?" matches one character, "*" any run including none; with caseInsensitive both sides are lower-cased
// byte by byte (LowerAscii) first.
bool MatchesWildcard(const char* text, const char* pattern, bool caseInsensitive);

}  // namespace TextUtil
