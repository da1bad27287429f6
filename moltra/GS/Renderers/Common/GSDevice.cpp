/*
 * Implements the parts of a render device that need no particular graphics API: two texture pools,
 * the scratch copy, the UI library's textures and the present limiter. The Obtain methods end in
 * TakeFromPoolOrAllocate, which hands out a matching idle texture or allocates one through slot 0;
 * ReturnTextureToPool takes it back, stamped with frameCounter. ExpireIdlePoolTextures advances
 * that counter, so ageing stands still unless it is called once a frame. The pools and poolMemory
 * cover idle textures only: a texture handed out belongs to its holder until it is given back.
 */
#include "moltra/GS/Renderers/Common/GSDevice.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "common/AssertionFailure.h"
#include "common/Console.h"
#include "common/Timer.h"
#include "ext/mqgs/GsHost.h"
#include "ext/mqgs/ImGuiManager.h"
#include "moltra/GS/GSGlobals.h"

namespace {

constexpr const char* kSourceFile = "moltra/GS/Renderers/Common/GSDevice";
// The cap is reached at an extent of 64, since floor(log2(64)) + 1 = 7; larger textures get no
// further levels.
constexpr int32_t kMaxMipLevels = 7;

// Pool operations reach the device through ActiveGSDevice; a device that is not (yet) the active one
// serves itself.
GSDevice& activeOr(GSDevice& self) {
    return ActiveGSDevice ? *ActiveGSDevice : self;
}

// Must give the same result when a texture enters a pool and when it leaves, or poolMemory drifts.
// A 640x448 colour texture counts as 286720 * 4 = 1146880 bytes. One factor is widened first so
// that the product is computed in 64 bits.
int64_t poolBytesOf(const GSTexture& t) {
    const int64_t pixels = int64_t{t.width} * t.height;
    return t.format == gs_texture_format::kUNorm8 ? pixels : pixels * 4;
}

// The sign is tested before the cast, because a negative value would turn into a huge unsigned one
// and be clamped to the maximum instead of to 1. With a maximum of 0, every request comes out as
// 1.
int32_t clampExtent(int32_t value, uint32_t maximum) {
    if (value > 0 && static_cast<uint32_t>(value) > maximum) value = static_cast<int32_t>(maximum);
    return value < 1 ? 1 : value;
}

// Uploads rect of the record's pixels into its texture: through a mapping when the texture maps, else row by
// row.
void uploadImGuiRect(const ImGuiTextureRecord& record, GSTexture& texture, const ImGuiTextureRect& r) {
    const uint32_t bpp = static_cast<uint32_t>(record.bytesPerPixel);
    const uint32_t rowBytes = r.w * bpp;
    // Source rows are record.width pixels apart, however narrow the rectangle is. With a width of
    // 512, 4 bytes per pixel and a rectangle at x 8, y 2, row 1 starts at byte ((2 + 1) * 512 + 8)
    // * 4 = 6176.
    const auto rowStart = [&](uint32_t row) {
        return record.pixels + ((size_t{r.y} + row) * static_cast<size_t>(record.width) + r.x) * bpp;
    };
    const GSRect whole{r.x, r.y, r.x + r.w, r.y + r.h};
    GSTextureMap map;
    if (texture.Map(map, &whole, 0)) {
        // The mapping's pitch may differ from rowBytes, and the source stride is the whole
        // record's width, so one memcpy over all rows would shear the image.
        for (uint32_t row = 0; row < r.h; ++row)
            std::memcpy(map.bits + size_t{row} * map.pitch, rowStart(row), rowBytes);
        texture.Unmap();
        return;
    }
    for (uint32_t row = 0; row < r.h; ++row) {
        const int32_t y = r.y + static_cast<int32_t>(row);
        // Each call covers a single row, so the gap between the rows of a partial rectangle never
        // has to be described to the texture.
        texture.UploadRect(GSRect{r.x, y, r.x + r.w, y + 1}, rowStart(row), rowBytes, 0);
    }
}

}  // namespace

