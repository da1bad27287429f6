/*
 * Drives the memory-card, version-query and remote-sound RPC services through handleRpc and checks
 * what reaches the host and what comes back. A test writes request words at kSend in the fake EE
 * memory and hands the service an IopRpcCall. The service reads those words through the host, and
 * the test then compares the recorded host calls with the reply word at kReceive. The host is both
 * the memory and the recorder, so its lists grow across calls and tests clear them wherever a
 * count matters.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/iop/CoreServices.h"
#include "tests/runtime/iop/FakeIopHost.h"

using namespace orun::iop;
using namespace orun::iop::detail;
using testing::ElementsAre;

namespace {

// Each block starts 0x1000 bytes after the last, so the longest request used, 0x414 bytes at
// kSend, ends at 0x1414 and cannot run into the reply at 0x2000.
constexpr uint32_t kSend = 0x1000, kReceive = 0x2000, kInfo = 0x3000, kBuffer = 0x4000;

// Records the memory-card requests and remote sound calls; a request's answer is its third argument for a
// Read or Write (the count), else the scripted result.
class ServiceHost : public iop_test::EeMemoryIopHost {
public:
    std::vector<McCommandRequest> requests;
    // Differs from 0 and -5, which the service answers by itself, so a reply of 7 shows that the
    // card call's result was passed on.
    int32_t result = 7;
    struct SdCall {
        uint32_t sid, function;
        uint64_t send, receive;
    };
    std::vector<SdCall> sdCalls;

    int32_t runMcCommand(const McCommandRequest& request) override {
        requests.push_back(request);
        // Echoing the count lets a reply show how several writes add up: 3 bytes and then 100 must
        // answer 103.
        if (request.type == 5 || request.type == 6) return request.args[2];
        return result;
    }
    int32_t sdRemote(uint32_t sid, uint32_t function, uint64_t send, uint64_t receive) override {
        sdCalls.push_back({sid, function, send, receive});
        return 0;
    }
};

// Flattens the type and the arguments into one list, so a single comparison also catches an
// argument that should have stayed 0.
std::vector<int32_t> args(const McCommandRequest& r) {
    return {r.type, r.args[0], r.args[1], r.args[2], r.args[3], r.args[4]};
}

class Mcserv : public testing::Test {
protected:
    // The tests use two request forms, told apart by sendSize: 48 bytes for the short one and
    // 0x414 for the long one. The default receiveSize has room for the result word only.
    IopRpcCall request(uint32_t function, uint32_t sendSize, uint32_t receiveSize = 4, uint32_t sid = 0x8000'0400) {
        IopRpcCall call;
        call.sid = sid;
        call.rpcNumber = function;
        call.sendBuffer = kSend;
        call.sendSize = sendSize;
        call.receiveBuffer = kReceive;
        call.receiveSize = receiveSize;
        return call;
    }
    // Runs a call and answers its reply word.
    int32_t serve(const IopRpcCall& call) {
        // The pattern overwrites the previous call's reply, so a call that writes nothing cannot
        // pass on a leftover value.
        host.setEeWord(kReceive, 0xEEEE'EEEE);
        const IopRpcResult result = service.handleRpc(call);
        // These are EXPECT checks because gtest's ASSERT macros return without a value, which does
        // not compile in a function that returns int32_t.
        EXPECT_EQ(result.handled, 1);
        EXPECT_EQ(result.replyAddress, call.receiveBuffer);
        return static_cast<int32_t>(host.eeWord(kReceive));
    }
    // Writes one word at a byte offset into the request. The long form's words are set through it
    // too, since both forms start at kSend.
    void shortField(uint32_t offset, uint32_t value) { host.setEeWord(kSend + offset, value); }

    // The host must be declared before the service, which is built on it: members are constructed
    // in this order and destroyed in reverse. Each test gets a new fixture, so counters and lists
    // start fresh.
    ServiceHost host;
    McservService service{host};
};

TEST_F(Mcserv, InitialiseRepliesWithTheResultAndTheVersionWordsOfItsScheme) {
    host.result = 0;
    // Four words are filled although the buffer is 12 bytes long; the fourth shows that nothing is
    // written past the receive size.
    for (uint32_t i = 0; i < 4; ++i) host.setEeWord(kReceive + 4 * i, 0xEEEE'EEEE);
    service.handleRpc(request(0xFE, 0, 12));
    EXPECT_THAT((std::array{host.eeWord(kReceive), host.eeWord(kReceive + 4), host.eeWord(kReceive + 8),
                            host.eeWord(kReceive + 12)}),
                ElementsAre(0u, 0x205u, 0x206u, 0xEEEE'EEEEu));

    // The first call left 0x205 here, so the pattern is put back before checking that a 4-byte
    // buffer leaves this word alone.
    host.setEeWord(kReceive + 4, 0xEEEE'EEEE);
    service.handleRpc(request(0xFE, 0, 4));
    EXPECT_EQ(host.eeWord(kReceive + 4), 0xEEEE'EEEEu) << "a 4-byte buffer takes the result only";

    service.handleRpc(request(0x70, 0, 12));
    EXPECT_EQ(host.eeWord(kReceive + 4), 0xEEEE'EEEEu) << "the xmcserv scheme replies with the result only";
    ASSERT_EQ(host.requests.size(), 3u);
    // All three calls, whichever scheme they came from, reach the card as type 0 without
    // arguments.
    for (const McCommandRequest& r : host.requests) EXPECT_THAT(args(r), ElementsAre(0, 0, 0, 0, 0, 0));
}

TEST_F(Mcserv, ShortAndLongRequestsBecomeMemoryCardCalls) {
    struct Case {
        const char* what;
        uint32_t function;
        std::vector<int32_t> expected;  // type and arguments
    };
    // The long form's name starts 0x14 bytes into the request and is passed on as an EE address,
    // here 0x1014. That leaves 0x400 of the 0x414 bytes for the name.
    constexpr auto name = static_cast<int32_t>(kSend + 0x14);
    // Each row of the same form starts from the same words, so it shows which of them a function
    // picks up. Seek, for example, takes 9 from offset 0x00, -12 from 0x10 and 2 from 0x14, while
    // Format takes just the 1 from 0x04.
    const Case cases[] = {
        {"mcserv GetInfo", 1, {1, 1, 0, kInfo, kInfo + 4, kInfo + 0x90}},
        {"xmcserv GetInfo", 0x78, {1, 1, 0, kInfo, kInfo + 4, 0}},
        {"Close", 3, {3, 9, 0, 0, 0, 0}},
        {"Seek", 0x75, {4, 9, -12, 2, 0, 0}},
        {"Read", 5, {5, 9, kBuffer, 0, 0, 0}},
        {"Flush", 0x7A, {7, 9, 0, 0, 0, 0}},
        {"Format", 16, {12, 1, 0, 0, 0, 0}},
        {"Unformat", 0x80, {13, 1, 0, 0, 0, 0}},
        {"Open", 2, {2, 1, 0, name, 0x203, 0}},
        {"Chdir", 0x7B, {8, 1, 0, name, 0x5000, 0}},
        {"SetFileInfo", 14, {10, 1, 0, name, 0, 0}},
        {"Delete", 0x79, {11, 1, 0, name, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the longest form in full, so no word written for the previous row carries over
        // into this one.
        std::fill(host.ee.begin() + kSend, host.ee.begin() + kSend + 0x414, 0);
        // The short form's words...
        shortField(0x00, 9);
        shortField(0x04, 1);
        shortField(0x0C, static_cast<uint32_t>(-8));  // a negative count is taken as 0
        shortField(0x10, static_cast<uint32_t>(-12));
        shortField(0x14, 2);
        shortField(0x18, kBuffer);
        shortField(0x1C, kInfo);
        // ...or the long form's, where they differ.
        const bool isLong = c.expected[3] == name;
        // The forms overlap: the long one has 1 and 0 at the offsets where the short one has 9 and
        // 1. Short words left from 0x14 on then lie inside the name, which is harmless because
        // only the name's address is compared.
        if (isLong) {
            shortField(0x00, 1);
            shortField(0x04, 0);
            shortField(0x08, 0x203);
            shortField(0x10, 0x5000);
        }
        host.requests.clear();
        // A non-zero fill makes it visible how far the service clears the info block.
        std::memset(host.ee.data() + kInfo, 0xAB, 256);
        // Read answers 0 because the host echoes the count, which the service raised from -8 to 0.
        // The other functions pass on the scripted 7.
        EXPECT_EQ(serve(request(c.function, isLong ? 0x414 : 48)), c.function == 5 ? 0 : 7);
        ASSERT_EQ(host.requests.size(), 1u);
        EXPECT_EQ(args(host.requests[0]), c.expected);
        const bool zeroesInfo = c.function == 1 || c.function == 0x78 || c.function == 5;
        // Byte 63 is the last of a 64-byte block and byte 191 the last of a 192-byte one. Function
        // 0x78 clears up to the first only, while functions 1 and 5 clear up to the second.
        EXPECT_EQ(host.ee[kInfo + 63], zeroesInfo ? 0 : 0xAB);
        EXPECT_EQ(host.ee[kInfo + 191], zeroesInfo && c.function != 0x78 ? 0 : 0xAB) << "192 bytes for mcserv";
    }
}

TEST_F(Mcserv, OpenWithTheFolderBitMakesAFolder) {
    shortField(0x00, 0);
    // Open passes 0x203 from this offset on as its fourth argument under type 2. With bit 0x40 the
    // request becomes type 14 instead, and the flags are dropped, leaving that argument 0.
    shortField(0x08, 0x40);
    serve(request(0x71, 0x414));
    ASSERT_EQ(host.requests.size(), 1u);
    EXPECT_THAT(args(host.requests[0]), ElementsAre(14, 0, 0, kSend + 0x14, 0, 0));
}

TEST_F(Mcserv, WriteSendsItsHeadBytesFirst) {
    shortField(0x00, 4);
    shortField(0x0C, 100);
    shortField(0x18, kBuffer);
    // None of these heads causes a write of its own. Head bytes start at 0x20 of a 48-byte
    // request, which leaves room for 16, so 17 is ignored just like 0 and -1.
    for (const int32_t head : {0, 17, -1}) {
        SCOPED_TRACE(head);
        host.requests.clear();
        shortField(0x14, static_cast<uint32_t>(head));
        EXPECT_EQ(serve(request(6, 48)), 100);
        ASSERT_EQ(host.requests.size(), 1u);
        EXPECT_THAT(args(host.requests[0]), ElementsAre(6, 4, kBuffer, 100, 0, 0));
    }
    host.requests.clear();
    // A valid head goes out first, straight from the request at kSend + 0x20, followed by the 100
    // bytes at kBuffer. The reply is the sum of both results, 3 + 100.
    shortField(0x14, 3);
    EXPECT_EQ(serve(request(0x74, 48)), 103);
    ASSERT_EQ(host.requests.size(), 2u);
    EXPECT_THAT(args(host.requests[0]), ElementsAre(6, 4, kSend + 0x20, 3, 0, 0));
    EXPECT_THAT(args(host.requests[1]), ElementsAre(6, 4, kBuffer, 100, 0, 0));
}

TEST_F(Mcserv, ShortRequestsAndUnreadableRequestsAnswerMinusFive) {
    // Each size is one byte short of its form: 0x413 against 0x414, and 47 against 48.
    EXPECT_EQ(serve(request(2, 0x413)), -5);
    EXPECT_EQ(serve(request(3, 47)), -5);
    IopRpcCall noSend = request(12, 0x414);
    noSend.sendBuffer = 0;
    EXPECT_EQ(serve(noSend), -5);
    // This fails reads only. Writes still work, so the service can deliver its -5.
    host.eeReadable = false;
    EXPECT_EQ(serve(request(1, 48)), -5);
    EXPECT_TRUE(host.requests.empty()) << "the card is not touched";
    EXPECT_TRUE(host.logLines.empty());
}

TEST_F(Mcserv, FixedResultsNeedTheirRequestForm) {
    // These replies come from the service without a card call, but the size is still checked:
    // function 18 answers 1024 to the long form and -5 to the short one.
    EXPECT_EQ(serve(request(18, 0x414)), 1024);
    EXPECT_EQ(serve(request(13, 0x414)), 0);
    EXPECT_EQ(serve(request(20, 48)), 0);
    EXPECT_EQ(serve(request(18, 48)), -5);
    EXPECT_TRUE(host.requests.empty());
}

TEST_F(Mcserv, UnknownFunctionsAnswerMinusFiveAndAreLoggedUpToThirtyTwoTimes) {
    for (const uint32_t function : {0x7Du, 0x7Eu, 0x7Fu, 7u}) EXPECT_EQ(serve(request(function, 48)), -5);
    ASSERT_EQ(host.logLines.size(), 4u);
    EXPECT_EQ(host.logLines[0].first, 2);
    EXPECT_EQ(host.logLines[0].second, "MCSERV unknown RPC sid=0x80000400 function=0x7d send=0x1000 size=0x30");
    EXPECT_EQ(host.logLines[3].second, "MCSERV unknown RPC sid=0x80000400 function=0x7 send=0x1000 size=0x30");

    // The reset must also restart the log limit. Four lines were logged above, so without a
    // restart the 33 calls below would add 28 lines, not 32.
    service.reset();
    ASSERT_EQ(host.requests.size(), 1u) << "a reset runs sceMcInit";
    EXPECT_EQ(host.requests[0].type, 0);
    host.logLines.clear();
    for (int i = 0; i < 33; ++i) serve(request(0x90, 0, 4, 0x8000'0480));
    EXPECT_EQ(host.logLines.size(), 32u);
    std::vector<IopServiceStat> stats;
    service.collectStats(stats);
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].key, "unknown_rpc_logs");
    EXPECT_EQ(stats[0].value, 32u);
}

TEST_F(Mcserv, NoReplyWithoutAReceiveBuffer) {
    IopRpcCall call = request(0xFE, 0, 12);
    // A zero receive address still counts as handled, and the reply address stays 0.
    call.receiveBuffer = 0;
    const IopRpcResult result = service.handleRpc(call);
    EXPECT_EQ(result.handled, 1);
    EXPECT_EQ(result.replyAddress, 0u);
    call = request(3, 48, 3);
    host.setEeWord(kReceive, 0xEEEE'EEEE);
    service.handleRpc(call);
    EXPECT_EQ(host.eeWord(kReceive), 0xEEEE'EEEEu) << "a receive buffer below 4 bytes gets nothing";
}

class Dbcman : public testing::Test {
protected:
    // The send side is fixed because these tests vary only the function, the sid and the receive
    // buffer.
    IopRpcCall call(uint32_t function, uint32_t receive, uint32_t receiveSize, uint32_t sid = 0x8000'1300) {
        IopRpcCall c;
        c.sid = sid;
        c.rpcNumber = function;
        c.sendBuffer = kSend;
        c.sendSize = 16;
        c.receiveBuffer = receive;
        c.receiveSize = receiveSize;
        return c;
    }
    // Looks a counter up by its key. A missing key fails the test, as otherwise the returned 0
    // would satisfy the checks that expect 0.
    uint64_t stat(const char* key) {
        std::vector<IopServiceStat> stats;
        service.collectStats(stats);
        for (const IopServiceStat& s : stats)
            if (s.key == key) return s.value;
        ADD_FAILURE() << key;
        return 0;
    }

    ServiceHost host;
    DbcmanService service{host};
};

TEST_F(Dbcman, VersionCheckRepliesWithTheVersionAndLogsOncePerReset) {
    // The third word lies beyond the 8-byte buffer and must keep its pattern.
    for (uint32_t i = 0; i < 3; ++i) host.setEeWord(kReceive + 4 * i, 0xEEEE'EEEE);
    // Two identical queries show the difference between the counter, which goes up to 2, and the
    // log line, which appears once.
    for (int i = 0; i < 2; ++i) {
        const IopRpcResult result = service.handleRpc(call(0x8000'1363, kReceive, 8));
        EXPECT_EQ(result.handled, 1);
        EXPECT_EQ(result.replyAddress, kReceive);
    }
    EXPECT_EQ(host.eeWord(kReceive), 784u);
    EXPECT_EQ(host.eeWord(kReceive + 4), 784u);
    EXPECT_EQ(host.eeWord(kReceive + 8), 0xEEEE'EEEEu);
    ASSERT_EQ(host.logLines.size(), 1u);
    EXPECT_EQ(host.logLines[0], (std::pair<int32_t, std::string>{1, "[DBCMAN:HLE] check-version reply=0x310"}));
    EXPECT_EQ(stat("version_queries"), 2u);
    EXPECT_EQ(stat("reported_version"), 784u);

    // The address lies far above the 4 MiB of fake memory, so writeEeMemory returns false and the
    // failure is counted.
    service.handleRpc(call(0x8000'1363, 0xFFFF'FFF0, 16));  // the write fails
    EXPECT_EQ(stat("failed_version_replies"), 1u);
    service.reset();
    EXPECT_EQ(stat("version_queries"), 0u);
    service.handleRpc(call(0x8000'1363, kReceive, 16));
    EXPECT_EQ(host.logLines.size(), 2u) << "logged again after the reset";
}

TEST_F(Dbcman, ZeroReceiveBuffersAndOtherSids) {
    const IopRpcResult result = service.handleRpc(call(0x8000'1363, 0, 16));
    EXPECT_EQ(result.handled, 1);
    EXPECT_EQ(result.replyAddress, 0u);
    // With no receive buffer, another function is passed over like the version query: neither
    // counted nor logged.
    service.handleRpc(call(0x8000'1301, 0, 16));
    EXPECT_EQ(stat("version_queries"), 0u) << "nothing counted";
    EXPECT_EQ(stat("unknown_rpc_logs"), 0u);
    EXPECT_TRUE(host.logLines.empty());
    // A sid other than the service's own is left unhandled, even with a function number it knows,
    // and the buffer is not written.
    EXPECT_EQ(service.handleRpc(call(0x8000'1363, kReceive, 16, 0x8000'1301)).handled, 0);
    EXPECT_NE(host.eeWord(kReceive), 784u);
}

TEST_F(Dbcman, OtherFunctionsAreLoggedUpToThirtyTwoTimes) {
    // Calls past the log limit are still handled; only the logging stops.
    for (int i = 0; i < 33; ++i) EXPECT_EQ(service.handleRpc(call(0x8000'1302, kReceive, 16)).handled, 1);
    ASSERT_EQ(host.logLines.size(), 32u);
    EXPECT_EQ(host.logLines[0].second,
              "[DBCMAN:stub] sid=0x80001300 rpc=0x80001302 send=0x1000 sendSize=0x10 recv=0x2000 recvSize=0x10");
    EXPECT_EQ(host.eeWord(kReceive), 0u) << "nothing is written";
    EXPECT_EQ(stat("unknown_rpc_logs"), 32u);
}

TEST(LibSdService, PassesItsSidToTheRemoteHookAndNoOtherOne) {
    ServiceHost host;
    LibSdService service{host};
    IopRpcCall call;
    call.sid = 0x8000'0701;
    call.rpcNumber = 0x8010;
    call.sendBuffer = kSend;
    call.sendSize = 20;
    call.receiveBuffer = kReceive;
    call.receiveSize = 8;
    const IopRpcResult result = service.handleRpc(call);
    EXPECT_EQ(result.handled, 1);
    EXPECT_EQ(result.replyAddress, kReceive);
    ASSERT_EQ(host.sdCalls.size(), 1u);
    EXPECT_EQ(host.sdCalls[0].function, 0x8010u);
    // Address and size travel packed in one 64-bit argument, so both halves of each buffer are
    // checked at once.
    EXPECT_EQ(host.sdCalls[0].send, packEeBuffer(kSend, 20));
    EXPECT_EQ(host.sdCalls[0].receive, packEeBuffer(kReceive, 8));

    // The first sid is just one below the service's own. The call count staying at 1 afterwards
    // shows that none of these reached the host.
    for (const uint32_t sid : {0x8000'0700u, 0x8000'0400u, 0u}) {
        call.sid = sid;
        EXPECT_EQ(service.handleRpc(call).handled, 0);
    }
    EXPECT_EQ(host.sdCalls.size(), 1u);
}

}  // namespace
