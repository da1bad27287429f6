/*
 * Turns error codes into a kind and a one-line description. The From functions fill a blank record
 * and the Set functions the caller's, if there is one; for codes both go through the Assign
 * functions, which get the text from error_detail and put a fixed phrase in its place when it
 * comes back empty. SetText and AddPrefix change the record directly.
 */
#include "common/ErrorDesc.h"

#include <cctype>

#include <fmt/format.h>

namespace {

constexpr std::string_view kNoErrnoText = "<Could not get error message>";
constexpr std::string_view kNoSystemText = "<Could not resolve system error ID>";
constexpr size_t kSystemTextUnits = 128;  // the message table's output room, terminator included

}  // namespace

namespace error_detail {

// The size is tested before the trimming: 127 bytes pass, while 128 give an empty string even if
// the last ones are only a line end.
std::string FitSystemMessage(std::string_view message) {
    if (message.size() >= kSystemTextUnits) return {};
    while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back()))) message.remove_suffix(1);
    return std::string(message);
}

}  // namespace error_detail

ErrorDesc ErrorDesc::FromWin32(uint32_t code) {
    ErrorDesc record;
    AssignWin32(record, {}, code);
    return record;
}

ErrorDesc ErrorDesc::FromHResult(uint32_t hr) {
    ErrorDesc record;
    AssignHResult(record, {}, hr);
    return record;
}

void ErrorDesc::AssignErrno(ErrorDesc& record, std::string_view prefix, int err) {
    record.m_kind = Kind::Errno;
    const std::string text = error_detail::ErrnoText(err);
    record.m_description = fmt::format("{}errno {}: {}", prefix, err, text.empty() ? kNoErrnoText : text);
}

void ErrorDesc::AssignWin32(ErrorDesc& record, std::string_view prefix, uint32_t code) {
    record.m_kind = Kind::Win32;
    const std::string text = error_detail::SystemMessageText(code);
    record.m_description = fmt::format("{}Win32 Error {}: {}", prefix, code, text.empty() ? kNoSystemText : text);
}

// The code is padded to eight hex digits, so 0x80004001 reads "HRESULT 80004001: " and 5 reads
// "HRESULT 00000005: ".
void ErrorDesc::AssignHResult(ErrorDesc& record, std::string_view prefix, uint32_t hr) {
    record.m_kind = Kind::HResult;
    const std::string text = error_detail::SystemMessageText(hr);
    record.m_description = fmt::format("{}HRESULT {:08X}: {}", prefix, hr, text.empty() ? kNoSystemText : text);
}

void ErrorDesc::SetErrno(ErrorDesc* record, int err) {
    if (record) AssignErrno(*record, {}, err);
}

void ErrorDesc::SetErrno(ErrorDesc* record, std::string_view prefix, int err) {
    if (record) AssignErrno(*record, prefix, err);
}

void ErrorDesc::SetWin32(ErrorDesc* record, std::string_view prefix, uint32_t code) {
    if (record) AssignWin32(*record, prefix, code);
}

void ErrorDesc::SetHResult(ErrorDesc* record, std::string_view prefix, uint32_t hr) {
    if (record) AssignHResult(*record, prefix, hr);
}

void ErrorDesc::SetText(ErrorDesc* record, std::string_view text) {
    if (!record) return;
    record->m_kind = Kind::Text;
    record->m_description = text;
}

// Repeated calls put the latest prefix outermost: adding "b: " and then "a: " gives "a: b: text".
void ErrorDesc::AddPrefix(ErrorDesc* record, std::string_view prefix) {
    if (record) record->m_description.insert(0, prefix);
}
