#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tests/runtime/kernel/SifTestSupport.h"

using namespace ps2_syscalls;

namespace {

constexpr uint32_t kMcservSid = 0x8000'0400;
constexpr uint32_t kClient = 0x1'0000, kPath = 0x1'1000, kSend = 0x1'2000, kReceive = 0x1'3000;
constexpr uint32_t kData = 0x1'4000, kReadBack = 0x1'5000;

class McservRpc : public SifRuntimeFixture {
protected:
    // SifCallRpc with the register layout: send size in t0, receive buffer and size in t1 and t2, no end function.
    int32_t rpc(uint32_t function, uint32_t sendSize, uint32_t receiveSize = 4) {
        ctx.gpr[8].u64[0] = sendSize;
        ctx.gpr[9].u64[0] = kReceive;
        ctx.gpr[10].u64[0] = receiveSize;
        ctx.gpr[11].u64[0] = 0;
        setStackWord(0, 0);
        setWord(kReceive, 0xEEEE'EEEE);
        EXPECT_EQ(call(SifCallRpc, kClient, function, 0, kSend), 0);
        return static_cast<int32_t>(word(kReceive));
    }
    void shortRequest(uint32_t descriptor, uint32_t count, uint32_t buffer, uint32_t origin = 0) {
        std::memset(rdram + kSend, 0, 0x414);
        setWord(kSend + 0x00, descriptor);
        setWord(kSend + 0x0C, count);
        setWord(kSend + 0x14, origin);
        setWord(kSend + 0x18, buffer);
    }
};

// The memory-card server of the rom0 mcserv module is answered on the host: an EE SifCallRpc opens, writes and
// reads back a card file in the port-0 folder.
TEST_F(McservRpc, AnEeCallOpensWritesAndReadsACardFile) {
    putText(kPath, "rom0:MCSERV");
    ASSERT_GE(call(SifLoadModule, kPath, 0, 0), 1);
    call(SifInitRpc);
    ASSERT_EQ(call(SifBindRpc, kClient, kMcservSid, 0), 0);

    EXPECT_EQ(rpc(0xFE, 0, 12), 0);
    EXPECT_EQ(word(kReceive + 4), 0x205u);
    EXPECT_EQ(word(kReceive + 8), 0x206u);

    std::memset(rdram + kSend, 0, 0x414);
    setWord(kSend + 0x08, 0x203);  // read and write, create
    putText(kSend + 0x14, "SAVE.DAT");
    const int32_t fd = rpc(2, 0x414);
    ASSERT_EQ(fd, 1);

    putText(kData, "hello card");
    shortRequest(static_cast<uint32_t>(fd), 10, kData);
    EXPECT_EQ(rpc(6, 48), 10);
    shortRequest(static_cast<uint32_t>(fd), 0, 0);
    EXPECT_EQ(rpc(4, 48), 0) << "seek to the start";
    shortRequest(static_cast<uint32_t>(fd), 10, kReadBack);
    EXPECT_EQ(rpc(5, 48), 10);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rdram + kReadBack), 10), "hello card");
    shortRequest(static_cast<uint32_t>(fd), 0, 0);
    EXPECT_EQ(rpc(3, 48), 0);

    std::ifstream file(dir / "mc0" / "SAVE.DAT", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "hello card");
}

}  // namespace