// Both functions come from the same timer, so the limiter's ticks and ticks per second share one
// unit until SetPresentClock replaces them.
GSDevice::GSDevice() : m_clockNow(&TickTimer::GetCurrentTicks), m_clockTicksPerSecond(&TimerTicksPerSecond) {}

GSDevice::~GSDevice() = default;

void GSDevice::DoStretchRect(GSTexture*, const GSRectF&, GSTexture*, const GSRectF&, uint32_t, bool) {}

// Leaves a copy of rect in scratchTarget, at the same position in a texture of the source's size.
// Nothing is cleared, so pixels outside rect are undefined. If allocation fails, scratchTarget is
// null and no copy is made; callers have to check it.
void GSDevice::CopyRectToScratchTarget(GSTexture* source, const GSRect& rect) {
    GSDevice& owner = activeOr(*this);
    // A scratch copy nobody gave back goes to the pool rather than being lost.
    owner.ReturnTextureToPool(std::exchange(scratchTarget, nullptr));
    // Passing true for reuseCurrent lets the scratch texture returned just above be taken straight
    // back when size and usage still match, so repeated copies within a frame need no new texture.
    scratchTarget =
        owner.TakeFromPoolOrAllocate(gs_texture_usage::kRenderTarget | gs_texture_usage::kFeedback, source->width,
                                     source->height, 1, gs_texture_format::kFloat32, false, true);
    if (!scratchTarget) return;
    uint32_t shader = shader_convert::kNone;
    switch (source->format) {
        case gs_texture_format::kColor:
            shader = shader_convert::kRgba8ToDepth32;
            break;
        case gs_texture_format::kDepthStencil:
        case gs_texture_format::kFloat32:
            shader = shader_convert::kDepthCopy;
            break;
        case gs_texture_format::kPrimID:
            shader = shader_convert::kPrimIdToRgba8;
            break;
        default:
            break;
    }
    const float w = static_cast<float>(source->width), h = static_cast<float>(source->height);
    const GSRectF pixels{static_cast<float>(rect.left), static_cast<float>(rect.top), static_cast<float>(rect.right),
                         static_cast<float>(rect.bottom)};
    // StretchCopy takes its source normalised and its destination in pixels. For a 640-pixel-wide
    // source, a right edge of 320 becomes 0.5 here and stays 320 in the destination, which keeps
    // the copy at 1:1 scale and in place.
    const GSRectF normalized{pixels.left / w, pixels.top / h, pixels.right / w, pixels.bottom / h};
    StretchCopy(source, normalized, scratchTarget, pixels, MakeConvertShaderDescriptor(shader, 0xF, false, false),
                false);
}

bool GSDevice::InitializeDevice(uint8_t mode, bool throttle) {
    // The base only records the two settings that IsPresentTooEarly reads, and cannot fail.
    vsyncMode = mode;
    allowThrottle = throttle;
    return true;
}

void GSDevice::ShutdownDevice() {
    ReleaseWorkTextures();
    EmptyTexturePool();
}

// Draws the records one by one in the order given. Only the shader number is taken from the
// descriptor passed in; write mask, depth flag and filter bit are rebuilt for each record.
void GSDevice::StretchCopyMany(const GSStretchRecord* records, uint32_t count, GSTexture* destination,
                               uint32_t descriptor) {
    GSDevice& owner = activeOr(*this);
    const bool depth = destination->format == gs_texture_format::kDepthStencil;
    const uint32_t shader = ConvertShaderOf(descriptor);
    for (uint32_t i = 0; i < count; ++i) {
        const GSStretchRecord& r = records[i];
        // A record's own channel mask counts only for the two plain colour shaders; the others
        // write all four channels whatever the record says.
        const uint32_t mask =
            (shader == shader_convert::kCopy || shader == shader_convert::kRtaCorrection) ? r.writeMask : 0xF;
        owner.StretchCopy(r.source, r.sourceRect, destination, r.destinationRect,
                          MakeConvertShaderDescriptor(shader, mask, depth, r.linear != 0), r.linear != 0);
    }
}

