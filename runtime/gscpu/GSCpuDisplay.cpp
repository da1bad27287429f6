// The frame-buffer clear, and the displayed picture composed from the display registers out of a private copy
// of local memory.

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "runtime/gscpu/GSCpuRasterWorkers.h"
#include "runtime/gscpu/GSRasterBackend.h"

namespace {

// Largest picture a circuit can show. ReadBufferImage allocates kImageRows full rows whatever the
// requested size, so the clamps in decodeCircuit are what keep the row and page readers inside
// that buffer.
constexpr uint32_t kImageColumns = 640;
constexpr uint32_t kImageRows = 512;
// ClearFramebufferNow counts its bands with a shift by 3, so this value and that shift have to
// change together.
constexpr uint32_t kClearBandRows = 8;
constexpr uint64_t kParallelClearPixels = 0x4000;

bool isClearable(uint32_t psm) {
    return psm == kPsmCt32 || psm == kPsmCt24 || psm == kPsmCt16 || psm == kPsmCt16S;
}

// Takes `count` bits starting at bit `first`: bits(dispfb, 9, 6) yields bits 9 to 14. `count` has
// to stay below 64, because shifting a 64-bit value by 64 is undefined.
uint32_t bits(uint64_t value, uint32_t first, uint32_t count) {
    return static_cast<uint32_t>((value >> first) & ((uint64_t{1} << count) - 1));
}

// One display circuit as DISPFBn and DISPLAYn describe it.
struct Circuit {
    uint32_t fbp = 0, fbw = 0, psm = 0, dbx = 0, dby = 0;
    uint32_t magh = 0, dw = 0, dh = 0;
    // Size in picture pixels after magnification, fallback and clamping. The raw dw, dh and magh
    // are kept beside it because ComposeDisplayFrame tests them to tell an unset circuit from a
    // real one.
    uint32_t width = 0, height = 0;
};

Circuit decodeCircuit(uint64_t dispfb, uint64_t display) {
    Circuit c;
    c.fbp = bits(dispfb, 0, 9);
    c.fbw = bits(dispfb, 9, 6);
    c.psm = bits(dispfb, 15, 5);
    c.dbx = bits(dispfb, 32, 11);
    c.dby = bits(dispfb, 43, 11);
    c.magh = bits(display, 23, 4);
    c.dw = bits(display, 32, 12);
    c.dh = bits(display, 44, 11);
    // DW counts video clocks less one and MAGH is the magnification less one: DW 2559 with MAGH 3
    // gives 2560 / 4 = 640 pixels.
    c.width = (c.dw + 1) / (c.magh + 1);
    c.height = c.dh + 1;
    // A size under 64 either way is not taken as a picture and becomes 640 x 448. All-zero
    // registers land here too, as they decode to 1 x 1.
    if (c.width < 64 || c.height < 64) {
        c.width = 640;
        c.height = 448;
    }
    c.width = std::min(c.width, kImageColumns);
    c.height = std::min(c.height, kImageRows);
    return c;
}

// The reader of the calling thread: a backend attached, for one read-out, to a capture or to its own copy of
// live local memory.
struct DisplayReader {
    std::vector<uint8_t> copy;
    std::unique_ptr<GSCpuBackend> backend;  // destroyed before the copy it reads
};

// One reader per thread, so concurrent read-outs never share a backend or a copy. ReadDisplayFrame
// fills in the backend on first use, and both it and the copy's storage are reused by later calls.
DisplayReader& threadReader() {
    thread_local DisplayReader reader;
    return reader;
}

void setAlphaOpaque(std::vector<uint8_t>& image, uint32_t width, uint32_t height) {
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) image[size_t{y} * GsDisplayFrame::kRowBytes + size_t{x} * 4 + 3] = 255;
}

// One row of a 32-bit display buffer as RGBA8 (the bytes as stored, with `opaque` or-ed in: 0xFF000000 where the
// alpha is not wanted). The row's page and table row are found once, as the read table finds them per pixel.
void readDisplayRow32(const uint8_t* memory, uint32_t bp, uint32_t bw, uint32_t x0, uint32_t y, uint32_t width,
                      uint32_t opaque, uint8_t* out) {
    const GsRowAddresses<GsLayout::T32> row(bp, bw, y);
    for (uint32_t j = 0; j < width; ++j)
        gsStore32(out + size_t{j} * 4, gsLoad32(memory + row.byteAddress(x0 + j)) | opaque);
}

