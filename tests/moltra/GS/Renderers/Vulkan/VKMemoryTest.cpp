// The memory allocator the device creates and the memory layer under it, on lavapipe. Memory tables other than
// lavapipe's are handed in through the table's vkGetPhysicalDeviceMemoryProperties, to allocators of the tests'
// own once the device (whose rings and textures need lavapipe's real memory) exists; the oracle of what reaches
// the driver is the table too.

#include <gmock/gmock.h>

#include "tests/moltra/GS/Renderers/Vulkan/VKTestSupport.h"

namespace {

using testing::ElementsAre;

// Checks which memory type the allocator picks, when it refuses a request and which calls reach
// the driver. The tests replace entries of the Vulkan function table with hooks that alter or
// record a call and mostly pass it on to lavapipe. An allocator is built after the hooks it should
// see are in place, and then buffers or images are made and destroyed through it. Hooks and
// allocators are scoped objects, so their order of declaration matters: the allocator is declared
// last and goes first, while the hooks still stand.
constexpr VkMemoryPropertyFlags kDeviceLocal = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
constexpr VkMemoryPropertyFlags kHostVisible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
constexpr VkMemoryPropertyFlags kHostCoherent = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
constexpr VkMemoryPropertyFlags kHostCached = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
constexpr VkDeviceSize kMiB = 1024 * 1024;
constexpr VkDeviceSize kGiB = 1024 * kMiB;

// An offset and size of a mapped memory range.
struct Range {
    VkDeviceSize offset, size;
    // The equality lets whole lists of ranges be compared with ElementsAre, offset and size
    // together.
    friend bool operator==(const Range&, const Range&) = default;
};

// The heap is an index into the finished table, where lavapipe's heap is 0, so the first added
// heap is 1. The first added type is likewise type 1.
struct MemoryType {
    VkMemoryPropertyFlags flags;
    uint32_t heap;
};

// Hands in a memory table of the test's: lavapipe's own heap 0 and type 0 (with the flags given for it, when
// given), then the further heaps and types. Only type 0 is real memory.
class MemoryTableEdit {
public:
    // The lists are captured by value, so the hook can be called for as long as this object lives,
    // even though the arguments are gone by then.
    MemoryTableEdit(std::optional<VkMemoryPropertyFlags> typeZero, std::vector<VkDeviceSize> moreHeaps,
                    std::vector<MemoryType> moreTypes)
        : m_wrap([=](VkPhysicalDevice gpu, VkPhysicalDeviceMemoryProperties* out) {
              vk_test::CallReal<vkGetPhysicalDeviceMemoryProperties>(gpu, out);
              // Both counts are cut back to one before anything is added, which fixes the indices
              // the tests rely on whatever the driver reported. With one further heap and two
              // further types the table ends with 2 heaps and 3 types.
              out->memoryHeapCount = 1;
              out->memoryTypeCount = 1;
              if (typeZero) out->memoryTypes[0].propertyFlags = *typeZero;
              for (VkDeviceSize size : moreHeaps) out->memoryHeaps[out->memoryHeapCount++] = {size, 0};
              for (const MemoryType& t : moreTypes) out->memoryTypes[out->memoryTypeCount++] = {t.flags, t.heap};
          }) {}

private:
    vk_test::ScopedVkEntry<vkGetPhysicalDeviceMemoryProperties> m_wrap;
};

class VKMemoryTest : public vk_test::VKTest {
protected:
    // An allocator of the test's on the device, with the table's entries as they stand now.
    std::unique_ptr<vkmem::Allocator> OwnAllocator(uint32_t flags, std::vector<VkDeviceSize> limits = {}) {
        vkmem::AllocatorCreateInfo info;
        info.flags = flags;
        info.physicalDevice = device->GetPhysicalDevice();
        info.device = device->GetDevice();
        info.instance = device->GetInstance();
        // The pointer leads into this function's own parameter, so it is good for the Create call
        // but not after the return. The list is indexed by heap: {VK_WHOLE_SIZE, 0} leaves heap 0
        // open and closes heap 1.
        info.heapSizeLimits = limits.empty() ? nullptr : limits.data();
        // The functions are fetched here, so a test installs its hooks before it asks for an
        // allocator.
        info.functions = GSDeviceVK::AllocatorFunctions();
        std::unique_ptr<vkmem::Allocator> allocator;
        // This is an expectation because an ASSERT cannot be used in a function that returns a
        // value. After a failure the test goes on with whatever the pointer holds.
        EXPECT_EQ(vkmem::Allocator::Create(info, &allocator), VK_SUCCESS);
        return allocator;
    }