// Searches the pool for an idle texture equal in usage, format, size and level count, and
// allocates if none will do. The result is no longer in any list, so the caller must give it back
// or delete it. Returns null only when allocation fails both before and after the pools are
// purged.
GSTexture* GSDevice::TakeFromPoolOrAllocate(uint8_t usage, int32_t width, int32_t height, int32_t levels,
                                            uint8_t format, bool clear, bool reuseCurrent) {
    const uint32_t maximum = activeOr(*this).maxTextureSize;
    // Clamping comes before the search, so an oversized request is matched by the size it would be
    // allocated with: 5000 under a maximum of 4096 looks for 4096.
    width = clampExtent(width, maximum);
    height = clampExtent(height, maximum);

    FastList<GSTexture*>& list = PoolFor(usage);
    uint16_t taken = FastList<GSTexture*>::kEnd;
    uint16_t fallback = FastList<GSTexture*>::kEnd;
    for (uint16_t i = list.First(); i != FastList<GSTexture*>::kEnd; i = list.Next(i)) {
        const GSTexture& t = *list.Value(i);
        if (t.usage != usage || t.format != format || t.width != width || t.height != height || t.mipLevels != levels)
            continue;
        // A stamp equal to frameCounter means the texture was given back during this frame. Unless
        // the caller accepts that, it is passed over and the first such match is merely
        // remembered.
        if (reuseCurrent || t.lastUsedFrame != frameCounter) {
            taken = i;
            break;
        }
        if (fallback == FastList<GSTexture*>::kEnd) fallback = i;
    }
    // The remembered match is used only once the list has 300 entries. At 299 a new texture is
    // allocated instead, so the pool can grow to spread use over more textures, but not without
    // bound.
    if (taken == FastList<GSTexture*>::kEnd && list.size() >= kPoolEvictionThreshold) taken = fallback;

    GSTexture* texture = nullptr;
    if (taken != FastList<GSTexture*>::kEnd) {
        texture = list.Value(taken);
        // poolMemory counts idle textures only, so the bytes leave the total as the texture is
        // handed out.
        poolMemory -= poolBytesOf(*texture);
        list.Erase(taken);
    } else {
        texture = AllocateTexture(usage, width, height, levels, format);
        if (!texture) {
            ConsoleErrorf("GS: Memory allocation failure for %dx%d texture. Purging pool and retrying.", width, height);
            // Frees the idle textures of both pools, not just the one searched, to make room for
            // the second attempt.
            EmptyTexturePool();
            texture = AllocateTexture(usage, width, height, levels, format);
            if (!texture) {
                ConsoleErrorf("GS: Memory allocation failure for %dx%d texture after purging pool.", width, height);
                return nullptr;
            }
        }
    }

    // A recycled target still holds its former pixels and state, so both are overruled here.
    // Sampled textures skip this block: clear has no effect on them, and the caller must fill
    // them.
    if (usage & (gs_texture_usage::kRenderTarget | gs_texture_usage::kDepthStencil)) {
        if (clear) {
            texture->clearValue = 0;
            texture->state = GSTextureState::ClearPending;
        } else {
            texture->state = GSTextureState::Discarded;
        }
    }
    return texture;
}

// Takes ownership: the texture may be deleted before this returns, so the caller must drop its
// pointer. Null is ignored.
void GSDevice::ReturnTextureToPool(GSTexture* texture) {
    if (!texture) return;
    texture->lastUsedFrame = frameCounter;
    FastList<GSTexture*>& list = PoolFor(texture->usage);
    // A list at the largest capacity its 16-bit links can address keeps what it holds; the texture goes.
    if (list.full() && !list.Grow()) {
        delete texture;
        return;
    }
    // Inserting at the front, with a stamp that is the current frame, keeps the list ordered from
    // newest to oldest. EvictIdle relies on that order.
    list.InsertFront(texture);
    poolMemory += poolBytesOf(*texture);
    const bool sampled = texture->usage == gs_texture_usage::kSampled;
    // Here only entries beyond the 300th are candidates, and only if old enough;
    // ExpireIdlePoolTextures applies the same age limits with nothing held back.
    EvictIdle(list, sampled ? kTexturePoolAgeLimit : kTargetPoolAgeLimit, kPoolEvictionThreshold);
}

