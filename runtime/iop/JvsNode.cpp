// The JVS I/O node behind the arcade board's mailboxes: one mailbox exchange per write of the last
// request byte, and the answer to one JVS packet.

#include "runtime/iop/JvsNode.h"

#include <algorithm>
#include <initializer_list>

#include "common/EnvOptions.h"
#include "common/ErrorLine.h"
#include "runtime/iop/CabinetOutputByte.h"
#include "runtime/iop/IopBus.h"

namespace orun::iop::detail {

namespace {

constexpr uint8_t kSync = 0xE0;
constexpr uint8_t kBroadcast = 0xFF;
constexpr uint8_t kHeader0 = 0x6F;
constexpr uint8_t kHeader1 = 0x3E;

constexpr uint8_t kStatusNormal = 1;
constexpr uint8_t kStatusUnknownCommand = 2;  // also a missing parameter
constexpr uint8_t kStatusOverflow = 4;
constexpr uint8_t kReportNormal = 1;

constexpr uint8_t kResetArgument = 0xD9;
constexpr uint16_t kCoinCounterMask = 0x3FFF;  // the top two bits are the coin condition, always 0 here

constexpr uint32_t kTraceLineLimit = 60;

// The identify string, with its terminating 0.
constexpr uint8_t kIdentity[] = "obrix ltd.;VEXA PCB;";
static_assert(sizeof kIdentity == 21);

// Coin input 2 slots; switch input 2 players x 16 switches; screen position 16-bit X and Y, 2 channels;
// general-purpose output 16 slots; analog input 2 channels x 16 bits; end.
constexpr uint8_t kFeatures[] = {0x02, 0x02, 0x00, 0x00, 0x01, 0x02, 0x10, 0x00, 0x06, 0x10, 0x10,
                                 0x02, 0x12, 0x10, 0x00, 0x00, 0x03, 0x02, 0x10, 0x00, 0x00};

enum JvsCommand : uint8_t {
    kIdentify = 0x10,
    kCommandRevision = 0x11,
    kJvsRevision = 0x12,
    kCommunicationVersion = 0x13,
    kFeatureCheck = 0x14,
    kMainBoardId = 0x15,
    kSwitchInputs = 0x20,
    kCoinInputs = 0x21,
    kAnalogInputs = 0x22,
    kScreenPosition = 0x25,
    kCoinDecrease = 0x30,
    kGeneralOutput = 0x32,
    kCoinIncrease = 0x35,
    kMakerSpecific = 0x70,
    kReset = 0xF0,
    kSetAddress = 0xF1,
};

bool traceSync() {
    static const bool enabled = readEnvPresence("ZOR7_TRACE_SYNC");
    return enabled;
}

// Reads the command bytes of one packet and writes its answer. The last byte of the answer buffer is
// kept for the checksum; a byte that does not fit is dropped with status 4.
class JvsPacket {
public:
    JvsPacket(std::span<const uint8_t> request, size_t end, std::span<uint8_t> answer)
        : m_request(request), m_end(end), m_answer(answer) {}

    bool hasCommand() const { return status == kStatusNormal && m_next < m_end; }
    uint8_t command() { return m_request[m_next++]; }
    // A parameter past the end of the packet reads as 0 and sets status 2.
    uint8_t parameter() {
        const uint8_t byte = peek();
        if (m_next < m_end) ++m_next;
        return byte;
    }
    uint8_t peek() {
        if (m_next < m_end) return m_request[m_next];
        status = kStatusUnknownCommand;
        return 0;
    }
    uint16_t parameter16() {
        const uint8_t high = parameter();
        return static_cast<uint16_t>(high << 8 | parameter());
    }
    // Skips text up to and including a 0 byte; false when the packet ends first.
    bool skipText() {
        while (m_next < m_end)
            if (m_request[m_next++] == 0) return true;
        return false;
    }

    void put(uint8_t byte) {
        if (m_answer.size() - m_write >= 2)
            m_answer[m_write++] = byte;
        else
            status = kStatusOverflow;
    }
    void put(std::span<const uint8_t> bytes) {
        for (const uint8_t byte : bytes) put(byte);
    }
    void put(std::initializer_list<uint8_t> bytes) { put(std::span(bytes.begin(), bytes.size())); }
    // Reserves count zero bytes (the buffer is cleared); null with status 4 when they do not all fit.
    uint8_t* putZeros(size_t count) {
        if (count > m_answer.size() - 1 - m_write) {
            status = kStatusOverflow;
            return nullptr;
        }
        uint8_t* block = m_answer.data() + m_write;
        m_write += count;
        return block;
    }

