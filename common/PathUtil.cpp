/*
 * Edits path text without touching the file system. Join builds its result through
 * AppendComponent, which collapses separator runs, while the other path functions only cut at the
 * last separator or dot and leave the rest as given. The returned views point into the caller's
 * text and must not outlive it.
 */
#include "common/PathUtil.h"

#include <utility>

#include "common/TextUtil.h"

namespace PathUtil {

namespace {

size_t lastSeparator(std::string_view path) {
    return path.find_last_of("/\\");
}

void trimSeparators(std::string& path, size_t keep) {
    while (path.size() > keep && path.back() == kSeparator) path.pop_back();
}

}  // namespace

void AppendComponent(std::string& target, std::string_view text) {
    target.reserve(target.size() + text.size());
    bool afterSeparator = false;
    size_t start = 0;
    if (!target.empty() && IsSeparator(target.back())) {
        afterSeparator = true;
    } else if (target.empty() && text.size() >= 3 && text[0] == '\\' && text[1] == '\\' && text[2] != '\\') {
        // Both slashes are written here and skipped in the text, since the loop would collapse
        // them: "\\\\host\\dir" becomes "//host/dir". Three leading backslashes miss this branch
        // and give a single "/".
        target = "//";
        afterSeparator = true;
        start = 2;
    }
    for (const char c : text.substr(start)) {
        if (IsSeparator(c)) {
            if (!afterSeparator) target.push_back(kSeparator);
            afterSeparator = true;
        } else {
            target.push_back(c);
            afterSeparator = false;
        }
    }
}

std::string Join(std::string_view a, std::string_view b) {
    std::string result;
    result.reserve(a.size() + b.size() + 1);
    AppendComponent(result, a);
    // Trimming down to nothing lets a root work as the first part: "/" becomes empty, regains its
    // separator, and joined with "usr" gives "/usr". An empty first part therefore also gives a
    // path that starts with "/".
    trimSeparators(result, 0);
    result.push_back(kSeparator);
    AppendComponent(result, b);
    trimSeparators(result, 1);  // the root is "/", not an empty path
    return result;
}

std::string ReplaceFileName(std::string_view path, std::string_view newName) {
    const size_t separator = lastSeparator(path);
    if (separator == std::string_view::npos) return std::string(newName);
    std::string result(path.substr(0, separator + 1));
    result.append(newName);
    return result;
}

std::string_view GetDirectory(std::string_view path) {
    const size_t separator = lastSeparator(path);
    return separator == std::string_view::npos ? std::string_view{} : path.substr(0, separator);
}

std::string_view GetFileName(std::string_view path) {
    const size_t separator = lastSeparator(path);
    return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

std::string_view GetFileTitle(std::string_view path) {
    const std::string_view name = GetFileName(path);
    // Only the last dot counts: "a.tar.gz" gives "a.tar", and ".profile" gives an empty title.
    const size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? name : name.substr(0, dot);
}

std::string_view GetExtension(std::string_view path) {
    const size_t dot = path.rfind('.');
    return dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
}

void SanitizeFileName(std::string& name, bool alsoReplaceSlashes) {
    constexpr std::string_view kReserved = "\"*:<>?|";
    std::string clean;
    clean.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        char32_t cp;
        i += TextUtil::DecodeUtf8CodePoint(name.data() + i, name.size() - i, &cp);
        // The test against 0x80 must come before the cast: U+013A cut to a char would be 0x3A, a
        // colon, and be replaced wrongly.
        const bool replace = cp < 0x20 || (cp < 0x80 && kReserved.find(static_cast<char>(cp)) != kReserved.npos) ||
                             (alsoReplaceSlashes && (cp == '/' || cp == '\\'));
        TextUtil::AppendUtf8CodePoint(clean, replace ? U'_' : cp);
    }
    if (!clean.empty() && clean.back() == '.') clean.back() = '_';
    name = std::move(clean);
}

}  // namespace PathUtil