void GSDevice::ExpireIdlePoolTextures() {
    // The counter moves before the eviction. A sampled texture returned in frame 100 is destroyed
    // when the counter reaches 110, a target when it reaches 120.
    ++frameCounter;
    EvictIdle(texturePool, kTexturePoolAgeLimit, 0);
    EvictIdle(targetPool, kTargetPoolAgeLimit, 0);
}

void GSDevice::EvictIdle(FastList<GSTexture*>& list, uint32_t ageLimit, uint32_t keep) {
    while (list.size() > keep) {
        const uint16_t last = list.Last();
        // The last entry is the oldest, so once it is too young all others are too. The unsigned
        // difference survives a wrap of the counter: 3 - 0xFFFFFFFE gives 5.
        if (frameCounter - list.Value(last)->lastUsedFrame < ageLimit) break;
        DestroyPooled(list, last);
    }
}

void GSDevice::DestroyPooled(FastList<GSTexture*>& list, uint16_t index) {
    GSTexture* texture = list.Value(index);
    poolMemory -= poolBytesOf(*texture);
    list.Erase(index);
    delete texture;
}

// Deletes what lies in the two lists; textures currently handed out are not tracked and stay with
// their holders. Each list is reset only after the walk, which still needs its links.
void GSDevice::EmptyTexturePool() {
    for (FastList<GSTexture*>* list : {&texturePool, &targetPool}) {
        for (uint16_t i = list->First(); i != FastList<GSTexture*>::kEnd; i = list->Next(i)) delete list->Value(i);
        list->Reset();
    }
    poolMemory = 0;
}

// A negative level count asks for a full chain as worked out by MipCountForExtent. Textures
// returned in the same frame may be reused unless the device has kPreferFreshTextures; passing
// preferUnused as true allows the reuse even there.
GSTexture* GSDevice::ObtainSampledTexture(int32_t width, int32_t height, int32_t levels, uint8_t format,
                                          bool preferUnused) {
    if (levels < 0) levels = MipCountForExtent(width, height);
    return TakeFromPoolOrAllocate(gs_texture_usage::kSampled, width, height, levels, format, false,
                                  !HasFeature(gs_device_feature::kPreferFreshTextures) || preferUnused);
}

GSTexture* GSDevice::ObtainRenderTarget(int32_t width, int32_t height, uint8_t format, bool clear, bool reuseCurrent) {
    return TakeFromPoolOrAllocate(gs_texture_usage::kRenderTarget, width, height, 1, format, clear, reuseCurrent);
}

// Usage must match exactly in the pool, so a texture from ObtainRenderTarget, which lacks the
// feedback bit, is never handed out here.
GSTexture* GSDevice::ObtainDrawTarget(int32_t width, int32_t height, uint8_t format, bool clear, bool reuseCurrent) {
    return TakeFromPoolOrAllocate(gs_texture_usage::kRenderTarget | gs_texture_usage::kFeedback, width, height, 1,
                                  format, clear, reuseCurrent);
}

GSTexture* GSDevice::ObtainDepthStencil(int32_t width, int32_t height, bool clear, bool reuseCurrent) {
    return TakeFromPoolOrAllocate(DepthStencilUsage(), width, height, 1, gs_texture_format::kDepthStencil, clear,
                                  reuseCurrent);
}

GSTexture* GSDevice::ObtainDepthStencilForSize(const GSSize& size, bool clear, bool reuseCurrent) {
    return ObtainDepthStencil(size.width, size.height, clear, reuseCurrent);
}

GSTexture* GSDevice::ObtainSurfaceForSize(uint8_t usage, const GSSize& size, int32_t levels, uint8_t format, bool clear,
                                          bool reuseCurrent) {
    return TakeFromPoolOrAllocate(usage, size.width, size.height, levels, format, clear, reuseCurrent);
}

// Takes everything but the level count from the model: the result has one level even if the model
// has a mip chain.
GSTexture* GSDevice::ObtainTextureLike(const GSTexture& model, bool clear, bool reuseCurrent) {
    return TakeFromPoolOrAllocate(model.usage, model.width, model.height, 1, model.format, clear, reuseCurrent);
}