    void finish() {
        m_answer[0] = kSync;
        m_answer[2] = static_cast<uint8_t>(m_write - 2);
        m_answer[3] = status;
        uint32_t sum = 0;
        for (size_t i = 1; i < m_write; ++i) sum += m_answer[i];
        m_answer[m_write] = static_cast<uint8_t>(sum);
    }

    uint8_t status = kStatusNormal;

private:
    std::span<const uint8_t> m_request;
    size_t m_end;
    size_t m_next = 3;
    std::span<uint8_t> m_answer;
    size_t m_write = 4;  // after sync, node, length and status
};

}  // namespace

void JvsNodeState::reset() {
    mailboxEnabled = 0;
    replyCounter = 0;
    nodeAddress = 0;
    lastSequenceA = 0;
    lastSequenceB = 0;
    coinCounter = 0;
    for (auto& word : inputWords) word.store(kIdleInputWord, std::memory_order_relaxed);
    coinPulses.store(0, std::memory_order_relaxed);
    requestMailbox.fill(0);
    replyMailbox.fill(0);
}

void IopBus::runJvsExchange() {
    const auto& request = jvs.requestMailbox;
    auto& reply = jvs.replyMailbox;
    reply[0] = request[0];
    reply[1] = request[1];
    if (request[0] != kHeader0 || request[1] != kHeader1) return;

    constexpr uint8_t kFixedReply[] = {0x10, 0x52, 0x10, 0x52, 0x10, 0x52, 0x70};  // reply 0x2A-0x30
    reply[2] = 0x08;
    reply[3] = 0x02;
    reply[0x28] = request[0x10];
    reply[0x29] = request[0x11];
    std::copy(std::begin(kFixedReply), std::end(kFixedReply), reply.begin() + 0x2A);
    reply[0x42] = request[0x1A];
    reply[0x43] = request[0x1B];
    reply[0x57] = ++jvs.replyCounter;

    const auto sequence = static_cast<uint16_t>(request[0x18] | request[0x19] << 8);
    if (sequence == 0) return;

    const auto slot = [&](size_t requestOffset, size_t answerOffset) {
        processJvsPacket(std::span(request).subspan(requestOffset, JvsNodeState::kPacketSlotBytes),
                         std::span(reply).subspan(answerOffset, JvsNodeState::kPacketSlotBytes));
    };
    // With a packet in slot B, slot B is answered at every exchange and slot A only on a new sequence
    // number; otherwise slot A is answered once per sequence number.
    if (request[JvsNodeState::kRequestSlotB] == kSync) {
        slot(JvsNodeState::kRequestSlotB, JvsNodeState::kAnswerSlotB);
        if (request[JvsNodeState::kRequestSlotA] == kSync && request[JvsNodeState::kRequestSlotA + 1] != 0 &&
            sequence != jvs.lastSequenceA) {
            slot(JvsNodeState::kRequestSlotA, JvsNodeState::kAnswerSlotA);
            jvs.lastSequenceA = sequence;
        }
    } else if (sequence != jvs.lastSequenceB) {
        slot(JvsNodeState::kRequestSlotA, JvsNodeState::kAnswerSlotA);
        jvs.lastSequenceB = sequence;
    }
    reply[0x40] = static_cast<uint8_t>(sequence);
    reply[0x41] = static_cast<uint8_t>(sequence >> 8);
}

void IopBus::processJvsPacket(std::span<const uint8_t> request, std::span<uint8_t> answer) {
    std::fill(answer.begin(), answer.end(), uint8_t{0});
    constexpr size_t kSmallestAnswer = 5;  // sync, node, length, status, checksum
    if (answer.size() < kSmallestAnswer || request.size() < 4 || request[0] != kSync) return;
    const size_t length = request[2];
    const uint8_t destination = request[1];
    if (length < 2 || length + 3 > request.size()) return;
    if (destination != kBroadcast && (jvs.nodeAddress == 0 || destination != jvs.nodeAddress)) return;

    if (traceSync() && m_jvsTraceLines < kTraceLineLimit) {
        const int32_t pair = destination << 8 | request[3];
        if (pair != m_jvsTracedPair) {
            m_jvsTracedPair = pair;
            ++m_jvsTraceLines;
            printErrorLine("[ZOR7 JVS] node={} dest={} command=0x{:02x} length={}", jvs.nodeAddress, destination,
                           request[3], length);
        }
    }

    // Player 2's first switch-byte bit 0 and second-byte bit 7 also show as bits 5 and 4 of player 1's
    // second switch byte.
    uint64_t words[2] = {jvs.inputWords[0].load(std::memory_order_acquire),
                         jvs.inputWords[1].load(std::memory_order_acquire)};
    if (words[1] & (uint64_t{1} << 32)) words[0] |= uint64_t{1} << 45;
    if (words[1] & (uint64_t{1} << 47)) words[0] |= uint64_t{1} << 44;

    // The request checksum is not checked, and bytes are taken as they stand (no escape bytes).
    JvsPacket packet(request, length + 2, answer);
    while (packet.hasCommand()) {
        const uint8_t command = packet.command();
        bool endsPacket = false;
        switch (command) {
            case kReset:
                if (packet.parameter() == kResetArgument) {
                    jvs.nodeAddress = 0;
                    publishCabinetOutputByte(0);
                }
                break;
            case kSetAddress: {
                const uint8_t address = packet.parameter();
                if (jvs.nodeAddress != 0 && jvs.nodeAddress != address) {
                    // Another node holds the address: this one stays silent.
                    std::fill(answer.begin(), answer.end(), uint8_t{0});
                    return;
                }
                jvs.nodeAddress = address;
                packet.put(kReportNormal);
                break;
            }
            case kIdentify:
                packet.put(kReportNormal);
                packet.put(kIdentity);
                break;
            case kCommandRevision:
                packet.put({kReportNormal, 0x13});
                break;
            case kJvsRevision:
                packet.put({kReportNormal, 0x30});
                break;
            case kCommunicationVersion:
                packet.put({kReportNormal, 0x10});
                break;
            case kFeatureCheck:
                packet.put(kReportNormal);
                packet.put(kFeatures);
                break;
            case kMainBoardId:
                if (!packet.skipText()) packet.status = kStatusUnknownCommand;
                packet.put(kReportNormal);
                break;
            case kSwitchInputs: {
                const uint8_t players = packet.parameter();
                const uint8_t bytesPerPlayer = packet.parameter();
                packet.put(kReportNormal);
                packet.put(0x00);  // system switches
                uint8_t* block = packet.putZeros(size_t{players} * bytesPerPlayer);
                if (block == nullptr || packet.status != kStatusNormal || bytesPerPlayer == 0) break;
                for (unsigned player = 0; player < std::min<unsigned>(players, 2); ++player) {
                    uint8_t* bytes = block + size_t{player} * bytesPerPlayer;
                    bytes[0] = static_cast<uint8_t>(words[player] >> 32);
                    if (bytesPerPlayer >= 2) bytes[1] = static_cast<uint8_t>(words[player] >> 40);
                }
                break;
            }
            case kCoinInputs: {
                const uint8_t slots = packet.parameter();
                const uint32_t pulses = jvs.coinPulses.exchange(0, std::memory_order_acq_rel);
                jvs.coinCounter = static_cast<uint16_t>((jvs.coinCounter + pulses) & kCoinCounterMask);
                packet.put(kReportNormal);
                if (slots >= 1) {
                    packet.put(static_cast<uint8_t>(jvs.coinCounter >> 8));
                    packet.put(static_cast<uint8_t>(jvs.coinCounter));
                    packet.putZeros(2 * size_t{slots - 1u});
                }
                break;
            }
            case kAnalogInputs:
                packet.put(kReportNormal);
                packet.putZeros(2 * size_t{packet.parameter()});
                break;
            case kScreenPosition: {
                const uint8_t channel = packet.parameter();
                packet.put(kReportNormal);
                if (channel == 1 || channel == 2) {
                    const uint64_t word = words[channel - 1];
                    for (const unsigned shift : {24u, 16u, 8u, 0u}) packet.put(static_cast<uint8_t>(word >> shift));
                } else {
                    for (int i = 0; i < 4; ++i) packet.put(0xFF);
                }
                break;
            }
            case kCoinDecrease:
            case kCoinIncrease: {
                const uint8_t slot = packet.parameter();
                const uint16_t amount = packet.parameter16();
                if (packet.status == kStatusNormal && slot == 1) {
                    if (command == kCoinDecrease)
                        jvs.coinCounter = static_cast<uint16_t>(jvs.coinCounter - std::min(amount, jvs.coinCounter));
                    else
                        jvs.coinCounter = static_cast<uint16_t>((jvs.coinCounter + amount) & kCoinCounterMask);
                }
                packet.put(kReportNormal);
                break;
            }
            case kGeneralOutput: {
                const uint8_t count = packet.parameter();
                uint8_t first = 0;
                for (unsigned i = 0; i < count; ++i) {
                    const uint8_t byte = packet.parameter();
                    if (i == 0) first = byte;
                }
                if (count >= 1 && packet.status == kStatusNormal) publishCabinetOutputByte(first);
                packet.put(kReportNormal);
                break;
            }
            case kMakerSpecific: {
                const uint8_t looked = packet.peek();
                packet.put({kReportNormal, 0xFF, 0x04, looked, 0x00, 0x01, 0x00});
                endsPacket = true;
                break;
            }
            default:
                packet.status = kStatusUnknownCommand;
                break;
        }
        if (endsPacket) break;
    }
    packet.finish();
}

}  // namespace orun::iop::detail
