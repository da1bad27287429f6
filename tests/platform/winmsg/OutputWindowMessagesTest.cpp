// The output window-message protocol's server side on the in-process bus: start and stop broadcasts,
// registrations, state posts, name queries and unregistering.

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/winmsg/OutputWindowMessages.h"

namespace {

using namespace platform;

// The server gives its outputs ids in the order of their names, from this one up: P1_LmpStart is
// 12345 and P2_GunRecoil is 12348.
constexpr uint32_t kFirstId = 12345;

class OutputWindowServerTest : public testing::Test {
protected:
    void SetUp() override {
        // The client window has to exist before start(), or the Start broadcast would find no
        // window to reach.
        client = bus.createWindow("client", "", {});
        ASSERT_TRUE(server.start());
        // Taking the messages empties the client's queue, so each test sees only what its own
        // steps cause.
        startMessages = bus.takeMessages(client);
        // Registering the same names on the same bus gives the numbers the server uses. The enum
        // values index this array, so their order must match kOutputMessageNames.
        for (size_t i = 0; i < kOutputMessageNames.size(); ++i)
            numbers[i] = bus.registerMessage(kOutputMessageNames[i]);
    }
    uint32_t number(OutputMessage m) const { return numbers[static_cast<size_t>(m)]; }
    // Calls the handler directly instead of going through the queue, which makes the protocol's
    // return value available to the test.
    int64_t send(OutputMessage m, uint64_t wParam, int64_t lParam) {
        return server.handleWindowMessage(number(m), wParam, lParam);
    }
    // The name and cbData of the answer to a name query.
    std::pair<std::string, size_t> query(int64_t id) {
        EXPECT_EQ(send(OutputMessage::GetIdString, client, id), 0);
        const auto copies = bus.takeCopyData(client);
        EXPECT_EQ(copies.size(), 1u);
        // The size check above does not stop the helper, so an empty list must return here before
        // copies[0] is read.
        if (copies.empty()) return {};
        const auto& data = copies[0].data;
        EXPECT_EQ(copies[0].from, server.window());
        EXPECT_EQ(copies[0].kind, 1u);
        uint32_t answeredId = 0;
        // The answer is a 4-byte id, then the name, then a terminating zero.
        std::memcpy(&answeredId, data.data(), 4);
        EXPECT_EQ(answeredId, static_cast<uint32_t>(id));
        EXPECT_EQ(data.back(), 0);
        // The string ends at the first zero, so the full size is returned beside it to show that
        // nothing else was sent.
        return {std::string(reinterpret_cast<const char*>(data.data()) + 4), data.size()};
    }

