/*
 * Maps read-write-execute blocks for generated code and owns them until they are moved away or
 * destroyed. Both mapping constructors take the program image's extent from the dynamic loader and
 * round the request up to whole pages. One walks outward from the image until a block fits within
 * reach. The other tries the caller's distances in order and then accepts any address. A
 * process-wide forced error is read before either one maps anything.
 */
#include "common/CodeRegion.h"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace {

// Distance that a RIP-relative disp32 spans, less room for the instruction that carries it.
constexpr uint64_t kReach = 0x7FFF'0000;
// Candidate blocks start on 2 MiB boundaries, walking outward from the image.
constexpr uint64_t kPlacementStep = 2 << 20;

// Zero means no forced failure. The value is shared by all threads, so a live ScopedMapFailure
// also affects regions built elsewhere.
std::atomic<int> g_forcedMapError{0};

struct AddressRange {
    // Starting with start above end makes the range empty, so the first segment's min and max set
    // both bounds. A start still at UINT64_MAX means that no image was found.
    uint64_t start = UINT64_MAX;
    uint64_t end = 0;
};

// The loaded segments of the object that holds this code: the program image, which also holds the statics
// that generated code addresses.
AddressRange programImage() {
    struct Search {
        // The function's own address serves as the anchor: the loaded object whose segments
        // enclose it is the one wanted.
        uint64_t anchor;
        AddressRange range;
    } search{reinterpret_cast<uint64_t>(&programImage), {}};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto& s = *static_cast<Search*>(data);
            AddressRange range;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD) continue;
                const uint64_t start = info->dlpi_addr + ph.p_vaddr;
                range.start = std::min(range.start, start);
                range.end = std::max(range.end, start + ph.p_memsz);
            }
            // Returning 0 makes dl_iterate_phdr go on to the next object; the non-zero return
            // below ends the walk.
            if (s.anchor < range.start || s.anchor >= range.end) return 0;
            s.range = range;
            return 1;
        },
        &search);
    return search.range;
}

// The alignment must be a power of two, since the mask relies on alignment - 1 having only low
// bits set. With 0x1000, alignUp turns 0x1001 into 0x2000 and leaves 0x2000 as it is.
constexpr uint64_t alignDown(uint64_t value, uint64_t alignment) {
    return value & ~(alignment - 1);
}
constexpr uint64_t alignUp(uint64_t value, uint64_t alignment) {
    return alignDown(value + alignment - 1, alignment);
}

// Measures the span from the lowest to the highest byte of block and image together, so that any
// instruction in the block can reach any static in the image, whichever of them lies lower.
bool withinReach(uint64_t start, uint64_t size, const AddressRange& image) {
    return std::max(start + size, image.end) - std::min(start, image.start) <= kReach;
}

[[noreturn]] void throwMapError(int error, size_t bytes) {
    throw std::system_error(error, std::generic_category(),
                            fmt::format("cannot map {} bytes of code memory near the program image", bytes));
}

