// The program-stream demultiplexer of the libmpeg calls: PES packets cut out of the guest's bytes as they come,
// in pieces of any size, their payloads handed to the stream callbacks of their type with the guest address
// each payload was read from; and the video elementary stream looked at for a sequence header.

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "runtime/stubs/MpegState.h"

namespace ps2_stubs {
namespace {

// Input flows one way. appendDemuxInput copies guest bytes into a stream's buffer beside one guest
// address per byte, and demuxProgramStream then takes complete packets off its front.
// parsePesHeader finds where a payload starts and reads its time stamps, collectStreamCallbacks
// turns the payload into an event for the caller, and video payloads also go on to
// feedVideoStream. Callbacks are gathered here, not run. A stream that met the program end code
// ignores further input until the state's generation number changes; flushDemux empties the buffer
// without making events.
constexpr size_t kVideoBufferLimit = 0x200000;
constexpr uint8_t kProgramEnd = 0xB9, kPackHeader = 0xBA, kPrivateStream1 = 0xBD;
constexpr uint8_t kSequenceHeader = 0xB3, kSequenceEnd = 0xB7;
constexpr int32_t kTypeVideo = 0, kTypeAudio = 1, kTypeAudioTimed = 2;

// The 33-bit time stamp of five bytes.
int64_t decodeTimestamp(const uint8_t* b) {
    // The low bit of the first, third and fifth bytes is a marker and is shifted out unchecked.
    // For 21 00 05 BF 21 the parts are 0, 0, 2 << 15, 191 << 7 and 16, which add up to 90000.
    return int64_t{(b[0] >> 1) & 7} << 30 | int64_t{b[1]} << 22 | int64_t{b[2] >> 1} << 15 | int64_t{b[3]} << 7 |
           int64_t{b[4] >> 1};
}

// The offset of the first 00 00 01 at or after `from` that has at least one byte after it.
size_t findStartCode(const uint8_t* bytes, size_t size, size_t from) {
    // The bound keeps bytes[i + 3] readable, so a caller may take the id after a found prefix
    // without another size check.
    for (size_t i = from; i + 3 < size; ++i)
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) return i;
    return std::string::npos;
}

// Stream ids whose packets carry no PES header: skipped by their length.
bool isSystemPacket(uint8_t id) {
    switch (id) {
        case 0xBB:
        case 0xBC:
        case 0xBE:
        case 0xBF:
        case 0xF0:
        case 0xF1:
        case 0xF2:
        case 0xF8:
        case 0xFF:
            return true;
        default:
            return false;
    }
}

void collectStreamCallbacks(const MpegState& state, uint32_t record, int32_t type, uint32_t address, uint32_t size,
                            int64_t pts, int64_t dts, std::vector<MpegStreamCallbackEvent>* events) {
    if (events == nullptr) return;
    const auto registered = state.callbacks.find(record);
    if (registered == state.callbacks.end()) return;
    MpegStreamCallbackEvent event{record, type, address, size, pts < 0 ? -1 : pts, dts < 0 ? -1 : dts, {}};
    // Matching callbacks are copied into the event, so later changes to the registrations do not
    // alter it; with no match no event is made.
    for (const MpegRegisteredCallback& callback : registered->second)
        if (callback.isStream && callback.type == type) event.callbacks.push_back(callback);
    if (!event.callbacks.empty()) events->push_back(std::move(event));
}

// The stream's waiting bytes from a read position on; what lies before it is dropped when the view goes.
class DemuxView {
public:
    explicit DemuxView(MpegStreamState& stream) : m_stream(stream) {}
    ~DemuxView() {
        // The erase happens once for the whole pass, not per packet, and cuts bytes and addresses
        // by the same count so that an index means the same byte in both.
        const auto n = static_cast<std::ptrdiff_t>(std::min(m_head, m_stream.demux.size()));
        m_stream.demux.erase(m_stream.demux.begin(), m_stream.demux.begin() + n);
        m_stream.demuxAddresses.erase(m_stream.demuxAddresses.begin(), m_stream.demuxAddresses.begin() + n);
    }
    DemuxView(const DemuxView&) = delete;
    DemuxView& operator=(const DemuxView&) = delete;

