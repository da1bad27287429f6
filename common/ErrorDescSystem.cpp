// The system's texts for errno values, Win32 codes and HRESULTs: the operating-system half of ErrorDesc.

#include "common/ErrorDesc.h"

#include <cerrno>
#include <cstring>

namespace {

constexpr size_t kErrnoTextBuffer = 128;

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

}  // namespace

namespace error_detail {

std::string ErrnoText(int err) {
    char buffer[kErrnoTextBuffer];
    const char* text = errnoText(strerror_r(err, buffer, sizeof(buffer)), buffer);
    return text ? std::string(text) : std::string();
}

std::string SystemMessageText(uint32_t id) {
    if ((id & kWin32FacilityMask) == kWin32Facility) id &= 0xFFFFu;
    for (const auto& m : kHResultMeanings)
        if (m.code == id) return FitSystemMessage(ErrnoText(m.err));
    for (const auto& m : kWin32Meanings)
        if (m.code == id) return FitSystemMessage(ErrnoText(m.err));
    return {};
}

}  // namespace error_detail
