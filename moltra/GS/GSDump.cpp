#include "moltra/GS/GSDump.h"

#include <cstdarg>

#include "common/PathUtil.h"
#include "common/TextUtil.h"
#include "moltra/GS/GSGlobals.h"

namespace {

constexpr uint8_t kTransferRecord = 0;

}  // namespace

std::string GSFormatDumpPath(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string name = TextUtil::PrintfToStringV(format, args);
    va_end(args);
    const std::string& folder =
        GSUsesGpuRenderer() ? ActiveGSOptions.HardwareDumpDirectory : ActiveGSOptions.SoftwareDumpDirectory;
    return PathUtil::Join(folder, name);
}

GSDumpBase::~GSDumpBase() {
    if (file) std::fclose(file);
}

void GSDumpBase::RecordTransfer(uint8_t path, const uint8_t* data, size_t size) {
    if (size == 0) return;
    WriteByte(kTransferRecord);
    WriteByte(path);
    const uint32_t count = static_cast<uint32_t>(size);
    const uint8_t le[4] = {static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8),
                           static_cast<uint8_t>(count >> 16), static_cast<uint8_t>(count >> 24)};
    WriteBytes(le, sizeof le);
    WriteBytes(data, size);
}