// A 32-bit buffer that starts on a page, read page by page in the order its words lie in memory and put where
// they show: rows cross every block of their page, so reading row by row fetches each cache line from far away,
// while whole pages stream. Pixels outside [x0, x0 + width) x [y0, y0 + height) are skipped.
void readDisplayPages32(const uint8_t* memory, uint32_t bp, uint32_t bw, uint32_t x0, uint32_t y0, uint32_t width,
                        uint32_t height, uint32_t opaque, std::vector<uint8_t>& image) {
    // A 32-bit page is 64 x 32 pixels, hence 2048 words.
    constexpr uint32_t kPageWidth = 64, kPageHeight = 32, kWordsPerPage = kPageWidth * kPageHeight;
    // Where each word of a page shows: x in the low 6 bits, y above them.
    static const std::vector<uint16_t> kPlaceOfWord = [] {
        // Inverse of the layout table: that one maps x, y to a word, this one maps a word back to
        // its x, y. The largest entry is 31 << 6 | 63 = 2047, which fits 16 bits. Built once, at
        // the first call.
        std::vector<uint16_t> place(kWordsPerPage);
        for (uint32_t y = 0; y < kPageHeight; ++y)
            for (uint32_t x = 0; x < kPageWidth; ++x)
                place[gsTableEntry<GsLayout::T32>(0, x, y)] = static_cast<uint16_t>(y << 6 | x);
        return place;
    }();
    // The last page is inclusive and found from y0 + height - 1, so a height or width of 0 would
    // wrap to a huge bound. ReadBufferImage sends empty sizes down the row path instead.
    for (uint32_t py = y0 / kPageHeight; py <= (y0 + height - 1) / kPageHeight; ++py) {
        for (uint32_t px = x0 / kPageWidth; px <= (x0 + width - 1) / kPageWidth; ++px) {
            // Block pointers count 32 blocks to a page, and the buffer width is in pages of 64
            // pixels, so page row py starts py * bw pages in. The address mask below wraps a
            // buffer that runs past the end of local memory.
            const uint32_t page = (bp >> 5) + py * bw + px;
            const uint8_t* words = memory + ((page << kGsPageShift) & kGsAddressMask);
            for (uint32_t k = 0; k < kWordsPerPage; ++k) {
                // Unsigned on purpose: with x0 = 10, a word at x = 3 gives 3 - 10, which wraps to
                // 4294967289 and fails the single width test below.
                const uint32_t x = px * kPageWidth + (kPlaceOfWord[k] & 63) - x0;
                const uint32_t y = py * kPageHeight + (kPlaceOfWord[k] >> 6) - y0;
                if (x >= width || y >= height) continue;  // also left of x0 and above y0, by wrapping
                gsStore32(&image[size_t{y} * GsDisplayFrame::kRowBytes + size_t{x} * 4],
                          gsLoad32(words + size_t{k} * 4) | opaque);
            }
        }
    }
}

// One row of a 16-bit display buffer: each 5-bit channel c as (c << 3) | (c >> 2); alpha 0x80 from bit 15 when
// wanted, else 255.
template <GsLayout L>
void readDisplayRow16(const uint8_t* memory, uint32_t bp, uint32_t bw, uint32_t x0, uint32_t y, uint32_t width,
                      bool alpha, uint8_t* out) {
    const GsRowAddresses<L> row(bp, bw, y);
    // Repeating the top bits in the low ones makes the range reach both ends: 31 becomes 248 | 7 =
    // 255, 16 becomes 128 | 4 = 132, and 0 stays 0.
    const auto expand = [](uint32_t c) { return static_cast<uint8_t>((c << 3) | (c >> 2)); };
    for (uint32_t j = 0; j < width; ++j) {
        const uint32_t v = gsLoad16(memory + row.byteAddress(x0 + j));
        uint8_t* p = out + size_t{j} * 4;
        p[0] = expand(v & 31);
        p[1] = expand((v >> 5) & 31);
        p[2] = expand((v >> 10) & 31);
        p[3] = alpha ? ((v & 0x8000) != 0 ? 0x80 : 0) : 255;
    }
}

}  // namespace

