#pragma once
// The libmpeg calls' host state: one stream state per guest MPEG record, the stream callbacks the game
// registered, and the coupling to the CD stream that ends a movie. No picture is ever decoded: the host has no
// video decoder, so a movie's pictures are black and its end is the end of its CD stream.
//
// Everything here is guarded by `lock` (mpegLock); the CD stream's reads take it too. No guest code runs, no
// thread is woken and no callback is queued under it. Internal to runtime/stubs.

#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "runtime/abi/R5900Context.h"

class PS2Runtime;

namespace ps2_stubs {

struct MpegStreamState {
    uint32_t width = 320;
    uint32_t height = 240;
    int32_t decodeMode = 0;
    bool dataSeen = false;
    bool ended = false;
    uint64_t generation = 0;  // the movie the stream's data belongs to
    std::vector<uint8_t> video;
    // Bytes waiting for the rest of their packet, with the guest address each was read from.
    std::vector<uint8_t> demux;
    std::vector<uint32_t> demuxAddresses;
};

struct MpegRegisteredCallback {
    int32_t type = 0;
    uint32_t function = 0;
    uint32_t data = 0;
    int32_t id = 0;
    bool isStream = false;
};

struct MpegStreamCallbackEvent {
    uint32_t record = 0;
    int32_t streamType = 0;
    uint32_t dataAddress = 0;
    uint32_t dataSize = 0;
    int64_t pts = -1;
    int64_t dts = -1;
    std::vector<MpegRegisteredCallback> callbacks;
};

struct MpegState {
    std::mutex lock;
    std::map<uint32_t, MpegStreamState> streams;
    std::unordered_map<uint32_t, std::vector<MpegRegisteredCallback>> callbacks;
    int32_t nextCallbackId = 1;
    uint64_t generation = 0;
    uint64_t cdStreamBytes = 0;  // delivered by CD stream reads since the last stream start
    uint64_t demuxedBytes = 0;   // consumed by the demultiplexer since then
    bool cdStreamAtEnd = false;
    bool inputFinished = false;
    bool noDecoderReported = false;  // once per process
};

MpegState& mpegState();

// The defaults of a new stream of the current generation. Under the lock.
MpegStreamState makeDefaultMpegStreamState(const MpegState& state);

// A new CD stream starts a new movie: the next generation, the byte counts and flags cleared, every stream back
// to its defaults (keeping its picture size and decode mode). Takes the lock.
void restartMpegStreams();
// The CD stream stopped or reached its end: every stream that had data ends, and every thread waiting on a
// record is woken with 0 (with a runtime). Takes the lock, and wakes after releasing it.
void finishMpegStreamsAndWake(PS2Runtime* runtime);

// The PES header of a packet that begins 00 00 01 id: where the payload starts, and the time stamps (-1 when
// absent).
struct PesHeader {
    size_t payloadOffset = 0;
    int64_t pts = -1;
    int64_t dts = -1;
};
PesHeader parsePesHeader(const uint8_t* packet, size_t size);

// Appends guest bytes to a stream's demultiplexer and hands out every whole packet: video payloads (type 0), and
// audio and private-stream payloads (types 1 and 2) to the stream callbacks of their type. Under the lock.
void appendDemuxInput(MpegState& state, uint32_t record, MpegStreamState& stream, const uint8_t* bytes, size_t length,
                      uint32_t guestAddress, std::vector<MpegStreamCallbackEvent>& events);
// Video elementary-stream bytes: looks for a sequence header, and reports once that nothing decodes it.
void feedVideoStream(MpegState& state, MpegStreamState& stream, const uint8_t* bytes, size_t length);
// Runs what is left of the packets, with no callbacks. Under the lock.
void flushDemux(MpegState& state, uint32_t record, MpegStreamState& stream);

// Queues the guest call of one stream callback for one event: a0 the MPEG record, a1 a 32-byte record of the
// event on the guest heap (freed when the call returns), a2 the callback's data, on an invocation stack of its
// own. Nothing for a function that is not translated guest code. Not under the lock.
void dispatchGuestStreamCallback(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime,
                                 const MpegStreamCallbackEvent& event, const MpegRegisteredCallback& callback);
// Black (A = 0x80) 32-bit pixels over the picture rounded up to whole macroblocks, column by column of 16 pixels
// in 64-byte units; 0 for a size means 320 by 240.
void fillBlackPicture(uint8_t* rdram, uint32_t buffer, uint32_t width, uint32_t height);

}  // namespace ps2_stubs
