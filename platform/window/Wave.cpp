// RIFF WAVE reading: PCM only, 8 or 16 bits, one or two channels.

#include <algorithm>
#include <cstring>

#include "common/TextUtil.h"
#include "platform/window/WindowLibrary.h"

namespace platform {
namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatExtensible = 0xFFFE;  // PCM when its sub-format GUID starts with 1
constexpr size_t kRiffHeaderBytes = 12;
constexpr size_t kChunkHeaderBytes = 8;
constexpr size_t kFmtBytes = 16;
constexpr size_t kExtensibleFmtBytes = 26;  // through the sub-format's first two bytes

uint16_t le16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool isWavType(std::string_view type) {
    return TextUtil::EqualsIgnoringCase(type, ".wav");
}

}  // namespace

// Walks the chunks until "data", taking the format from "fmt " on the way. The format must
// therefore come before the samples, and chunks with other tags are skipped.
std::optional<Wave> loadWaveFromMemory(std::string_view fileType, std::span<const uint8_t> bytes) {
    if (!isWavType(fileType) || bytes.size() < kRiffHeaderBytes) return std::nullopt;
    if (std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) return std::nullopt;

    uint16_t channels = 0, bits = 0;
    uint32_t rate = 0;
    bool haveFormat = false;
    std::span<const uint8_t> data;
    // at never passes the end of bytes, so the unsigned subtraction cannot wrap.
    for (size_t at = kRiffHeaderBytes; bytes.size() - at >= kChunkHeaderBytes;) {
        const uint8_t* header = bytes.data() + at;
        const uint32_t size = le32(header + 4);
        const size_t body = at + kChunkHeaderBytes;
        const size_t available = std::min<size_t>(size, bytes.size() - body);
        if (std::memcmp(header, "fmt ", 4) == 0) {
            if (available < kFmtBytes) return std::nullopt;
            const uint8_t* fmt = bytes.data() + body;
            uint16_t format = le16(fmt);
            // The sub-format sits at offset 24. A block too short to hold it keeps the extensible
            // code and is refused by the next check.
            if (format == kFormatExtensible && available >= kExtensibleFmtBytes) format = le16(fmt + 24);
            if (format != kFormatPcm) return std::nullopt;
            channels = le16(fmt + 2);
            rate = le32(fmt + 4);
            bits = le16(fmt + 14);
            haveFormat = true;
        } else if (std::memcmp(header, "data", 4) == 0) {
            data = bytes.subspan(body, available);  // a size past the end keeps what is there
            break;
        }
        // Chunks are padded to an even size; the pad byte of the last one may be missing.
        const size_t padded = size_t{size} + (size & 1);
        // An odd size of 5 moves on by 6 bytes. Comparing with the bytes left, before at is
        // advanced, ends the walk when a chunk claims more than the file holds.
        if (padded > bytes.size() - body) break;
        at = body + padded;
    }
    // Also guards the division below: past this point frameBytes is 1, 2 or 4.
    if (!haveFormat || (channels != 1 && channels != 2) || rate == 0 || (bits != 8 && bits != 16)) return std::nullopt;

    const size_t frameBytes = size_t(channels) * bits / 8;
    Wave wave;
    // A trailing partial frame is dropped: 10 bytes of 16-bit stereo make 10 / 4 = 2 frames.
    wave.frameCount = static_cast<uint32_t>(data.size() / frameBytes);
    if (wave.frameCount == 0) return std::nullopt;
    wave.sampleRate = rate;
    wave.channels = channels;
    wave.samples.resize(size_t(wave.frameCount) * channels);
    // 8-bit samples are unsigned around 128 and are scaled to the signed 16-bit range: 0 becomes
    // -32768, 128 becomes 0 and 255 becomes 32512.
    for (size_t i = 0; i < wave.samples.size(); ++i)
        wave.samples[i] =
            bits == 16 ? static_cast<int16_t>(le16(&data[i * 2])) : static_cast<int16_t>((data[i] - 128) * 256);
    return wave;
}

}  // namespace platform