// ---- Clear ----

bool GSCpuBackend::ClearFramebuffer(const GSContext& context, uint32_t colour) {
    // In threaded mode the clear takes its place in the queue, behind the draws issued before it,
    // and the caller gets its answer without waiting for it to run.
    if (!m_threaded) return ClearFramebufferNow(context, colour);
    // Predicts what ClearFramebufferNow will return by testing the same three conditions. A
    // condition added there has to be added here as well. m_hasMemory stands in for m_memory,
    // which is read under the state mutex.
    const bool handled = m_hasMemory.load(std::memory_order_acquire) && context.fbw != 0 && isClearable(context.psm);
    GsCommand command;
    command.kind = GsCommandKind::ClearFramebuffer;
    command.context = context;
    command.values[0] = colour;
    EnqueueCommand(command);
    return handled;
}

// Writes straight to local memory, so the pending batch is drawn and waited for first; otherwise
// earlier draws would land on top of the clear. Returns false, with nothing written, when there is
// no memory, no buffer width or a format that cannot be cleared.
bool GSCpuBackend::ClearFramebufferNow(const GSContext& context, uint32_t colour) {
    std::lock_guard lock(m_stateMutex);
    FlushBatch(FlushReason::Other);
    WaitInFlight();
    // Stays 0 when the clear is refused or done on this thread alone.
    m_lastClearBands = 0;
    if (m_memory == nullptr || context.fbw == 0 || !isClearable(context.psm)) return false;
    // Scissor bounds are inclusive. An inverted pair collapses to one column or row: scax0 = 100
    // with scax1 = 50 clears column 100 only.
    const int32_t x0 = context.scax0, x1 = std::max(context.scax0, context.scax1);
    const int32_t y0 = context.scay0, y1 = std::max(context.scay0, context.scay1);

    const uint32_t r = colour & 0xFF, g = (colour >> 8) & 0xFF, b = (colour >> 16) & 0xFF;
    uint32_t a = colour >> 24;
    // FBA forces the top alpha bit on; the 24-bit format has no alpha to force.
    if ((context.fba & 1) != 0 && context.psm != kPsmCt24) a |= 0x80;
    uint32_t value = 0, mask = 0;
    if (context.psm == kPsmCt16 || context.psm == kPsmCt16S) {
        // Each 8-bit channel loses its low 3 bits, red going lowest: r 0x40, g 0x80, b 0xFF pack
        // to 8 | 16 << 5 | 31 << 10 = 0x7E08, before bit 15.
        value = (b >> 3) << 10 | (g >> 3) << 5 | (r >> 3) | (a >= 0x40 ? 0x8000u : 0u);
        mask = context.fbmsk & 0xFFFF;
    } else {
        value = a << 24 | b << 16 | g << 8 | r;
        mask = context.fbmsk;
    }

    // If the clear touches the page the cache names and the cache holds no copy of it yet, the
    // copy is made now. It has to come before ClearRows, since afterwards the old contents are
    // gone. Rows are tested one by one and the first hit is enough.
    if (m_pageCache.page != kNoPage && !m_pageCache.copyValid) {
        const uint32_t cached = m_pageCache.page >> kGsPageShift;
        for (int32_t y = y0; y <= y1; ++y) {
            const PageRange row =
                ComputePageRange(context.fbp * 32, context.fbw, context.psm, static_cast<uint32_t>(x0),
                                 static_cast<uint32_t>(y), static_cast<uint32_t>(x1), static_cast<uint32_t>(y));
            if (PageRangeContains(row, cached)) {
                m_pageCache.TakeCopy(m_memory);
                break;
            }
        }
    }

    // 64-bit arithmetic keeps the product from overflowing. The threshold of 0x4000 is 16384
    // pixels, so a 128 x 128 clear is already split.
    const uint64_t area = uint64_t(y1 - y0 + 1) * uint64_t(x1 - x0 + 1);
    if (area >= kParallelClearPixels && RasterThreadCount() >= 2) {
        const uint32_t bands = static_cast<uint32_t>((y1 - y0) >> 3) + 1;
        m_lastClearBands = bands;
        // Bands start at y0 and the last is cut off at y1: rows 0 to 449 make 449 / 8 + 1 = 57
        // bands, the last holding rows 448 and 449. The function captures locals by reference, so
        // runBands must not return before every band has run.
        Workers().runBands(bands, [&](uint32_t band) {
            const int32_t top = y0 + static_cast<int32_t>(band * kClearBandRows);
            ClearRows(context, value, mask, x0, x1, top, std::min(top + static_cast<int32_t>(kClearBandRows) - 1, y1));
        });
    } else {
        ClearRows(context, value, mask, x0, x1, y0, y1);
    }
    return true;
}