    static VkBufferCreateInfo BufferInfo(VkDeviceSize size) {
        VkBufferCreateInfo info = MakeVkStruct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
        info.size = size;
        info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        return info;
    }

    // Coherent memory is preferred here, not required. That lets the same request land in
    // non-coherent memory when a table offers nothing else, which the flush test depends on.
    static vkmem::AllocationCreateInfo Upload() {
        return {vkmem::kAllocationMapped, vkmem::MemoryUsage::CpuToGpu, 0, kHostCoherent};
    }
};

TEST_F(VKMemoryTest, LavapipeAllocatorIsExternallySynchronisedAndUnlimited) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    const vkmem::Allocator* allocator = device->GetAllocator();
    ASSERT_NE(allocator, nullptr);
    EXPECT_EQ(allocator->Flags(), vkmem::kAllocatorExternallySynchronized);
    ASSERT_EQ(allocator->MemoryProperties().memoryHeapCount, 1u);
    EXPECT_EQ(allocator->HeapSizeLimit(0), VK_WHOLE_SIZE);  // 2 GiB of host-visible device memory
    EXPECT_FALSE(HasLine("VK: Disabling allocation"));
}

TEST_F(VKMemoryTest, DebugDeviceDisablesOnlySmallUploadHeaps) {
    // The table is in place before the device is created, because it is the device's own allocator
    // that is examined here. Heap 1 has 256 MiB and heap 2 has 8 GiB, and each has a device-local,
    // host-visible type of its own.
    MemoryTableEdit table(std::nullopt, {256 * kMiB, 8 * kGiB},
                          {{kDeviceLocal | kHostVisible, 1}, {kDeviceLocal | kHostVisible, 2}});
    ASSERT_TRUE(CreateDevice()) << LinesText();
    const vkmem::Allocator* allocator = device->GetAllocator();
    EXPECT_EQ(allocator->HeapSizeLimit(0), VK_WHOLE_SIZE);
    // A limit of 0 closes the heap altogether, while VK_WHOLE_SIZE means no limit.
    EXPECT_EQ(allocator->HeapSizeLimit(1), 0u);
    EXPECT_EQ(allocator->HeapSizeLimit(2), VK_WHOLE_SIZE);
    EXPECT_EQ(CountLines("VK: Disabling allocation from upload heap #1 (256.00 MB) due to debug device."), 1u);
    // The shorter prefix is counted too, so a message about either of the other heaps would raise
    // the count above one and fail.
    EXPECT_EQ(CountLines("VK: Disabling allocation"), 1u);
}