GSTexture* GSDevice::ObtainTextureLikeWithSize(const GSTexture& model, int32_t width, int32_t height, bool clear,
                                               bool reuseCurrent) {
    return TakeFromPoolOrAllocate(model.usage, width, height, 1, model.format, clear, reuseCurrent);
}

GSTexture* GSDevice::ObtainTextureShapedLike(const GSTexture& model, const GSSize& size, bool clear,
                                             bool reuseCurrent) {
    return TakeFromPoolOrAllocate(model.usage, size.width, size.height, 1, model.format, clear, reuseCurrent);
}

// The usage is part of the pool key, so changing kDepthFeedback while depth textures lie idle
// leaves them unmatched until they age out.
uint8_t GSDevice::DepthStencilUsage() const {
    return HasFeature(gs_device_feature::kDepthFeedback) ? gs_texture_usage::kDepthStencil | gs_texture_usage::kFeedback
                                                         : gs_texture_usage::kDepthStencil;
}

void GSDevice::DeferColorClear(GSTexture* texture, uint32_t color) {
    texture->clearValue = color;
    texture->state = GSTextureState::ClearPending;
}

void GSDevice::DeferDepthClear(GSTexture* texture, float depth) {
    texture->SetClearDepth(depth);
    texture->state = GSTextureState::ClearPending;
}

// A texture has a single state, so this also cancels a clear that was still pending.
void GSDevice::DiscardContents(GSTexture* texture) {
    texture->state = GSTextureState::Discarded;
}

void GSDevice::ReleaseWorkTextures() {
    for (GSTexture** field : {&mergeTarget, &interlaceTarget, &interlaceBlendTarget, &motionAdaptiveTarget,
                              &postProcessTarget, &casTarget}) {
        // Work textures are deleted outright rather than pooled, and the fields are nulled so that
        // a second call does nothing.
        delete *field;
        *field = nullptr;
    }
    // currentOutput may point at one of the textures just deleted; it owns nothing, so it is only
    // cleared.
    currentOutput = nullptr;
}

void GSDevice::ReleaseScratchTarget() {
    ReturnTextureToPool(std::exchange(scratchTarget, nullptr));
}

// On failure the previous window description is left as it was, and the error is both logged and
// reported to the host.
bool GSDevice::ObtainRenderWindow() {
    if (const std::optional<RenderWindowDesc> desc = GsHost::GetRenderWindow()) {
        window = *desc;
        return true;
    }
    ConsoleErrorf("Failed to acquire render window.");
    GsHost::ReportError("Error", "Failed to acquire render window. The log may have more information.");
    return false;
}

// Works through each record's status: a create or update request ends as Ok, a destroy request as
// Destroyed. The record's backendData carries the GSTexture between calls and holds it until it is
// destroyed.
void GSDevice::UpdateImGuiTextures() {
    ImGuiTextureList* list = ImGuiManager::TextureList();
    if (!list) return;
    GSDevice& owner = activeOr(*this);
    for (ImGuiTextureRecord& record : list->Records()) {
        auto* texture = static_cast<GSTexture*>(record.backendData);
        switch (record.status) {
            case ImGuiTextureStatus::WantCreate:
                texture = owner.TakeFromPoolOrAllocate(gs_texture_usage::kSampled, record.width, record.height, 1,
                                                       gs_texture_format::kColor, false,
                                                       !HasFeature(gs_device_feature::kPreferFreshTextures));
                if (!texture)
                    ReportAssertionFailure(kSourceFile, __LINE__, "GSDevice::UpdateImGuiTextures",
                                           "Failed to create ImGui texture");
                record.texId = texture->ApiHandle();
                record.backendData = texture;
                uploadImGuiRect(record, *texture,
                                {0, 0, static_cast<uint16_t>(record.width), static_cast<uint16_t>(record.height)});
                record.status = ImGuiTextureStatus::Ok;
                break;
            case ImGuiTextureStatus::WantUpdates:
                // Without a texture the status is left unchanged, so the request comes up again on
                // the next call.
                if (!texture) break;
                uploadImGuiRect(record, *texture, record.updateRect);
                record.status = ImGuiTextureStatus::Ok;
                break;
            case ImGuiTextureStatus::WantDestroy:
                if (!texture) break;
                owner.ReturnTextureToPool(texture);
                record.texId = nullptr;
                record.backendData = nullptr;
                record.status = ImGuiTextureStatus::Destroyed;
                break;
            default:
                break;
        }
    }
    // Comes after the loop, so that the ids set or cleared there are already in place.
    list->PublishFontAtlasId();
}

