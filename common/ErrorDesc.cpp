#include "common/ErrorDesc.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace {

constexpr std::string_view kNoErrnoText = "<Could not get error message>";
constexpr std::string_view kNoSystemText = "<Could not resolve system error ID>";
constexpr size_t kErrnoTextBuffer = 128;
constexpr size_t kSystemTextUnits = 128;  // the message table's output room, terminator included

// strerror_r comes in two forms; both end up here.
[[maybe_unused]] const char* errnoText(int result, const char* buffer) {
    return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* errnoText(const char* result, const char*) {
    return result;
}

// There is no message table of Win32 codes here: the codes the layers above can still produce are answered
// with the text of the errno value that means the same.
struct Win32Meaning {
    uint32_t code;
    int err;
};
constexpr Win32Meaning kWin32Meanings[] = {
    {0, 0},        {1, ENOSYS},      {2, ENOENT},   {3, ENOENT},         {4, EMFILE},    {5, EACCES},
    {6, EBADF},    {8, ENOMEM},      {14, ENOMEM},  {15, ENODEV},        {19, EROFS},    {32, EBUSY},
    {39, ENOSPC},  {80, EEXIST},     {87, EINVAL},  {112, ENOSPC},       {122, ENOBUFS}, {123, EINVAL},
    {126, ENOENT}, {145, ENOTEMPTY}, {183, EEXIST}, {206, ENAMETOOLONG}, {267, ENOTDIR}, {1460, ETIMEDOUT},
};
// HRESULTs outside the Win32 facility that have an errno meaning.
constexpr Win32Meaning kHResultMeanings[] = {
    {0x80004001u, ENOSYS},     // not implemented
    {0x80004003u, EFAULT},     // invalid pointer
    {0x80004004u, ECANCELED},  // aborted
};
constexpr uint32_t kWin32FacilityMask = 0xFFFF0000u;
constexpr uint32_t kWin32Facility = 0x80070000u;

std::string errnoMessage(int err) {
    char buffer[kErrnoTextBuffer];
    const char* text = errnoText(strerror_r(err, buffer, sizeof(buffer)), buffer);
    return text ? std::string(text) : std::string();
}

}  // namespace

namespace error_detail {

std::string FitSystemMessage(std::string_view message) {
    if (message.size() >= kSystemTextUnits) return {};
    while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back()))) message.remove_suffix(1);
    return std::string(message);
}

std::string SystemMessageText(uint32_t id) {
    if ((id & kWin32FacilityMask) == kWin32Facility) id &= 0xFFFFu;
    for (const auto& m : kHResultMeanings)
        if (m.code == id) return FitSystemMessage(errnoMessage(m.err));
    for (const auto& m : kWin32Meanings)
        if (m.code == id) return FitSystemMessage(errnoMessage(m.err));
    return {};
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
    const std::string text = errnoMessage(err);
    record.m_description = fmt::format("{}errno {}: {}", prefix, err, text.empty() ? kNoErrnoText : text);
}

void ErrorDesc::AssignWin32(ErrorDesc& record, std::string_view prefix, uint32_t code) {
    record.m_kind = Kind::Win32;
    const std::string text = error_detail::SystemMessageText(code);
    record.m_description = fmt::format("{}Win32 Error {}: {}", prefix, code, text.empty() ? kNoSystemText : text);
}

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

void ErrorDesc::AddPrefix(ErrorDesc* record, std::string_view prefix) {
    if (record) record->m_description.insert(0, prefix);
}