// The type each use of the device's memory gets: its rings (CPU to GPU, coherent preferred), readbacks (GPU to
// CPU, cached preferred), staging (CPU only), buffers and images in device memory.
TEST_F(VKMemoryTest, EachUseGetsTheBestFittingType) {
    struct Use {
        const char* what;
        vkmem::AllocationCreateInfo info;
    };
    // The last two values of each request are the required flags and the preferred ones. A type
    // lacking a required flag is ruled out, while a missing preferred flag just makes it a poorer
    // fit.
    const Use kUses[] = {
        {"ring", {vkmem::kAllocationMapped, vkmem::MemoryUsage::CpuToGpu, 0, kHostCoherent}},
        {"readback", {vkmem::kAllocationMapped, vkmem::MemoryUsage::GpuToCpu, 0, kHostCached}},
        {"staging", {vkmem::kAllocationMapped, vkmem::MemoryUsage::CpuOnly, 0, 0}},
        {"device buffer", {0, vkmem::MemoryUsage::GpuOnly, 0, 0}},
        {"image", {vkmem::kAllocationWithinBudget, vkmem::MemoryUsage::GpuOnly, kDeviceLocal, 0}},
    };
    // The expected types are signed so that this value can stand for a refusal beside real type
    // indices.
    constexpr int kNone = -1;
    struct Table {
        const char* name;
        std::optional<VkMemoryPropertyFlags> typeZero;
        std::vector<VkDeviceSize> moreHeaps;
        std::vector<MemoryType> moreTypes;
        int expected[std::size(kUses)];
    };
    // In the discrete table type 0 is device-local, type 1 coherent and type 2 coherent and
    // cached, so the ring gets 1 and the readback gets 2 for its cached preference. In the
    // non-coherent table the ring settles for type 1, as coherence was just a preference. Staging
    // finds nothing there although type 1 is host-visible, because CpuOnly insists on coherent
    // memory.
    const Table kTables[] = {
        {"lavapipe", std::nullopt, {}, {}, {0, 0, 0, 0, 0}},
        {"discrete",
         kDeviceLocal,
         {16 * kGiB},
         {{kHostVisible | kHostCoherent, 1}, {kHostVisible | kHostCoherent | kHostCached, 1}},
         {1, 2, 1, 0, 0}},
        {"non-coherent", kDeviceLocal, {16 * kGiB}, {{kHostVisible | kHostCached, 1}}, {1, 1, kNone, 0, 0}},
    };
    ASSERT_TRUE(CreateDevice()) << LinesText();
    for (const Table& t : kTables) {
        SCOPED_TRACE(t.name);
        // The table lives for one pass of the loop, so its hook is gone before the next one is
        // installed.
        MemoryTableEdit table(t.typeZero, t.moreHeaps, t.moreTypes);
        const std::unique_ptr<vkmem::Allocator> allocator = OwnAllocator(vkmem::kAllocatorExternallySynchronized);
        for (size_t i = 0; i < std::size(kUses); ++i) {
            SCOPED_TRACE(kUses[i].what);
            // No table has a type 99, so a call that reports success without writing an index
            // fails the comparison below.
            uint32_t type = 99;
            // The mask allows all types, which leaves the choice to the flags alone.
            const VkResult result = allocator->FindMemoryTypeIndex(~0u, kUses[i].info, &type);
            if (t.expected[i] == kNone) {
                EXPECT_EQ(result, VK_ERROR_FEATURE_NOT_PRESENT);
            } else {
                EXPECT_EQ(result, VK_SUCCESS);
                EXPECT_EQ(type, static_cast<uint32_t>(t.expected[i]));
            }
        }
    }
}

