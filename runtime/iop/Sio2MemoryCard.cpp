// The memory card behind an SIO2 port: its image file, and its answers to the card commands (0x81 and a
// command byte). Every answer ends with the card's terminator byte; commands the card takes are
// acknowledged with 0x2B.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "common/ErrorLine.h"
#include "runtime/iop/Sio2.h"

namespace orun::iop::detail {

namespace {

// Emulates a memory card on an image held in memory and written through to its file.
// Sio2::answerCard opens the image on the first command, then decodes the command byte and queues
// the answer. The set-address commands place a shared byte position that later reads, writes and
// erases start from; reads and writes advance it, an erase does not. Positions past the end of the
// image are tolerated: reads give erased bytes and writes are dropped.
constexpr uint8_t kAck = 0x2B;
constexpr uint8_t kErased = 0xFF;
constexpr uint64_t kEraseBlockBytes = 0x2100;  // 16 pages of 528 bytes

// Page size 512, 16 pages per erase block, 16,384 pages; the last byte is the XOR of the others.
constexpr uint8_t kGeometry[] = {0x00, 0x02, 0x10, 0x00, 0x00, 0x40, 0x00, 0x00, 0x52};

enum CardCommand : uint8_t {
    kProbe1 = 0x11,
    kProbe2 = 0x12,
    kSetEraseAddress = 0x21,
    kSetWriteAddress = 0x22,
    kSetReadAddress = 0x23,
    kGetGeometry = 0x26,
    kSetTerminator = 0x27,
    kGetTerminator = 0x28,
    kWrite = 0x42,
    kRead = 0x43,
    kProbe3 = 0x81,
    kEraseBlock = 0x82,
};

}  // namespace

// On failure no image is open, since image is filled only once the file has been opened for
// update. close() clears openPath, so path must not be a reference to that member.
bool Sio2MemoryCard::open(const std::string& path) {
    close();
    if (!FsUtil::FileExists(path.c_str())) {
        FsUtil::ManagedFile created = FsUtil::OpenManagedFile(path.c_str(), "wb");
        if (!created) return false;
        const std::vector<uint8_t> erased(kImageBytes, kErased);
        if (std::fwrite(erased.data(), 1, erased.size(), created.get()) != erased.size()) return false;
        // Closed by hand because buffered data may reach the disk only now, and a failure here
        // must count as a failed creation. release() keeps the ManagedFile from closing the stream
        // again.
        if (std::fclose(created.release()) != 0) return false;
    }
    FsUtil::ManagedFile opened = FsUtil::OpenManagedFile(path.c_str(), "r+b");
    if (!opened) return false;
    image.assign(kImageBytes, kErased);
    (void)std::fread(image.data(), 1, image.size(), opened.get());  // a shorter file leaves the rest erased
    file = std::move(opened);
    openPath = path;
    terminator = kDefaultTerminator;
    position = 0;
    writeFailureReported = false;
    return true;
}

void Sio2MemoryCard::close() {
    file.reset();
    image.clear();
    // clear() alone would keep the capacity of more than 8 MB. An empty image is also what
    // isOpen() takes as closed.
    image.shrink_to_fit();
    openPath.clear();
}

void Sio2MemoryCard::save(uint64_t offset, uint64_t length) {
    // Comparing length with the remaining space avoids the wrap that offset + length could suffer.
    if (!file || length == 0 || offset > image.size() || length > image.size() - offset) return;
    std::FILE* stream = file.get();
    errno = 0;
    // The seek is needed even at the right offset, because C requires repositioning between a read
    // and a write on an update stream.
    const bool written = FsUtil::FSeek64(stream, static_cast<int64_t>(offset), SEEK_SET) == 0 &&
                         std::fwrite(image.data() + offset, 1, length, stream) == length && std::fflush(stream) == 0;
    if (written) return;
    // Copied at once, since the calls below may change errno. It can still be 0, in which case the
    // message falls back to a fixed text.
    const int error = errno;
    std::clearerr(stream);
    if (writeFailureReported) return;
    writeFailureReported = true;
    printErrorLine(
        "[IOP] could not write memory card image {} ({}); the card's changes are kept in memory only until the "
        "image is closed",
        openPath, error != 0 ? std::strerror(error) : "write error");
}

void Sio2::answerCard(Sio2MemoryCard& card) {
    // openFailed is tested before open(), so a bad path costs one attempt and one message rather
    // than one per command.
    if (!card.isOpen() && !card.imagePath.empty() && !card.openFailed && !card.open(card.imagePath)) {
        card.openFailed = true;
        printErrorLine(
            "[IOP] could not open or create memory card image {}; check the folder exists and is writable. Slot 1 "
            "reads as empty.",
            card.imagePath);
    }
    const bool present = card.isOpen();
    recv1 = present ? kRecv1Card : kRecv1NoDevice;

    const uint8_t command = takeInput();
    // The two leading bytes stand for the device byte and the command byte. An absent card then
    // answers 0xFF for each remaining byte, which keeps the answer as long as a command of two or
    // more bytes.
    const uint8_t lead = present ? 0x00 : 0xFF;
    answer(lead);
    answer(lead);
    if (!present) {
        for (; !inputFifo.empty(); inputFifo.pop_front()) answer(0xFF);
        return;
    }

    const auto answerBytes = [this](std::initializer_list<uint8_t> bytes) {
        for (const uint8_t byte : bytes) answer(byte);
    };
    const uint64_t imageBytes = card.image.size();
    switch (command) {
        case kProbe1:
        case kProbe2:
        case kProbe3:
            answerBytes({kAck, card.terminator});
            break;
        case kSetEraseAddress:
        case kSetWriteAddress:
        case kSetReadAddress: {
            uint32_t page = 0;
            // The page number arrives low byte first: 0x10, 0, 0, 0 is page 16, byte position 16 *
            // 528 = 0x2100. The 64-bit product below cannot overflow for any 32-bit page.
            for (unsigned i = 0; i < 4; ++i) page |= uint32_t{takeInput()} << (8 * i);
            (void)takeInput();  // checksum, not checked
            card.position = uint64_t{page} * Sio2MemoryCard::kPageBytes;
            answerBytes({0x00, 0x00, 0x00, 0x00, 0x00, kAck, card.terminator});
            break;
        }
        case kGetGeometry:
            answer(kAck);
            for (const uint8_t byte : kGeometry) answer(byte);
            answer(card.terminator);
            break;
        case kSetTerminator:
            // Stored before answering, so this answer already ends with the new terminator.
            card.terminator = takeInput();
            answerBytes({0x00, kAck, card.terminator});
            break;
        case kGetTerminator:
            answerBytes({kAck, card.terminator, card.terminator});
            break;
        case kWrite: {
            const uint8_t count = takeInput();
            answerBytes({0x00, kAck});
            uint8_t check = 0;
            for (uint64_t i = 0; i < count; ++i) {
                const uint8_t data = takeInput();
                check ^= data;
                // Programming can only turn 1 bits into 0, as in flash: writing 0x0F over 0xF0
                // leaves 0x00. A page must be erased before it can take arbitrary data.
                if (card.position + i < imageBytes) card.image[card.position + i] &= data;  // bits only clear
                answer(0x00);
            }
            // Only the part inside the image is saved: with 100 bytes left, a 128-byte write saves
            // 100. The guest's answer still covers all 128, and its check byte is the XOR of the
            // bytes received, not of those stored.
            if (card.position < imageBytes)
                card.save(card.position, std::min<uint64_t>(count, imageBytes - card.position));
            card.position += count;
            answerBytes({check, card.terminator});
            break;
        }
        case kRead: {
            const uint8_t count = takeInput();
            answerBytes({0x00, kAck});
            uint8_t check = 0;
            for (uint64_t i = 0; i < count; ++i) {
                const uint64_t at = card.position + i;
                const uint8_t data = at < imageBytes ? card.image[at] : kErased;
                check ^= data;
                answer(data);
            }
            // Advancing lets a page be read in pieces after one set-address command, for example
            // four of 128 bytes and one of 16.
            card.position += count;
            answerBytes({check, card.terminator});
            break;
        }
        case kEraseBlock: {
            const uint64_t erased =
                card.position < imageBytes ? std::min(kEraseBlockBytes, imageBytes - card.position) : 0;
            // The start is clamped because position may lie past the image, where forming the
            // iterator would be invalid. The count is then 0, and save() returns without touching
            // the file.
            std::fill_n(card.image.begin() + static_cast<std::ptrdiff_t>(std::min(card.position, imageBytes)), erased,
                        kErased);
            card.save(card.position, erased);
            answerBytes({kAck, card.terminator});
            break;
        }
        default:
            break;  // a command the card does not know gets only the two leading bytes
    }
}

}  // namespace orun::iop::detail