void GSCpuBackend::ClearRows(const GSContext& context, uint32_t value, uint32_t mask, int32_t x0, int32_t x1,
                             int32_t y0, int32_t y1) {
    // FBP counts pages while the pixel functions take a block pointer, 32 blocks to the page.
    const uint32_t bp = context.fbp * 32, bw = context.fbw, psm = context.psm;
    const PixelReadFn read = m_readTable[psm];
    const PixelWriteFn write = m_writeTable[psm];
    for (int32_t y = y0; y <= y1; ++y) {
        for (int32_t x = x0; x <= x1; ++x) {
            const auto ux = static_cast<uint32_t>(x), uy = static_cast<uint32_t>(y);
            // Set mask bits keep what memory holds: mask 0xFF000000 preserves alpha and replaces
            // the colour. With a mask of 0 the read is skipped altogether.
            const uint32_t v = mask != 0 ? (read(m_memory, bp, bw, ux, uy) & mask) | (value & ~mask) : value;
            write(m_memory, bp, bw, ux, uy, v);
        }
    }
}

// ---- Display read-out ----

GsDisplayFrame& GSCpuBackend::ReadDisplayFrame(GsDisplayFrame& result, const GsDisplayRequest& request) {
    // Sampled once, under the queue mutex. While commands are still outstanding, composeCapture
    // accepts a completed capture of another vblank rather than making the caller wait for a new
    // one.
    bool busy = false;
    if (m_threaded.load()) {
        std::lock_guard lock(m_queueMutex);
        busy = m_executed < m_enqueued;
    }
    DisplayReader& reader = threadReader();
    if (!reader.backend) reader.backend = std::make_unique<GSCpuBackend>();
    // Attaches the memory only for the duration of the composition. It is detached before
    // returning because Capture may swap the frame copy's storage away once the frame mutex is
    // released; the result owns its own pixels.
    const auto compose = [&](std::vector<uint8_t>& memory, const GsDisplayRequest& effective) {
        reader.backend->AttachMemory(memory.data(), static_cast<uint32_t>(memory.size()));
        result = reader.backend->ComposeDisplayFrame(effective);
        reader.backend->AttachMemory(nullptr, 0);
    };
    // The completed frame copy with the display registers captured with it; `whenever` takes it whatever its tick.
    // The picture is composed from the copy itself under the frame mutex: the GS thread draws on meanwhile and
    // waits for the mutex only to hand over its next capture.
    const auto composeCapture = [&](bool whenever) {
        std::lock_guard lock(m_frameMutex);
        if (m_frameCopy.empty() || !(whenever || m_frameDisplay.frameTick == request.frameTick || busy)) return false;
        // Only the display registers and the tick come from the capture, so that they match the
        // memory copied with them. The frame buffers and blend source remain those of the request.
        GsDisplayRequest effective = request;
        effective.pmode = m_frameDisplay.pmode;
        effective.smode2 = m_frameDisplay.smode2;
        effective.dispfb1 = m_frameDisplay.dispfb1;
        effective.display1 = m_frameDisplay.display1;
        effective.dispfb2 = m_frameDisplay.dispfb2;
        effective.display2 = m_frameDisplay.display2;
        effective.bgcolor = m_frameDisplay.bgcolor;
        effective.frameTick = m_frameDisplay.frameTick;
        compose(m_frameCopy, effective);
        return true;
    };
    result = GsDisplayFrame{};
    // Live local memory may be half way through the next frame (the swap that shows a buffer can come before the
    // GS thread has drawn it): with a GS thread watching the vblank count, the picture is always a capture, taken
    // now for the current vblank when none is there for it.
    if (composeCapture(false) || (CaptureCurrentFrame() && composeCapture(true))) return result;
    // Reached without a GS thread or a display source, or when the capture left no copy. The
    // request's own registers are used here, and an empty copy leaves the result an empty frame.
    CopyLocalMemoryNow(reader.copy);
    if (!reader.copy.empty()) compose(reader.copy, request);
    return result;
}