    const uint8_t* data() const { return m_stream.demux.data() + m_head; }
    size_t size() const { return m_stream.demux.size() - m_head; }
    uint8_t operator[](size_t i) const { return data()[i]; }
    uint32_t address(size_t i) const { return m_stream.demuxAddresses[m_head + i]; }
    void drop(size_t n) { m_head += std::min(n, size()); }
    void dropAll() { m_head = m_stream.demux.size(); }

private:
    MpegStreamState& m_stream;
    size_t m_head = 0;
};

// Cuts whole packets off the front of the stream's buffer until it needs more bytes. With `events` null the
// payloads are delivered to nobody; with `final` the last, incomplete packet is taken as it stands.
void demuxProgramStream(MpegState& state, uint32_t record, MpegStreamState& stream,
                        std::vector<MpegStreamCallbackEvent>* events, bool final) {
    DemuxView buf(stream);
    // Bytes of an unfinished packet stay buffered for the next call; in a flush no more will come,
    // so they are thrown away.
    const auto needMore = [&] {
        if (final) buf.dropAll();
    };
    for (;;) {
        if (stream.ended) return buf.dropAll();
        const size_t start = findStartCode(buf.data(), buf.size(), 0);
        if (start == std::string::npos) {
            // Up to three trailing bytes are kept because a start code may be split between
            // pieces: 00 00 01 can end one and its id begin the next.
            if (final)
                buf.dropAll();
            else if (buf.size() > 3)
                buf.drop(buf.size() - 3);
            return;
        }
        buf.drop(start);
        const uint8_t id = buf[3];
        if (id == kProgramEnd) {
            stream.ended = true;
            // appendDemuxInput compares this number to tell late input of the same run from the
            // start of a new one.
            stream.generation = state.generation;
            return buf.dropAll();
        }
        if (id == kPackHeader) {
            if (buf.size() < 12) return needMore();
            // Pack headers come in two lengths: 12 bytes, or, when the top bits of byte 4 are 01,
            // 14 plus a stuffing count. With 0xFB in byte 13 that is 14 + 3 = 17.
            size_t length = 12;
            if ((buf[4] & 0xC0) == 0x40) {
                if (buf.size() < 14) return needMore();
                length = 14 + (buf[13] & 7);
            }
            if (buf.size() < length) return needMore();
            buf.drop(length);
            continue;
        }
        if (buf.size() < 6) return needMore();
        const size_t declared = size_t{buf[4]} << 8 | buf[5];
        if (isSystemPacket(id)) {
            if (buf.size() < declared + 6) return needMore();
            buf.drop(declared + 6);
            continue;
        }
        size_t length = declared + 6;
        if (declared == 0) {
            const size_t next = buf.size() > 9 ? findStartCode(buf.data(), buf.size(), 6) : std::string::npos;
            // A declared length of zero means the packet runs to the next start code. When none is
            // in the buffer yet, one more than its size stands for unknown and leads into the wait
            // below, or into the clipping in a flush.
            length = next == std::string::npos ? buf.size() + 1 : next;
        }
        if (length > buf.size()) {
            if (!final) return;
            length = buf.size();
        }
        const bool video = id >= 0xE0 && id <= 0xEF;
        const bool audio = id == kPrivateStream1 || (id >= 0xC0 && id <= 0xDF);
        if (video || audio) {
            const PesHeader header = parsePesHeader(buf.data(), length);
            if (header.payloadOffset < length) {
                const uint32_t address = buf.address(header.payloadOffset);
                const auto size = static_cast<uint32_t>(length - header.payloadOffset);
                if (video) {
                    collectStreamCallbacks(state, record, kTypeVideo, address, size, header.pts, header.dts, events);
                    feedVideoStream(state, stream, buf.data() + header.payloadOffset, size);
                } else {
                    // Audio is offered under both types, so a callback of either gets the same
                    // payload and stamps.
                    collectStreamCallbacks(state, record, kTypeAudio, address, size, header.pts, header.dts, events);
                    collectStreamCallbacks(state, record, kTypeAudioTimed, address, size, header.pts, header.dts,
                                           events);
                }
            }
        }
        buf.drop(length);
    }
}

}  // namespace