    InProcessMessageBus bus;
    // Declared after bus because its constructor takes the bus, and members are built in order of
    // declaration.
    OutputWindowServer server{bus, "corvane", {"P1_LmpStart", "P2_LmpStart", "P1_GunRecoil", "P2_GunRecoil"}, kFirstId};
    WindowHandle client = 0;
    std::vector<InProcessMessageBus::Message> startMessages;
    std::array<uint32_t, 6> numbers{};
};

TEST_F(OutputWindowServerTest, StartBroadcastsAndASecondServerMakesNoWindow) {
    ASSERT_EQ(startMessages.size(), 1u);
    EXPECT_EQ(startMessages[0].message, number(OutputMessage::Start));
    EXPECT_EQ(startMessages[0].wParam, server.window());
    EXPECT_EQ(startMessages[0].lParam, 0);
    EXPECT_TRUE(bus.windowExists("MAMEOutput", "MAMEOutput"));
    OutputWindowServer second(bus, "corvane", {}, kFirstId);
    EXPECT_FALSE(second.start());
    EXPECT_FALSE(second.hasWindow());

    // Kept before stop(), because the Stop broadcast is expected to carry the handle the server
    // had while running.
    const WindowHandle window = server.window();
    server.stop();
    const auto stop = bus.takeMessages(client);
    ASSERT_EQ(stop.size(), 1u);
    EXPECT_EQ(stop[0].message, number(OutputMessage::Stop));
    EXPECT_EQ(stop[0].wParam, window);
    EXPECT_FALSE(bus.windowExists("MAMEOutput", "MAMEOutput"));
}

TEST_F(OutputWindowServerTest, RegisteringPostsTheCurrentValuesAndLaterChanges) {
    // Set before anyone registers, so the 1 can reach the client only through the values posted on
    // registration.
    server.publish(0, 1);
    EXPECT_EQ(send(OutputMessage::Register, client, 7), 0);
    const auto initial = bus.takeMessages(client);
    ASSERT_EQ(initial.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(initial[i].message, number(OutputMessage::UpdateState));
        EXPECT_EQ(initial[i].wParam, kFirstId + i);
        EXPECT_EQ(initial[i].lParam, i == 0 ? 1 : 0);
    }
    server.publish(3, 1);
    const auto update = bus.takeMessages(client);
    ASSERT_EQ(update.size(), 1u);
    EXPECT_EQ(update[0].wParam, 12348u);
    EXPECT_EQ(update[0].lParam, 1);

    // A client whose window is gone is dropped at its next failed post.
    bus.destroyWindow(client);
    // Output 3 was 1, so this is a real change and causes the post that fails.
    server.publish(3, 0);
    const WindowHandle other = bus.createWindow("client", "", {});
    server.publish(2, 1);
    EXPECT_TRUE(bus.takeMessages(other).empty());
}

TEST_F(OutputWindowServerTest, SecondRegistrationWithTheSameIdReplacesTheFirst) {
    EXPECT_EQ(send(OutputMessage::Register, client, 7), 0);
    const WindowHandle replacement = bus.createWindow("client", "", {});
    // A new id is answered with 0, an id already registered with 1.
    EXPECT_EQ(send(OutputMessage::Register, replacement, 7), 1);
    bus.takeMessages(client);
    bus.takeMessages(replacement);
    server.publish(1, 1);
    EXPECT_TRUE(bus.takeMessages(client).empty());
    EXPECT_EQ(bus.takeMessages(replacement).size(), 1u);
    // Registering something that is not a window is ignored.
    EXPECT_EQ(send(OutputMessage::Register, 0xDEAD, 8), 0);
}

TEST_F(OutputWindowServerTest, EightPlacesAtMost) {
    for (int id = 0; id < 8; ++id) EXPECT_EQ(send(OutputMessage::Register, bus.createWindow("c", "", {}), id), 0);
    // A full table also answers 1, as a replacement does, so the publish below is what shows that
    // the client got no place.
    EXPECT_EQ(send(OutputMessage::Register, client, 99), 1);
    bus.takeMessages(client);
    server.publish(0, 1);
    EXPECT_TRUE(bus.takeMessages(client).empty());
}

TEST_F(OutputWindowServerTest, NameQueriesAnswerWithCopyData) {
    EXPECT_EQ(query(0), std::make_pair(std::string("corvane"), size_t{12}));
    // 12347 is the third output, and 4 + 12 + 1 bytes make 17.
    EXPECT_EQ(query(12347), std::make_pair(std::string("P1_GunRecoil"), size_t{17}));
    // One past the last id: the query is still answered, with an empty name, so 4 + 0 + 1 bytes.
    EXPECT_EQ(query(12349), std::make_pair(std::string(), size_t{5}));
}

TEST_F(OutputWindowServerTest, UnregisteringMatchesWindowAndId) {
    EXPECT_EQ(send(OutputMessage::Unregister, client, 7), 1);  // unknown pair
    send(OutputMessage::Register, client, 7);
    // The right window with the wrong id removes nothing, which the success of the next call
    // confirms.
    EXPECT_EQ(send(OutputMessage::Unregister, client, 8), 1);
    EXPECT_EQ(send(OutputMessage::Unregister, client, 7), 0);
    bus.takeMessages(client);
    server.publish(0, 1);
    EXPECT_TRUE(bus.takeMessages(client).empty());
}

TEST_F(OutputWindowServerTest, PendingMessagesReachTheServerWindow) {
    bus.postMessage(server.window(), number(OutputMessage::Register), client, 3);
    // Empties the queue before dispatching, so the four messages counted below come from
    // dispatchPending().
    bus.takeMessages(client);
    server.dispatchPending();
    EXPECT_EQ(bus.takeMessages(client).size(), 4u);  // registered: the four values were posted
}

}  // namespace