// Maps exactly at `start`; returns false when the range is taken or not allowed there.
bool tryMapAt(uint64_t start, size_t size, size_t requested) {
    void* const want = reinterpret_cast<void*>(start);
    void* const got =
        mmap(want, size, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (got == MAP_FAILED) {
        // These errors condemn only this address, so the caller's walk goes on. Any other error,
        // such as ENOMEM, would not be cured by another address and ends the construction.
        if (errno == EEXIST || errno == EPERM || errno == EINVAL) return false;
        throwMapError(errno, requested);
    }
    if (got != want) {  // a kernel without MAP_FIXED_NOREPLACE took the address as a hint
        // The stray mapping has to be released here, because no one else knows its address.
        munmap(got, size);
        return false;
    }
    return true;
}

// Maps exactly at `start` when that range is free; no error is raised.
bool tryMapFreeRange(uint64_t start, size_t size) {
    void* const want = reinterpret_cast<void*>(start);
    void* const got =
        mmap(want, size, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (got == MAP_FAILED) return false;
    if (got != want) {
        munmap(got, size);
        return false;
    }
    return true;
}

}  // namespace

CodeRegion::CodeRegion(size_t bytes, std::span<const uint64_t> distancesFromImageBase) {
    if (bytes == 0) throw std::invalid_argument("a code region needs at least one byte");
    if (const int forced = g_forcedMapError.load()) throwMapError(forced, bytes);

    const uint64_t size = alignUp(bytes, pageSize());
    const uint64_t base = programImage().start;
    for (const uint64_t distance : distancesFromImageBase) {
        // The strict comparison keeps the subtraction from wrapping and from giving address 0. A
        // distance that leaves the address off a page boundary makes the attempt fail, and the
        // search moves on.
        if (base != UINT64_MAX && base > distance && tryMapFreeRange(base - distance, size)) {
            m_data = reinterpret_cast<uint8_t*>(base - distance);
            break;
        }
        if (base != UINT64_MAX && UINT64_MAX - base > distance && tryMapFreeRange(base + distance, size)) {
            m_data = reinterpret_cast<uint8_t*>(base + distance);
            break;
        }
    }
    if (!m_data) {
        // A block placed here may lie beyond RIP-relative reach of the image, so users of this
        // constructor can't take that reach for granted.
        void* const got = mmap(nullptr, size, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (got == MAP_FAILED) throwMapError(errno, bytes);
        m_data = static_cast<uint8_t*>(got);
    }
    m_size = size;
}

CodeRegion::CodeRegion(size_t bytes) {
    if (bytes == 0) throw std::invalid_argument("a code region needs at least one byte");
    if (const int forced = g_forcedMapError.load()) throwMapError(forced, bytes);

    const uint64_t size = alignUp(bytes, pageSize());
    const AddressRange image = programImage();
    // An empty range means the loader search found no image, and a block larger than the whole
    // reach could not fit at any address.
    if (image.end <= image.start || size > kReach) throwMapError(ENOMEM, bytes);

    // Each round tries one block below the image and one above, then moves 2 MiB further out.
    // Growing steps push both candidates out of reach in the end, which is what ends the loop when
    // nothing is free.
    for (uint64_t step = 0;; step += kPlacementStep) {
        bool anyInReach = false;
        // Keeps the subtraction below from wrapping and the aligned result at 2 MiB or higher.
        if (image.start >= size + step + kPlacementStep) {
            // For an image at 0x555555554000, a size of 0x10000 and step 0, this gives
            // 0x555555400000. Aligning down can only move the block away from the image, never
            // into it.
            const uint64_t below = alignDown(image.start - size - step, kPlacementStep);
            if (withinReach(below, size, image)) {
                anyInReach = true;
                if (tryMapAt(below, size, bytes)) {
                    m_data = reinterpret_cast<uint8_t*>(below);
                    break;
                }
            }
        }
        const uint64_t above = alignUp(image.end + step, kPlacementStep);
        if (withinReach(above, size, image)) {
            anyInReach = true;
            if (tryMapAt(above, size, bytes)) {
                m_data = reinterpret_cast<uint8_t*>(above);
                break;
            }
        }
        if (!anyInReach) throwMapError(ENOMEM, bytes);
    }
    m_size = size;
}

CodeRegion::~CodeRegion() {
    if (m_data) munmap(m_data, m_size);
}

// The source is left empty, so its destructor unmaps nothing and the block keeps a single owner.
CodeRegion::CodeRegion(CodeRegion&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0)) {}

CodeRegion& CodeRegion::operator=(CodeRegion&& other) noexcept {
    if (this != &other) {
        if (m_data) munmap(m_data, m_size);
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

void CodeRegion::makeInaccessible(size_t offset, size_t length) {
    const size_t page = pageSize();
    // The offset is tested against m_size before the subtraction, which therefore can't wrap.
    // Adding offset and length instead could overflow and let a bad range pass.
    if (offset % page != 0 || length % page != 0 || offset > m_size || length > m_size - offset)
        throw std::invalid_argument(
            fmt::format("guard range {:#x}+{:#x} is not whole pages inside the {:#x}-byte "
                        "code region",
                        offset, length, m_size));
    if (length != 0 && mprotect(m_data + offset, length, PROT_NONE) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot protect the code region's guard pages");
}

size_t CodeRegion::pageSize() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// Keeping the previous value lets nested hooks restore each other, provided they end in reverse
// order of creation.
CodeRegion::ScopedMapFailure::ScopedMapFailure(int error) : m_previous(g_forcedMapError.exchange(error)) {}
CodeRegion::ScopedMapFailure::~ScopedMapFailure() {
    g_forcedMapError.store(m_previous);
}