TEST_F(VKMemoryTest, FlushAndInvalidateCoverWholeAtomsOfNonCoherentMemoryOnly) {
    // The hooks below write into these lists by reference, so the lists are declared first and
    // outlive them.
    std::vector<Range> flushed, invalidated;
    vk_test::ScopedVkEntry<vkFlushMappedMemoryRanges> flush(
        [&](VkDevice d, uint32_t count, const VkMappedMemoryRange* ranges) {
            for (uint32_t i = 0; i < count; ++i) flushed.push_back({ranges[i].offset, ranges[i].size});
            return vk_test::CallReal<vkFlushMappedMemoryRanges>(d, count, ranges);
        });
    vk_test::ScopedVkEntry<vkInvalidateMappedMemoryRanges> invalidate(
        [&](VkDevice d, uint32_t count, const VkMappedMemoryRange* ranges) {
            for (uint32_t i = 0; i < count; ++i) invalidated.push_back({ranges[i].offset, ranges[i].size});
            return vk_test::CallReal<vkInvalidateMappedMemoryRanges>(d, count, ranges);
        });
    constexpr VkDeviceSize kSize = 4096;
    ASSERT_TRUE(CreateDevice()) << LinesText();
    // The expected ranges further down are worked out for atoms of 64 bytes, so another atom size
    // has to stop the test here.
    ASSERT_EQ(device->GetDeviceLimits().nonCoherentAtomSize, 64u);
    for (const bool coherent : {false, true}) {
        SCOPED_TRACE(coherent ? "coherent" : "non-coherent");
        // The table is optional so that the coherent pass runs on lavapipe's own type 0. The
        // non-coherent pass changes just the flags the allocator sees; the memory behind them is
        // the same, so forwarding the flushes to the driver still works.
        std::optional<MemoryTableEdit> table;
        if (!coherent)
            table.emplace(kDeviceLocal | kHostVisible | kHostCached, std::vector<VkDeviceSize>{},
                          std::vector<MemoryType>{});
        const std::unique_ptr<vkmem::Allocator> allocator = OwnAllocator(vkmem::kAllocatorExternallySynchronized);
        VkBuffer buffer;
        vkmem::Allocation* allocation;
        ASSERT_EQ(allocator->CreateBuffer(BufferInfo(kSize), Upload(), &buffer, &allocation), VK_SUCCESS);
        // The clipping cases count on the allocation ending at exactly 4096, with no padding after
        // the buffer.
        ASSERT_EQ(allocator->GetAllocationInfo(allocation).size, kSize);
        // Ranges recorded while the device and the buffer were made, or during the previous pass,
        // are dropped, so what follows comes from the four calls below.
        flushed.clear();
        invalidated.clear();
        EXPECT_EQ(allocator->FlushAllocation(allocation, 100, 50), VK_SUCCESS);
        EXPECT_EQ(allocator->FlushAllocation(allocation, 4000, 200), VK_SUCCESS);  // past the end
        EXPECT_EQ(allocator->FlushAllocation(allocation, 128, 0), VK_SUCCESS);     // nothing
        EXPECT_EQ(allocator->InvalidateAllocation(allocation, 64, VK_WHOLE_SIZE), VK_SUCCESS);
        if (coherent) {
            EXPECT_TRUE(flushed.empty());
            EXPECT_TRUE(invalidated.empty());
        } else {
            // Bytes 100 to 150 widen to whole atoms, 64 to 192, giving {64, 128}. The second flush
            // starts at 4000, which rounds down to 3968, and its end at 4200 is cut to 4096,
            // giving {3968, 128}. The flush of size 0 leaves no range at all.
            EXPECT_THAT(flushed, ElementsAre(Range{64, 128}, Range{3968, 128}));
            // VK_WHOLE_SIZE runs from the offset to the end of the allocation: 4096 - 64 = 4032.
            EXPECT_THAT(invalidated, ElementsAre(Range{64, 4032}));
        }
        allocator->DestroyBuffer(buffer, allocation);
    }
}

TEST_F(VKMemoryTest, HeapLimitRefusesWithoutAskingTheDriver) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    size_t allocations = 0;
    // The hook is installed after the device exists, so the device's own allocations are not
    // counted. It takes any arguments because it needs none of them.
    vk_test::ScopedVkEntry<vkAllocateMemory> count([&](auto... args) {
        ++allocations;
        return vk_test::CallReal<vkAllocateMemory>(args...);
    });
    std::unique_ptr<vkmem::Allocator> allocator = OwnAllocator(vkmem::kAllocatorExternallySynchronized, {kMiB});
    VkBuffer first, second;
    vkmem::Allocation *a, *b;
    ASSERT_EQ(allocator->CreateBuffer(BufferInfo(kMiB / 2), Upload(), &first, &a), VK_SUCCESS);
    // The first buffer holds 512 KiB of the 1 MiB limit, and this one would bring the total to 1
    // MiB + 4096. The driver's count staying at 1 shows that the limit is checked before the call.
    // Nothing was made, so the second buffer and its allocation must not be destroyed.
    EXPECT_EQ(allocator->CreateBuffer(BufferInfo(kMiB / 2 + 4096), Upload(), &second, &b),
              VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(allocations, 1u);
    EXPECT_EQ(allocator->AllocationCount(), 1u);
    EXPECT_EQ(allocator->HeapBytesInUse(0), kMiB / 2);
    allocator->DestroyBuffer(first, a);
}

