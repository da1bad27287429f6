#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The error record of operations that can fail. Such an operation reports failure by its result and,
// when the caller passed a record (the pointer may be null), describes the failure in it.
class ErrorDesc {
public:
    enum class Kind : int32_t { None = 0, Errno = 1, Text = 3, Win32 = 4, HResult = 5 };

    ErrorDesc() = default;

    static ErrorDesc FromWin32(uint32_t code);
    static ErrorDesc FromHResult(uint32_t hr);

    // Assigners replace the description; the prefix goes in front, usually ending in ": ".
    static void AssignErrno(ErrorDesc& record, std::string_view prefix, int err);        // "{}errno {}: {}"
    static void AssignWin32(ErrorDesc& record, std::string_view prefix, uint32_t code);  // "{}Win32 Error {}: {}"
    static void AssignHResult(ErrorDesc& record, std::string_view prefix, uint32_t hr);  // "{}HRESULT {:08X}: {}"

    // Null-safe setters: what operations call with their caller's pointer.
    static void SetErrno(ErrorDesc* record, int err);
    static void SetErrno(ErrorDesc* record, std::string_view prefix, int err);
    static void SetWin32(ErrorDesc* record, std::string_view prefix, uint32_t code);
    static void SetHResult(ErrorDesc* record, std::string_view prefix, uint32_t hr);
    static void SetText(ErrorDesc* record, std::string_view text);
    static void AddPrefix(ErrorDesc* record, std::string_view prefix);  // the kind stays

    Kind GetKind() const { return m_kind; }
    const std::string& GetDescription() const { return m_description; }

private:
    Kind m_kind = Kind::None;
    std::string m_description;
};

namespace error_detail {

// The system's text for a Win32 code or HRESULT, trimmed of trailing white space; empty when there is none or
// when it does not fit the 127 characters a description takes from the message table.
std::string SystemMessageText(uint32_t id);
std::string FitSystemMessage(std::string_view message);
// The C library's text for an errno value; empty when it has none.
std::string ErrnoText(int err);

}  // namespace error_detail
