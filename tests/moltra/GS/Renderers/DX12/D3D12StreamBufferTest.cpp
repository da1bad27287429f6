// D3D12StreamBuffer on the device of the program's runtime, and the device's uploads through its rings.

#include <cstring>
#include <numeric>

#include "tests/moltra/GS/Renderers/DX12/D3D12TestSupport.h"

namespace {

using d3d12_test::D3D12Test;
using Kind = D3D12RecordedCommand::Kind;
using WaitMode = GSDevice12::WaitMode;

// The offsets in the scripts below are worked out for this size, so a change here means working
// them out again.
constexpr uint32_t kRingBytes = 1024;

class D3D12StreamBuffers : public D3D12Test {
protected:
    // The base set-up runs first because it points the renderer folders at the test's own and
    // resets the options that the device starts from. A failed assertion here keeps the test body
    // from running without a usable device.
    void SetUp() override {
        D3D12Test::SetUp();
        ASSERT_TRUE(CreateDevice()) << testing::PrintToString(Lines());
    }
};

// One step of a script on a 1024-byte ring: reserve (bytes, alignment) and commit what it gives, or execute
// without waiting. Every script starts with all earlier work done, so that which fence values the device has seen
// completed does not depend on the GPU's pace: an execution without a wait reads no fence in the first frames after
// it.
struct Step {
    // An Execute step uses none of the fields below, so scripts write it as {Step::Execute} and
    // leave the defaults.
    enum Op { Reserve, Execute } op;
    uint32_t bytes = 0;
    uint32_t alignment = 1;
    bool reserved = true;      // what the reservation answers
    uint32_t writeOffset = 0;  // after a reservation
    // Read before the step's own commit: the first reservation on a new ring shows 0, and what it
    // commits counts from the next one on, as in the 0, 1, 1 of the three 100-byte blocks.
    size_t trackedFences = 0;  // after a reservation
};

struct Script {
    const char* why;
    std::vector<Step> steps;
};

// Each script gets a new ring, so its offsets count from 0 whatever the script before it did.
TEST_F(D3D12StreamBuffers, ReservationsFollowTheRingsRules) {
    // In the second script 16 committed bytes leave 1008. Asking for 1008 then needs 1008 + 16 =
    // 1024 and fails, while 992 needs 992 + 16 = 1008 and just fits at offset 16. In the last
    // script offset 10 moves up to 12, a multiple of an alignment that is no power of two.
    const Script scripts[] = {
        {"the whole ring at offset 0", {{Step::Reserve, kRingBytes, 4, true, 0, 0}}},
        {"at offset 0 n bytes are needed, elsewhere n + alignment",
         {{Step::Reserve, 16, 16, true, 0, 0},
          {Step::Reserve, kRingBytes - 16, 16, false},
          {Step::Reserve, kRingBytes - 32, 16, true, 16, 1}}},
        {"consecutive reservations update the newest pair",
         {{Step::Reserve, 100, 4, true, 0, 0},
          {Step::Reserve, 100, 4, true, 100, 1},
          {Step::Reserve, 100, 4, true, 200, 1}}},
        {"a reservation that needs the current frame's fence fails",
         {{Step::Reserve, kRingBytes, 1, true, 0, 0}, {Step::Execute}, {Step::Reserve, 16, 4, false}}},
        {"a pair whose offset is the write offset resets the ring",
         {{Step::Reserve, kRingBytes, 1, true, 0, 0},
          {Step::Execute},
          {Step::Reserve, 16, 4, false},
          {Step::Execute},
          {Step::Reserve, 16, 4, true, 0, 0}}},
        {"alignment is any multiple", {{Step::Reserve, 10, 1, true, 0, 0}, {Step::Reserve, 8, 12, true, 12, 1}}},
    };
    for (const Script& script : scripts) {
        SCOPED_TRACE(script.why);
        ASSERT_TRUE(device->ExecuteCommandList(WaitMode::Sleep));
        D3D12StreamBuffer ring(*device);
        ASSERT_TRUE(ring.Create(kRingBytes, false));
        for (size_t i = 0; i < script.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& step = script.steps[i];
            if (step.op == Step::Execute) {
                ASSERT_TRUE(device->ExecuteCommandList(WaitMode::None));
                continue;
            }
            // This is an assertion because every later offset in the script depends on the answer.
            // A refused reservation is followed by no commit, so the write offset stays where the
            // next step expects it.
            ASSERT_EQ(ring.ReserveMemory(step.bytes, step.alignment), step.reserved);
            if (!step.reserved) continue;
            EXPECT_EQ(ring.WriteOffset(), step.writeOffset);
            EXPECT_GE(ring.FreeSpace(), step.bytes);
            EXPECT_EQ(ring.TrackedFences().size(), step.trackedFences);
            // Only the bytes asked for are committed, so the next reservation starts its alignment
            // from the end of the data.
            ring.CommitMemory(step.bytes);
        }
    }
}

TEST_F(D3D12StreamBuffers, AReservationLargerThanTheRingFailsWithoutTouchingIt) {
    D3D12StreamBuffer ring(*device);
    ASSERT_TRUE(ring.Create(kRingBytes, false));
    EXPECT_FALSE(ring.ReserveMemory(kRingBytes + 1, 1));
    EXPECT_TRUE(HasLine("Attempting to allocate 1025 bytes from a 1024 byte stream buffer"));
    EXPECT_EQ(ring.WriteOffset(), 0u);
    EXPECT_EQ(ring.FreeSpace(), kRingBytes);

    // An upload of more vertices than the vertex ring holds is dropped, without a submission and without a copy.
    StartCommandLog();
    // Only one vertex is backed by memory, so the refusal has to come before the source is read.
    const uint8_t vertex[32] = {};
    // One vertex too many: 33554432 / 32 + 1 = 1048577 vertices, which take 33554464 bytes.
    const uint32_t count = GSDevice12::kVertexStreamBytes / 32 + 1;
    EXPECT_FALSE(device->IASetVertexBuffer(vertex, 32, count));
    EXPECT_TRUE(HasLine("Attempting to allocate 33554464 bytes from a 33554432 byte stream buffer"));
    EXPECT_TRUE(HasLine("Failed to reserve space for vertices"));
    EXPECT_EQ(CountCommands(Kind::Execute), 0u);
    EXPECT_EQ(device->VertexStream().WriteOffset(), 0u);
    const uint16_t index = 0;
    // At two bytes an index this is again one element more than the ring holds, with a source of a
    // single index.
    EXPECT_FALSE(device->UploadIndices(device->IndexStream(), &index, GSDevice12::kIndexStreamBytes / 2 + 1));
    EXPECT_TRUE(HasLine("Failed to reserve space for indices"));
}

TEST_F(D3D12StreamBuffers, VerticesAndIndicesLandWhereTheDrawLooks) {
    const std::vector<uint8_t> vertices(3 * 32, 0x5A);
    ASSERT_TRUE(device->IASetVertexBuffer(vertices.data(), 32, 3));
    EXPECT_EQ(device->DrawVertexStart(), 0u);
    EXPECT_EQ(device->VertexBufferView().StrideInBytes, 32u);
    // The view begins at the ring's base, not at the upload. The place of the data is carried by
    // the draw's start vertex, counted in strides: 120 / 40 = 3 for the second upload.
    EXPECT_EQ(device->VertexBufferView().BufferLocation, device->VertexStream().GpuAddress());
    ASSERT_TRUE(device->IASetVertexBuffer(vertices.data(), 40, 2));  // aligned to the new stride: 96 -> 120
    EXPECT_EQ(device->DrawVertexStart(), 3u);
    EXPECT_EQ(device->VertexBufferView().StrideInBytes, 40u);
    EXPECT_EQ(std::memcmp(device->VertexStream().HostPointer() + 120, vertices.data(), 80), 0);

    const uint16_t indices[] = {0, 1, 2, 3};
    // A single index goes first so that the next upload starts away from 0: two bytes in, which is
    // index 1.
    ASSERT_TRUE(device->UploadIndices(device->IndexStream(), indices, 1));
    ASSERT_TRUE(device->UploadIndices(device->IndexStream(), indices, 4));
    EXPECT_EQ(device->DrawIndexStart(), 1u);
}

// Three blocks in a row have to land at 0, 256 and 512.
TEST_F(D3D12StreamBuffers, UniformBlocksSitAt256ByteBoundaries) {
    D3D12StreamBuffer& ring = device->VertexUniformStream();
    for (uint32_t block = 0; block < 3; ++block) {
        ASSERT_TRUE(ring.ReserveMemory(GSDevice12::kVertexConstantBytes, GSDevice12::kUniformAlignment));
        EXPECT_EQ(ring.WriteOffset(), block * 256);
        // Direct3D 12 wants the address of a constant buffer view to be a multiple of 256, so the
        // address is checked as well as the offset within the ring.
        EXPECT_EQ(ring.CurrentGpuAddress() % 256, 0u);
        ring.CommitMemory(GSDevice12::kVertexConstantBytes);
    }
}

TEST_F(D3D12StreamBuffers, WithoutUnifiedMemoryTheUniformRingsAreCopiedToTheirDeviceBuffers) {
    // The override has to be in place before the device is initialized, so the device made in
    // SetUp is replaced.
    ShutdownDevice();
    ASSERT_TRUE(CreateDevice([](GSDevice12& d) { d.TestControls().treatAsNonUma = true; }));
    D3D12StreamBuffer& ring = device->PixelUniformStream();
    ASSERT_TRUE(ring.DeviceBuffer());
    EXPECT_FALSE(device->VertexStream().DeviceBuffer());
    const uint32_t size = ring.Size();
    // Writes a run of bytes counting up from the seed, wrapping after 255, and returns the offset
    // where the block begins. The offset is read before the commit moves it on.
    const auto fill = [&](uint32_t bytes, uint8_t seed) {
        EXPECT_TRUE(ring.ReserveMemory(bytes, GSDevice12::kUniformAlignment));
        std::iota(ring.CurrentHostPointer(), ring.CurrentHostPointer() + bytes, seed);
        const uint32_t at = ring.WriteOffset();
        ring.CommitMemory(bytes);
        return at;
    };
    // Filters by destination, so copies for other rings in the same submission don't count.
    const auto copiesOfRing = [&] {
        std::vector<D3D12RecordedCommand> copies;
        for (const D3D12RecordedCommand& c : Commands())
            if (c.kind == Kind::CopyBuffer && c.resource == ring.DeviceBuffer()) copies.push_back(c);
        return copies;
    };

    // Frame by frame: a block nearly the ring's size, a small block after it, nothing, and a block that no longer
    // fits behind the last one and wraps to the start once the GPU is past the first block.
    const auto executeAndCopies = [&] {
        // Restarting the log just before the execution limits the copies to this submission. The
        // wait lets the GPU pass the earlier blocks, which the wrap below needs.
        StartCommandLog();
        EXPECT_TRUE(device->ExecuteCommandList(WaitMode::Sleep));
        return copiesOfRing();
    };
    fill(size - 1024, 1);
    std::vector<D3D12RecordedCommand> copies = executeAndCopies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].destinationOffset, 0u);
    EXPECT_EQ(copies[0].bytes, size - 1024);
    EXPECT_EQ(fill(256, 3), size - 1024);
    copies = executeAndCopies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].destinationOffset, size - 1024);
    EXPECT_EQ(copies[0].bytes, 256u);
    EXPECT_TRUE(executeAndCopies().empty());  // nothing new
    // The write offset is now size - 1024 + 256 = size - 768. Only 768 bytes are left behind it,
    // so a block of 1024 goes to the start.
    EXPECT_EQ(fill(1024, 7), 0u);
    copies = executeAndCopies();
    // A wrap is copied in two parts: from the last copied offset to the ring's end, then the new
    // block at the start.
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies[0].destinationOffset, size - 768);
    EXPECT_EQ(copies[0].bytes, 768u);
    EXPECT_EQ(copies[1].destinationOffset, 0u);
    EXPECT_EQ(copies[1].bytes, 1024u);

    const std::vector<uint8_t> head = ReadBuffer(ring.DeviceBuffer(), 0, 1024);
    EXPECT_EQ(std::memcmp(head.data(), ring.HostPointer(), 1024), 0);
    // The small block from before the wrap must still be intact in the device buffer.
    const std::vector<uint8_t> block = ReadBuffer(ring.DeviceBuffer(), size - 1024, 256);
    EXPECT_EQ(std::memcmp(block.data(), ring.HostPointer() + size - 1024, 256), 0);
}

TEST_F(D3D12StreamBuffers, TheExpansionIndexBufferHoldsTheQuadIndices) {
    std::vector<uint16_t> expected(kQuadIndexCount);
    BuildQuadIndexBuffer(expected.data());
    // The state passed is the one the buffer rests in; ReadBuffer moves it to a copy source and
    // back.
    const std::vector<uint8_t> read = ReadBuffer(device->ExpandIndexBuffer(), 0, expected.size() * sizeof(uint16_t),
                                                 D3D12_RESOURCE_STATE_INDEX_BUFFER);
    // ReadBuffer returns an empty vector on failure, and comparing zero bytes would succeed, so
    // the size is checked first.
    ASSERT_EQ(read.size(), expected.size() * sizeof(uint16_t));
    EXPECT_EQ(std::memcmp(read.data(), expected.data(), read.size()), 0);
}

}  // namespace
