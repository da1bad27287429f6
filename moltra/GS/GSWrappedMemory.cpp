// The mirrored block behind the GS local memory: one shared-memory object mapped several times back to
// back into one reserved range, so that an access running past one view lands at the start of the next.
// These are the only memory-mapping calls of the renderer.

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/AssertionFailure.h"
#include "common/Console.h"
#include "moltra/GS/GSGlobals.h"

namespace {

int GSWrappedMemoryMapping = -1;  // the shared-memory object, -1 when there is none

void closeMapping() {
    close(GSWrappedMemoryMapping);
    GSWrappedMemoryMapping = -1;
}

}  // namespace

void* GSAllocateWrappedMemory(size_t size, size_t repeat) {
    if (GSWrappedMemoryMapping >= 0)
        ReportAssertionFailure(__FILE__, __LINE__, "GSAllocateWrappedMemory", "Has no file mapping");

    GSWrappedMemoryMapping = memfd_create("gs-local-memory", MFD_CLOEXEC);
    if (GSWrappedMemoryMapping < 0 || ftruncate(GSWrappedMemoryMapping, static_cast<off_t>(size)) != 0) {
        ConsoleErrorf("Failed to create file mapping of size %zu. WIN API ERROR:%u", size,
                      static_cast<unsigned>(errno));
        if (GSWrappedMemoryMapping >= 0) closeMapping();
        return nullptr;
    }

    void* reserved = mmap(nullptr, size * repeat, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved != MAP_FAILED) {
        auto* base = static_cast<uint8_t*>(reserved);
        size_t i = 0;
        for (; i < repeat; ++i) {
            void* view =
                mmap(base + i * size, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, GSWrappedMemoryMapping, 0);
            if (view == MAP_FAILED) break;
        }
        if (i == repeat) return base;
        ConsoleErrorf("Failed to map repeat %zu of size %zu.", i, size);
        munmap(base, size * repeat);
    }
    ConsoleErrorf("Failed to reserve VA space of size %zu. WIN API ERROR:%u", size, static_cast<unsigned>(errno));
    closeMapping();
    return nullptr;
}

void GSFreeWrappedMemory(void* base, size_t size, size_t repeat) {
    if (GSWrappedMemoryMapping < 0)
        ReportAssertionFailure(__FILE__, __LINE__, "GSFreeWrappedMemory", "Has a file mapping");
    munmap(base, size * repeat);
    closeMapping();
}