// Merges both circuits when both are usable and readable, and otherwise shows a single one. A
// default frame is returned when no circuit is usable or the chosen one cannot be read.
GsDisplayFrame GSCpuBackend::ComposeDisplayFrame(const GsDisplayRequest& request) {
    const uint64_t pmode = request.pmode;
    const bool en1 = (pmode & 1) != 0, en2 = (pmode & 2) != 0, mmod = (pmode & 0x20) != 0;
    const bool slbg = (pmode & 0x80) != 0;
    const uint32_t alp = bits(pmode, 8, 8);
    // With both low SMODE2 bits set, each source line fills two picture rows, so a 448-row picture
    // reads 224 lines.
    const uint32_t repeat = (request.smode2 & 3) == 3 ? 2 : 1;
    const Circuit c1 = decodeCircuit(request.dispfb1, request.display1);
    const Circuit c2 = decodeCircuit(request.dispfb2, request.display2);
    // An enabled circuit with all of these at zero was never set up. The raw fields are tested
    // because decodeCircuit has already given it the fallback size of 640 x 448.
    const auto usable = [](bool en, const Circuit& c) { return en && (c.fbw | c.dw | c.dh | c.magh) != 0; };
    const bool use1 = usable(en1, c1), use2 = usable(en2, c2);
    GsDisplayFrame frame;
    if (!use1 && !use2) return frame;

    const CircuitBuffer buffer1{c1.fbp, c1.fbw, static_cast<uint8_t>(c1.psm)};
    const CircuitBuffer buffer2{c2.fbp, c2.fbw, static_cast<uint8_t>(c2.psm)};
    // Frame buffers named by the request, tried in this order when a circuit at base 0 reads back
    // with no lit pixel.
    const CircuitBuffer candidates[2] = {{request.frame1.fbp, request.frame1.fbw, request.frame1.psm},
                                         {request.frame2.fbp, request.frame2.fbw, request.frame2.psm}};
    const auto same = [](const CircuitBuffer& a, const CircuitBuffer& b) {
        return a.base == b.base && a.width == b.width && a.psm == b.psm;
    };

    if (use1 && use2) {
        std::vector<uint8_t> image1;
        // Alpha is kept here because it serves as the blend factor below.
        if (ReadBufferImage(buffer1, c1.width, c1.height, c1.dbx, c1.dby, repeat, true, true, image1)) {
            uint32_t baseRead = c1.fbp;
            // Base 0 with a dark picture is treated as not holding the frame. A candidate replaces
            // it only if it has lit pixels, and is read from its own origin, since DBX and DBY
            // belong to the circuit's buffer.
            if (c1.fbp == 0 && CountLitPixels(image1.data(), c1.width, c1.height) == 0) {
                std::vector<uint8_t> candidate;
                for (const CircuitBuffer& cand : candidates) {
                    if (same(cand, buffer1)) continue;
                    if (ReadBufferImage(cand, c1.width, c1.height, 0, 0, repeat, true, true, candidate) &&
                        CountLitPixels(candidate.data(), c1.width, c1.height) != 0) {
                        image1.swap(candidate);
                        baseRead = cand.base;
                        break;
                    }
                }
            }
            CircuitImage image2;
            if (ReadCircuitImage(request, buffer2, c2.dbx, c2.dby, c2.width, c2.height, repeat, true, false, image2)) {
                // Both circuits sit at the top left, so the picture spans the larger of each
                // dimension; what neither covers shows the background.
                const uint32_t width = std::max(c1.width, c2.width), height = std::max(c1.height, c2.height);
                std::vector<uint8_t> out(size_t{GsDisplayFrame::kRowBytes} * kImageRows, 0);
                const uint8_t bg[4] = {static_cast<uint8_t>(request.bgcolor),
                                       static_cast<uint8_t>(request.bgcolor >> 8),
                                       static_cast<uint8_t>(request.bgcolor >> 16), static_cast<uint8_t>(alp)};
                for (uint32_t y = 0; y < height; ++y)
                    for (uint32_t x = 0; x < width; ++x)
                        std::memcpy(&out[size_t{y} * GsDisplayFrame::kRowBytes + size_t{x} * 4], bg, 4);
                // With SLBG set, circuit 1 blends over the background colour and circuit 2
                // contributes only its size.
                if (!slbg)
                    for (uint32_t y = 0; y < c2.height; ++y)
                        std::memcpy(&out[size_t{y} * GsDisplayFrame::kRowBytes],
                                    &image2.pixels[size_t{y} * GsDisplayFrame::kRowBytes], size_t{c2.width} * 4);
                for (uint32_t y = 0; y < c1.height; ++y) {
                    for (uint32_t x = 0; x < c1.width; ++x) {
                        const size_t at = size_t{y} * GsDisplayFrame::kRowBytes + size_t{x} * 4;
                        // MMOD selects the fixed ALP value. Otherwise the pixel's alpha is
                        // doubled, as 0x80 means fully opaque on the GS: 0x80 gives min(256, 255)
                        // = 255 and 0x40 gives 128.
                        const int32_t a = mmod ? static_cast<int32_t>(alp) : std::min(2 * int32_t{image1[at + 3]}, 255);
                        for (int k = 0; k < 3; ++k) {
                            const int32_t o = out[at + k], c = image1[at + k];
                            // Signed arithmetic, since c - o may be negative: under 100, over 200
                            // and a = 128 give 100 + 12800 / 255 = 150.
                            out[at + k] = static_cast<uint8_t>(std::clamp(o + (a * (c - o)) / 255, 0, 255));
                        }
                    }
                }
                // Until here the alpha bytes hold ALP or circuit 2's own alpha, neither meant for
                // the viewer.
                setAlphaOpaque(out, width, height);
                frame.pixels = std::move(out);
                frame.width = width;
                frame.height = height;
                // The first word is the base the register named, the second the base actually
                // read; they differ when a candidate was substituted.
                frame.sourceWord0 = c1.fbp;
                frame.sourceWord1 = baseRead;
                return frame;
            }
        }
    }

    // Also reached when both circuits are usable but the merge could not read one of them. Circuit
    // 2 is chosen only if circuit 1 is not usable.
    const bool first = use1;
    const Circuit& c = first ? c1 : c2;
    CircuitImage image;
    if (!ReadCircuitImage(request, first ? buffer1 : buffer2, c.dbx, c.dby, c.width, c.height, repeat, false, true,
                          image))
        return frame;
    setAlphaOpaque(image.pixels, c.width, c.height);
    frame.pixels = std::move(image.pixels);
    frame.width = c.width;
    frame.height = c.height;
    frame.sourceWord0 = c.fbp;
    frame.sourceWord1 = image.chosen.base;
    frame.sourceFlag = image.substituted;
    return frame;
}

