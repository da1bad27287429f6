#include "moltra/GS/GSDump.h"

#include <cstdarg>

#include "common/PathUtil.h"
#include "common/TextUtil.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSRegisters.h"

namespace {

constexpr uint8_t kTransferRecord = 0;
constexpr uint8_t kVSyncRecord = 1;
constexpr uint8_t kRegistersRecord = 3;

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

std::unique_ptr<GSDumpBase> GSDumpBase::CreateUncompressed(const std::string&, const std::string&, uint32_t, uint32_t,
                                                           uint32_t, const uint32_t*, const GSFreezeRequest&,
                                                           const GSPrivilegedRegisters*) {
    return nullptr;
}

std::unique_ptr<GSDumpBase> GSDumpBase::CreateXz(const std::string&, const std::string&, uint32_t, uint32_t, uint32_t,
                                                 const uint32_t*, const GSFreezeRequest&,
                                                 const GSPrivilegedRegisters*) {
    return nullptr;
}

std::unique_ptr<GSDumpBase> GSDumpBase::CreateZst(const std::string&, const std::string&, uint32_t, uint32_t, uint32_t,
                                                  const uint32_t*, const GSFreezeRequest&,
                                                  const GSPrivilegedRegisters*) {
    return nullptr;
}

bool GSDumpBase::RecordVSync(uint8_t field, bool lastFrame, const GSPrivilegedRegisters* registers) {
    if (!file) return true;
    WriteByte(kRegistersRecord);
    WriteBytes(registers, sizeof(GSPrivilegedRegisters));
    WriteByte(kVSyncRecord);
    WriteByte(field);
    if (lastFrame) --framesLeft;
    ++vsyncCount;
    return vsyncCount % 2 == 0 && lastFrame && framesLeft < 0;
}