// Gives back every texture the records still hold, whatever request is pending. Called ahead of
// ShutdownDevice, it lets the emptying of the pool destroy them.
void GSDevice::ReleaseImGuiTextures() {
    ImGuiTextureList* list = ImGuiManager::TextureList();
    if (!list) return;
    GSDevice& owner = activeOr(*this);
    for (ImGuiTextureRecord& record : list->Records()) {
        if (record.status == ImGuiTextureStatus::Destroyed || !record.backendData) continue;
        owner.ReturnTextureToPool(static_cast<GSTexture*>(record.backendData));
        record.texId = nullptr;
        record.backendData = nullptr;
        record.status = ImGuiTextureStatus::Destroyed;
    }
}

// Both functions must be callable and use the same tick unit, because the limiter divides one's
// result by the refresh rate and compares it with differences of the other's.
void GSDevice::SetPresentClock(std::function<uint64_t()> now, std::function<uint64_t()> ticksPerSecond) {
    m_clockNow = std::move(now);
    m_clockTicksPerSecond = std::move(ticksPerSecond);
}

bool GSDevice::IsPresentTooEarly() {
    if (!allowThrottle || vsyncMode != 1) return false;
    // An unknown refresh rate, reported as 0 or less, counts as 60 Hz. At 10000000 ticks per
    // second the period is then 166666 ticks.
    const double rate = window.surfaceRefreshRate > 0.0f ? window.surfaceRefreshRate : 60.0;
    const auto period = static_cast<uint64_t>(static_cast<double>(m_clockTicksPerSecond()) / rate);
    const uint64_t now = m_clockNow();
    // Should the clock step backwards, the unsigned difference becomes huge, so the present goes
    // ahead and the time base is set anew.
    if (static_cast<double>(now - lastPresentTime) < static_cast<double>(period)) return true;
    // Only an accepted present moves the time base. If refused ones did too, a caller that polls
    // quickly would never be let through.
    lastPresentTime = now;
    return false;
}

void GSDevice::NotifyPresentObserver(GSTexture& backBuffer) {
    // Calling an empty std::function throws, hence the test.
    if (m_presentObserver) m_presentObserver(backBuffer);
}

void RecycleToActiveDevice(GSTexture* texture) {
    if (ActiveGSDevice)
        ActiveGSDevice->ReturnTextureToPool(texture);
    else
        delete texture;
}

int32_t MipCountForExtent(int32_t width, int32_t height) {
    const int32_t extent = std::max(width, height);
    // Keeps zero and negative extents away from log2, whose result could not be converted to an
    // integer.
    if (extent < 1) return 1;
    // An extent of 32 gives 5 + 1 = 6 levels; 640 gives 9 + 1 = 10, cut to 7.
    return std::min(kMaxMipLevels, static_cast<int32_t>(std::floor(std::log2(static_cast<double>(extent))) + 1));
}

// The source's state is never read, so the caller must already know that the source has a clear
// pending.
bool PropagateClearState(const GSTexture& source, GSTexture& destination, bool propagate) {
    if (propagate) {
        destination.clearValue = source.clearValue;
        destination.state = GSTextureState::ClearPending;
        return true;
    }
    if (destination.state != GSTextureState::ClearPending) return false;
    // Comparing as floats makes 0.0 and -0.0 equal although their bits differ; colours below are
    // compared bit for bit.
    if (destination.IsDepthStencil()) return destination.ClearDepth() == source.ClearDepth();
    return destination.clearValue == source.clearValue;
}