// The debug device's limit steers uploads away from a small device-local window: its type is passed over for the
// next that fits, without asking the driver.
TEST_F(VKMemoryTest, LimitedHeapIsPassedOverForTheNextFittingType) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    // Type 0 is plain host memory on heap 0 and type 1 is the device-local window on heap 1. An
    // upload would take type 1 by preference, so landing in type 0 shows the limit at work.
    MemoryTableEdit table(kHostVisible | kHostCoherent, {256 * kMiB},
                          {{kDeviceLocal | kHostVisible | kHostCoherent, 1}});
    vk_test::ScopedVkEntry<vkGetBufferMemoryRequirements> bothTypes(
        [](VkDevice d, VkBuffer buffer, VkMemoryRequirements* out) {
            vk_test::CallReal<vkGetBufferMemoryRequirements>(d, buffer, out);
            // Without the added bit the buffer would not allow type 1 at all, and the test would
            // pass without anything having been passed over.
            out->memoryTypeBits |= 0x2;  // the window's type, which only this table has
        });
    std::vector<uint32_t> typesAsked;
    vk_test::ScopedVkEntry<vkAllocateMemory> allocate(
        [&](VkDevice d, const VkMemoryAllocateInfo* info, const VkAllocationCallbacks* a, VkDeviceMemory* memory) {
            typesAsked.push_back(info->memoryTypeIndex);
            return vk_test::CallReal<vkAllocateMemory>(d, info, a, memory);
        });
    // The window's limit as the debug device sets it.
    const std::unique_ptr<vkmem::Allocator> allocator =
        OwnAllocator(vkmem::kAllocatorExternallySynchronized, {VK_WHOLE_SIZE, 0});
    ASSERT_EQ(allocator->HeapSizeLimit(1), 0u);
    VkBuffer buffer;
    vkmem::Allocation* allocation;
    ASSERT_EQ(allocator->CreateBuffer(BufferInfo(4096), Upload(), &buffer, &allocation), VK_SUCCESS);
    EXPECT_EQ(allocator->GetAllocationInfo(allocation).memoryType, 0u);
    // One entry means that the window's type was never tried at the driver, not that it was tried
    // and failed.
    EXPECT_THAT(typesAsked, ElementsAre(0u));
    allocator->DestroyBuffer(buffer, allocation);
}

TEST_F(VKMemoryTest, WithinBudgetRequestsRespectTheReportedBudget) {
    // Lavapipe has no memory budget extension: the budget the driver would report is handed in.
    vk_test::ScopedVkEntry<vkGetPhysicalDeviceMemoryProperties2> budget(
        [](VkPhysicalDevice gpu, VkPhysicalDeviceMemoryProperties2* out) {
            // The chain is taken off for the real call and put back before the return, because the
            // struct belongs to the caller, who goes on to read the results through it.
            void* chained = out->pNext;
            out->pNext = nullptr;
            vk_test::CallReal<vkGetPhysicalDeviceMemoryProperties2>(gpu, out);
            out->pNext = chained;
            for (auto* s = static_cast<VkBaseOutStructure*>(chained); s; s = s->pNext) {
                // Other structs in the chain are stepped over by their type, so just the budget
                // struct is cast and written.
                if (s->sType != VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT) continue;
                auto* b = reinterpret_cast<VkPhysicalDeviceMemoryBudgetPropertiesEXT*>(s);
                // This leaves 4 - 3 = 1 MiB of budget, so a 2 MiB request that must stay within
                // budget does not fit.
                b->heapBudget[0] = 4 * kMiB;
                b->heapUsage[0] = 3 * kMiB;
            }
        });
    ASSERT_TRUE(CreateDevice()) << LinesText();
    std::unique_ptr<vkmem::Allocator> allocator =
        OwnAllocator(vkmem::kAllocatorExternallySynchronized | vkmem::kAllocatorMemoryBudget);
    vkmem::AllocationCreateInfo withinBudget = Upload();
    withinBudget.flags |= vkmem::kAllocationWithinBudget;
    VkBuffer buffer;
    vkmem::Allocation* allocation;
    EXPECT_EQ(allocator->CreateBuffer(BufferInfo(2 * kMiB), withinBudget, &buffer, &allocation),
              VK_ERROR_OUT_OF_DEVICE_MEMORY);
    // The same size goes through without the flag: the budget binds requests that ask for it and
    // no others.
    ASSERT_EQ(allocator->CreateBuffer(BufferInfo(2 * kMiB), Upload(), &buffer, &allocation), VK_SUCCESS);
    allocator->DestroyBuffer(buffer, allocation);
}

