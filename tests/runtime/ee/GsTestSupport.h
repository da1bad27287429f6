/*
 * Surrounds a real GS front end with recorders, so a test can send it GIF bytes or register writes
 * and compare what comes out. A Packet goes in through FrontEndFixture::send, the front end turns
 * it into backend calls and ring posts, and these land in a BackendLog and a RecordingRing. The
 * log also works the other way: a test fills in the answers the backend is to give before it
 * triggers the call. The front end owns its backend, so the log is a separate object and must
 * outlive it.
 */
#pragma once
// A drawing backend that records the calls the GS front end makes, a renderer ring that records what is mirrored
// into it, and builders for GIF packets.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/ee/GsFrontEnd.h"

namespace gs_test {

// Holds both what was recorded and what to answer. The per-operation lists have no link to calls
// beyond their order: the nth entry of syncs belongs to the nth "Sync".
struct BackendLog {
    std::vector<std::string> calls;  // operation names in call order
    std::vector<GsPrimitiveRecord> primitives;
    std::vector<GsTransferRegisters> transfers;
    std::vector<std::vector<uint8_t>> writes;  // WriteTransfer data
    std::vector<GsTex0> cluts;
    std::vector<uint8_t> syncs;
    // Borrowed from the caller of AttachMemory and never freed here.
    uint8_t* attached = nullptr;
    uint32_t attachedSize = 0;
    // Must be set before the backend is attached, as it is read inside AttachMemory.
    bool throwOnAttach = false;
    std::vector<uint8_t> localMemory;  // what CopyLocalMemory hands out
    GsDisplayFrame frame;              // what ReadDisplayFrame hands out
    GsDisplayRequest lastRequest;
    bool clearResult = true;
    uint32_t lastClearFbp = 0;
    uint32_t lastClearColour = 0;
    std::vector<uint32_t> readCapacities;  // ReadTransfer calls, each filling its destination with readFill
    uint8_t readFill = 0x5A;

    // Matches the whole name and returns 0 when the call was never made.
    size_t count(const std::string& name) const {
        size_t n = 0;
        for (const std::string& c : calls) n += c == name;
        return n;
    }
};

class RecordingBackend final : public GSRasterBackend {
public:
    explicit RecordingBackend(BackendLog& log) : m_log(log) {}
    // Lets a test see when the front end drops the backend. This writes to the log, so a log must
    // be declared before the front end that uses it.
    ~RecordingBackend() override { m_log.calls.push_back("destroyed"); }