// Tries up to three sources in order: the blend source, if allowed and drawn to this circuit's
// base; the circuit's own buffer; and, for a dark picture at base 0, the request's frame buffers.
// `chosen` names the one that supplied the pixels.
bool GSCpuBackend::ReadCircuitImage(const GsDisplayRequest& request, const CircuitBuffer& circuit, uint32_t x0,
                                    uint32_t y0, uint32_t width, uint32_t height, uint32_t lineRepeat, bool alpha,
                                    bool spriteSourceAllowed, CircuitImage& out) {
    out.chosen = circuit;
    out.substituted = 0;
    const GsFrameBlendSource& source = request.blendSource;
    if (spriteSourceAllowed && source.valid != 0 && circuit.base == source.targetFbp &&
        (source.tbw != 0 || source.tbp0 != circuit.base)) {
        const CircuitBuffer candidate{source.tbp0, source.tbw, source.psm};
        // TBP0 is already a block pointer, hence baseInPages is false. If this read is refused,
        // `substituted` stays 0 and the circuit's own buffer is read next.
        if (ReadBufferImage(candidate, width, height, 0, 0, lineRepeat, alpha, false, out.pixels)) {
            out.chosen = candidate;
            out.substituted = 1;
        }
    }
    if (out.substituted == 0 && !ReadBufferImage(circuit, width, height, x0, y0, lineRepeat, alpha, true, out.pixels))
        return false;
    // The search below is only for a picture without lit pixels read from the circuit's own buffer
    // at base 0; a dark picture at another base is accepted as it is.
    if (out.substituted != 0 || circuit.base != 0 || CountLitPixels(out.pixels.data(), width, height) != 0) return true;
    const CircuitBuffer candidates[2] = {{request.frame1.fbp, request.frame1.fbw, request.frame1.psm},
                                         {request.frame2.fbp, request.frame2.fbw, request.frame2.psm}};
    std::vector<uint8_t> image;
    for (const CircuitBuffer& cand : candidates) {
        if (cand.base == out.chosen.base && cand.width == out.chosen.width && cand.psm == out.chosen.psm) continue;
        if (ReadBufferImage(cand, width, height, 0, 0, lineRepeat, alpha, true, image) &&
            CountLitPixels(image.data(), width, height) != 0) {
            out.pixels.swap(image);
            out.chosen = cand;
            break;
        }
    }
    // Finding no lit candidate is not a failure: the dark picture already in `out` stands.
    return true;
}