TEST_F(VKMemoryTest, RefusedDedicatedImageIsMadeOnceMoreWithoutIt) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    std::vector<bool> dedicatedRequests;
    vk_test::ScopedVkEntry<vkAllocateMemory> refuse(
        [&](VkDevice d, const VkMemoryAllocateInfo* info, const VkAllocationCallbacks* a, VkDeviceMemory* memory) {
            // Only the head of the chain is looked at, so a dedicated request is recognised when
            // its struct comes first.
            const auto* next = static_cast<const VkBaseInStructure*>(info->pNext);
            const bool dedicated = next && next->sType == VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO;
            dedicatedRequests.push_back(dedicated);
            // The refusal is made up here and covers dedicated requests alone, so the second
            // attempt reaches the driver and can succeed.
            if (dedicated) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
            return vk_test::CallReal<vkAllocateMemory>(d, info, a, memory);
        });
    std::unique_ptr<vkmem::Allocator> allocator = OwnAllocator(vkmem::kAllocatorExternallySynchronized);
    VkImageCreateInfo image = MakeVkStruct<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    image.imageType = VK_IMAGE_TYPE_2D;
    image.format = VK_FORMAT_R8G8B8A8_UNORM;
    image.extent = {512, 448, 1};
    image.mipLevels = 1;
    image.arrayLayers = 1;
    image.samples = VK_SAMPLE_COUNT_1_BIT;
    image.tiling = VK_IMAGE_TILING_OPTIMAL;
    image.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    const vkmem::AllocationCreateInfo info = {vkmem::kAllocationDedicated | vkmem::kAllocationWithinBudget,
                                              vkmem::MemoryUsage::GpuOnly, kDeviceLocal, 0};
    VkImage made;
    vkmem::Allocation* allocation;
    ASSERT_EQ(allocator->CreateImage(image, info, &made, &allocation), VK_SUCCESS);
    // The order counts as well as the number: one dedicated attempt, then one without, and no
    // further tries.
    EXPECT_THAT(dedicatedRequests, ElementsAre(true, false));
    allocator->DestroyImage(made, allocation);
}

TEST_F(VKMemoryTest, TenThousandBuffersMadeAndDestroyedLeaveNothingAllocated) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    // The counters come before the hooks that refer to them, and the hooks come before the
    // allocator, so a call made while the allocator is destroyed would still find both alive.
    size_t allocated = 0, freed = 0;
    vk_test::ScopedVkEntry<vkAllocateMemory> allocate([&](auto... args) {
        ++allocated;
        return vk_test::CallReal<vkAllocateMemory>(args...);
    });
    vk_test::ScopedVkEntry<vkFreeMemory> free([&](auto... args) {
        ++freed;
        vk_test::CallReal<vkFreeMemory>(args...);
    });
    std::unique_ptr<vkmem::Allocator> allocator = OwnAllocator(vkmem::kAllocatorExternallySynchronized);
    for (int i = 0; i < 10000; ++i) {
        VkBuffer buffer;
        vkmem::Allocation* allocation;
        // An assertion stops the loop at the first failure, before an unset buffer is used or
        // destroyed.
        ASSERT_EQ(allocator->CreateBuffer(BufferInfo(4096), Upload(), &buffer, &allocation), VK_SUCCESS);
        // The mapped flag in the upload request promises a pointer straight after creation,
        // without a separate map call.
        ASSERT_NE(allocator->GetAllocationInfo(allocation).mappedData, nullptr);
        allocator->DestroyBuffer(buffer, allocation);
    }
    // One driver allocation per buffer shows that these buffers neither share a block nor reuse
    // memory kept from an earlier one.
    EXPECT_EQ(allocated, 10000u);
    // The allocator is still alive at this point, so the memory was given back as each buffer was
    // destroyed and not in a final clean-up.
    EXPECT_EQ(freed, 10000u);
    EXPECT_EQ(allocator->AllocationCount(), 0u);
    EXPECT_EQ(allocator->HeapBytesInUse(0), 0u);
}

}  // namespace