    void AttachMemory(uint8_t* memory, uint32_t size) override {
        m_log.calls.push_back("AttachMemory");
        // The call is already recorded at this point, but attached and attachedSize keep their old
        // values.
        if (m_log.throwOnAttach) throw std::invalid_argument("GS CPU backend requires at least 4 MiB of VRAM");
        m_log.attached = memory;
        m_log.attachedSize = size;
    }
    void Reset() override { m_log.calls.push_back("Reset"); }
    void DrawPrimitive(const GsPrimitiveRecord& prim) override {
        m_log.calls.push_back("DrawPrimitive");
        m_log.primitives.push_back(prim);
    }
    void LoadClut(const GsTex0& tex0, const GsTexClut&) override {
        m_log.calls.push_back("LoadClut");
        m_log.cluts.push_back(tex0);
    }
    void BeginTransfer(const GsTransferRegisters& regs) override {
        m_log.calls.push_back("BeginTransfer");
        m_log.transfers.push_back(regs);
    }
    void WriteTransfer(const uint8_t* data, uint32_t size) override {
        m_log.calls.push_back("WriteTransfer");
        // Copies the bytes, so the log stays valid after the packet is gone.
        m_log.writes.emplace_back(data, data + size);
    }
    void Flush() override { m_log.calls.push_back("Flush"); }
    void TextureFlush() override { m_log.calls.push_back("TextureFlush"); }
    void Sync(uint8_t mode) override {
        m_log.calls.push_back("Sync");
        m_log.syncs.push_back(mode);
    }
    GsDisplayFrame& ReadDisplayFrame(GsDisplayFrame& result, const GsDisplayRequest& request) override {
        m_log.calls.push_back("ReadDisplayFrame");
        m_log.lastRequest = request;
        // Overwrites the caller's frame completely with the prepared one, including its size and
        // pixels.
        result = m_log.frame;
        return result;
    }
    bool ClearFramebuffer(const GSContext& context, uint32_t colour) override {
        m_log.calls.push_back("ClearFramebuffer");
        m_log.lastClearFbp = context.fbp;
        m_log.lastClearColour = colour;
        return m_log.clearResult;
    }
    uint32_t ReadTransfer(uint8_t* destination, uint32_t capacity) override {
        m_log.calls.push_back("ReadTransfer");
        m_log.readCapacities.push_back(capacity);
        // Fills the full capacity and reports it as read, so a caller never sees a short read.
        std::memset(destination, m_log.readFill, capacity);
        return capacity;
    }
    // The pixel calls and GetTransferState leave no trace in the log.
    uint32_t ReadPixel(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override { return 0; }
    void WritePixel(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override {}
    void CopyLocalMemory(std::vector<uint8_t>& out) override {
        m_log.calls.push_back("CopyLocalMemory");
        out = m_log.localMemory;
    }
    GsTransferState GetTransferState() override { return {}; }

private:
    BackendLog& m_log;
};

struct RingPost {
    int32_t path;
    std::vector<uint8_t> bytes;
};

class RecordingRing final : public GsRendererRing {
public:
    // Closed by default, so a test that expects mirroring has to open the ring first.
    bool open = false;
    std::vector<RingPost> posts;

    bool isOpen() const override { return open; }
    void pushGifPacket(int32_t path, const uint8_t* data, int32_t qwords) override {
        // The length arrives in quadwords of 16 bytes, and the data is copied so that it outlasts
        // the sender's buffer.
        posts.push_back({path, std::vector<uint8_t>(data, data + 16 * static_cast<size_t>(qwords))});
    }
};

// A GIFtag's low 64 bits: NLOOP, EOP, PRE with the PRIM field, FLG (0 PACKED, 1 REGLIST, 2 IMAGE), NREG.
constexpr uint64_t gifTag(uint32_t nloop, uint32_t flg, uint32_t nreg, bool pre = false, uint64_t prim = 0,
                          bool eop = true) {
    // Values are cut to their fields: NLOOP to 15 bits and NREG to 4, so an nreg of 16 becomes 0,
    // which the GIF reads as 16. gifTag(1, 0, 1) is 0x1000'0000'0000'8001.
    return uint64_t{nloop & 0x7FFF} | (eop ? uint64_t{1} << 15 : 0) | (pre ? uint64_t{1} << 46 : 0) |
           (prim & 0x7FF) << 47 | uint64_t{flg} << 58 | uint64_t{nreg & 0xF} << 60;
}

// Register descriptors, lowest nibble first.
constexpr uint64_t regs(std::initializer_list<uint8_t> descriptors) {
    uint64_t r = 0;
    unsigned shift = 0;
    for (uint8_t d : descriptors) {
        // Each descriptor must fit in 4 bits and at most 16 fit in the word. regs({0x1, 0x5})
        // gives 0x51.
        r |= uint64_t{d} << shift;
        shift += 4;
    }
    return r;
}

// A GIF byte stream built quadword by quadword.
class Packet {
public:
    // The low word goes first, as the GIF reads it.
    Packet& qword(uint64_t low, uint64_t high = 0) {
        word(low);
        return word(high);
    }
    // Appends half a quadword. REGLIST data is built this way, and an odd number of calls leaves
    // the stream cut off on purpose.
    Packet& word(uint64_t value) {
        const size_t at = m_bytes.size();
        m_bytes.resize(at + 8);
        std::memcpy(m_bytes.data() + at, &value, 8);
        return *this;
    }
    Packet& tag(uint64_t low, uint64_t descriptors) { return qword(low, descriptors); }
    // An A+D data quadword.
    Packet& ad(uint8_t address, uint64_t value) { return qword(value, address); }
    // Adds any number of bytes, for buffers that do not end on a quadword.
    Packet& bytes(size_t count, uint8_t value = 0) {
        m_bytes.insert(m_bytes.end(), count, value);
        return *this;
    }
    const uint8_t* data() const { return m_bytes.data(); }
    uint32_t size() const { return static_cast<uint32_t>(m_bytes.size()); }
    const std::vector<uint8_t>& vector() const { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
};

// A packet of A+D writes under one tag.
inline Packet adPacket(std::initializer_list<std::pair<uint8_t, uint64_t>> writes) {
    Packet p;
    // NLOOP is the number of writes with one A+D register per loop, so two writes make 48 bytes.
    p.tag(gifTag(static_cast<uint32_t>(writes.size()), 0, 1), 0xE);
    for (const auto& [address, value] : writes) p.ad(address, value);
    return p;
}

// Returns 64 bits so that callers can shift the pattern into a register's upper half.
inline uint64_t floatBits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

// A front end whose backend records into log, bound to memory with its own privileged slots.
struct FrontEndFixture {
    // Members are destroyed in reverse order, so gs goes first while the log, ring, slots and
    // memory it points to still exist.
    BackendLog log;
    RecordingRing ring;
    GsFrontEnd::PrivilegedSlots slots{};
    std::vector<uint8_t> localMemory = std::vector<uint8_t>(0x40'0000);
    GsFrontEnd gs;

    // The recorder is attached before binding, so it is the one that receives the memory. With
    // bind false the front end has neither memory nor slots.
    explicit FrontEndFixture(bool bind = true) {
        std::unique_ptr<GSRasterBackend> holder = std::make_unique<RecordingBackend>(log);
        gs.attachCpuBackend(holder);
        if (bind) gs.bindMemory(localMemory.data(), static_cast<uint32_t>(localMemory.size()), &slots);
        gs.setRendererRing(&ring);
        gs.reset();
        // Attaching, binding and resetting make backend calls of their own. Clearing them here
        // lets a test compare the log with just the calls it caused.
        log.calls.clear();
        log.syncs.clear();
    }
    void send(const Packet& p) { gs.processGifPacket(p.data(), p.size()); }
    const GsRegisterState& regs() const { return gs.registers(); }
};

}  // namespace gs_test