// Returns false, leaving `image` untouched, without memory or for a format that is not
// displayable. Otherwise `image` gets the fixed full size with zeros outside width x height, so
// callers can index any row by kRowBytes.
bool GSCpuBackend::ReadBufferImage(const CircuitBuffer& buffer, uint32_t width, uint32_t height, uint32_t x0,
                                   uint32_t y0, uint32_t lineRepeat, bool alpha, bool baseInPages,
                                   std::vector<uint8_t>& image) {
    if (m_memory == nullptr) return false;
    const uint32_t psm = buffer.psm;
    if (psm != kPsmCt32 && psm != kPsmCt24 && psm != kPsmCt16 && psm != kPsmCt16S) return false;
    image.assign(size_t{GsDisplayFrame::kRowBytes} * kImageRows, 0);
    const uint32_t bp = baseInPages ? buffer.base * 32 : buffer.base;
    // A width of 0 falls back to 10 pages, 640 pixels.
    const uint32_t bw = buffer.width != 0 ? buffer.width : 10;
    const uint32_t repeat = std::max<uint32_t>(lineRepeat, 1);
    // The page reader needs a base on a page boundary, no line repetition and a non-empty size. A
    // base given in pages always passes the alignment test, while a block pointer such as 33 does
    // not and goes row by row.
    if ((psm == kPsmCt32 || psm == kPsmCt24) && repeat == 1 && (bp & 31) == 0 && width != 0 && height != 0) {
        readDisplayPages32(m_memory, bp, bw, x0, y0, width, height, psm == kPsmCt32 && alpha ? 0u : 0xFF00'0000u,
                           image);
        return true;
    }
    for (uint32_t i = 0; i < height; ++i) {
        uint8_t* row = &image[size_t{i} * GsDisplayFrame::kRowBytes];
        // With repeat 2, row 4 reads line y0 + 2 and row 5 copies row 4. Row 0 is always read, so
        // the copy never reaches before the image.
        if (i % repeat != 0) {
            std::memcpy(row, row - GsDisplayFrame::kRowBytes, size_t{width} * 4);
            continue;
        }
        const uint32_t y = y0 + i / repeat;
        switch (psm) {
            case kPsmCt32:
                readDisplayRow32(m_memory, bp, bw, x0, y, width, alpha ? 0u : 0xFF00'0000u, row);
                break;
            case kPsmCt24:
                readDisplayRow32(m_memory, bp, bw, x0, y, width, 0xFF00'0000u, row);
                break;
            case kPsmCt16:
                readDisplayRow16<GsLayout::T16>(m_memory, bp, bw, x0, y, width, alpha, row);
                break;
            // Only the CT16S format is left here, the test at the top having refused the rest.
            default:
                readDisplayRow16<GsLayout::T16S>(m_memory, bp, bw, x0, y, width, alpha, row);
                break;
        }
    }
    return true;
}