PesHeader parsePesHeader(const uint8_t* p, size_t n) {
    // An offset equal to n means there is no payload, and -1 a missing stamp.
    PesHeader header{n, -1, -1};
    if (n <= 6) return header;
    if (n >= 9 && (p[6] & 0xC0) == 0x80) {
        header.payloadOffset = std::min<size_t>(size_t{p[8]} + 9, n);
        const uint8_t flags = p[7] & 0xC0;
        // The stamps lie inside the optional header, at 9 to 13 and 14 to 18, so its end must
        // reach 14 or 19. With p[8] = 5 the payload starts at 14 and only the first can be read.
        if ((flags == 0x80 || flags == 0xC0) && header.payloadOffset >= 14) header.pts = decodeTimestamp(p + 9);
        if (flags == 0xC0 && header.payloadOffset >= 19) header.dts = decodeTimestamp(p + 14);
        return header;
    }
    // The other header form: FF stuffing, an optional two-byte field whose top bits are 01, then a
    // byte that tells which stamps follow.
    size_t i = 6;
    while (i < n && p[i] == 0xFF) ++i;
    if (i + 1 < n && (p[i] & 0xC0) == 0x40) i += 2;
    if (i >= n) return header;
    const uint8_t c = p[i];
    if ((c & 0xF0) == 0x20 && i + 5 <= n) {
        header.pts = decodeTimestamp(p + i);
        header.payloadOffset = i + 5;
    } else if ((c & 0xF0) == 0x30 && i + 10 <= n) {
        header.pts = decodeTimestamp(p + i);
        header.dts = decodeTimestamp(p + i + 5);
        header.payloadOffset = i + 10;
    } else {
        header.payloadOffset = c == 0x0F ? i + 1 : i;
    }
    header.payloadOffset = std::min(header.payloadOffset, n);
    return header;
}

void appendDemuxInput(MpegState& state, uint32_t record, MpegStreamState& stream, const uint8_t* bytes, size_t length,
                      uint32_t guestAddress, std::vector<MpegStreamCallbackEvent>& events) {
    if (bytes == nullptr || length == 0) return;
    // Data left from an earlier generation must not join the new bytes, so the stream starts
    // afresh.
    if (stream.dataSeen && stream.generation != state.generation) stream = makeDefaultMpegStreamState(state);
    if (stream.ended) {
        if (stream.generation == state.generation) {
            stream.dataSeen = true;
            return;
        }
        stream = makeDefaultMpegStreamState(state);
    }
    if (!stream.dataSeen) stream.generation = state.generation;
    stream.dataSeen = true;
    stream.demux.insert(stream.demux.end(), bytes, bytes + length);
    for (size_t i = 0; i < length; ++i) stream.demuxAddresses.push_back(guestAddress + static_cast<uint32_t>(i));
    demuxProgramStream(state, record, stream, &events, false);
}

void flushDemux(MpegState& state, uint32_t record, MpegStreamState& stream) {
    demuxProgramStream(state, record, stream, nullptr, true);
}

void feedVideoStream(MpegState& state, MpegStreamState& stream, const uint8_t* bytes, size_t length) {
    stream.dataSeen = true;
    std::vector<uint8_t>& video = stream.video;
    video.insert(video.end(), bytes, bytes + length);
    // Past 2 MiB without a usable header all but the last three bytes go, enough for a start code
    // prefix cut at the end.
    if (video.size() > kVideoBufferLimit) video.erase(video.begin(), video.end() - 3);
    if (video.size() < 8) return;
    size_t found = std::string::npos;
    for (size_t i = 0; i + 8 <= video.size(); ++i) {
        if (video[i] != 0 || video[i + 1] != 0 || video[i + 2] != 1 || video[i + 3] != kSequenceHeader) continue;
        // Width and height are 12 bits each across three bytes: 28 01 C0 gives 0x280 = 640 and
        // 0x1C0 = 448.
        const uint32_t width = uint32_t{video[i + 4]} << 4 | video[i + 5] >> 4;
        const uint32_t height = uint32_t{video[i + 5] & 0x0Fu} << 8 | video[i + 6];
        const uint32_t frameRate = video[i + 7] & 0x0F;
        if (width != 0 && height != 0 && frameRate >= 1 && frameRate <= 8) {
            found = i;
            break;
        }
    }
    if (found == std::string::npos) return;
    for (size_t i = found; i + 4 <= video.size(); ++i)
        if (video[i] == 0 && video[i + 1] == 0 && video[i + 2] == 1 && video[i + 3] == kSequenceEnd) {
            stream.generation = state.generation;
            break;
        }
    if (!state.noDecoderReported) {
        state.noDecoderReported = true;
        std::fputs("[MPEG] runtime built without FFmpeg; MPEG video decode is disabled.\n", stderr);
    }
    // No picture is decoded from these bytes, so they can go once a header was found.
    video.clear();
}

}  // namespace ps2_stubs
