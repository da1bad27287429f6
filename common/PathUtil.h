#pragma once

#include <string>
#include <string_view>

// Path text. Paths are UTF-8; "/" and "\\" are both read as separators, "/" is the one written.
namespace PathUtil {

inline constexpr char kSeparator = '/';

constexpr bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

// Appends text to a path, writing each run of separators as one "/". Leading separators of the text are
// dropped when the target already ends in one; a text starting with exactly two backslashes on an empty
// target keeps them as the network prefix "//".
void AppendComponent(std::string& target, std::string_view text);

// a + "/" + b with separators normalised and trailing ones removed (a lone root "/" stays).
std::string Join(std::string_view a, std::string_view b);

// Everything up to and including the last separator, then the new name; the new name alone without one.
std::string ReplaceFileName(std::string_view path, std::string_view newName);

// The text before the last separator; an empty view (null pointer) without one.
std::string_view GetDirectory(std::string_view path);
// The text after the last separator; the whole path without one.
std::string_view GetFileName(std::string_view path);
// The file name cut before its last "."; the whole file name without one.
std::string_view GetFileTitle(std::string_view path);
// The text after the last "." anywhere in the path (separators are not considered); an empty view
// (null pointer) without one.
std::string_view GetExtension(std::string_view path);

// Makes a name safe for a file: control characters, "\"*:<>?|" and, with alsoReplaceSlashes, "/" and "\\"
// become "_"; ill-formed UTF-8 becomes U+FFFD; a final "." becomes "_".
void SanitizeFileName(std::string& name, bool alsoReplaceSlashes = true);

}  // namespace PathUtil
