#pragma once

// The GS renderer's whole configuration as one copyable record. Flag bits are one-bit fields in flag bytes,
// in the order the host layer and the dumps know them; the typed fields follow.
//
// The hardware renderer and its texture cache read these fields for their options: texture preloading
// TexturePreloading; target read-back mode TargetReadbackMode; texture-in-target mode TargetInsideLookupLevel;
// palette-from-target mode GpuTargetClutLevel; dirty-upload filter TargetUploadMode (0 automatic, 1 bilinear,
// 2 nearest); native scaling (downscale) mode TargetDownscaleMode; half-pixel offset mode TexelOffsetMode;
// hardware mipmapping HardwareMipmapping; GPU palette conversion GpuPaletteConversion; frame-data preloading
// TextureCacheOptionA; trilinear filtering MipmapFilterMode; blending accuracy BlendingAccuracy; dithering
// level HwDrawModeG; the two texture-coordinate offsets HwDrawOffsetA and HwDrawOffsetB; the UserHacks_*
// flags under their own names. The software-primitive path: sprite width limit HwDrawModeH, its level
// HwDrawModeI, CPU palette-draw mode HwDrawModeF.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct GSRenderOptions {
    // Flag byte 0
    uint8_t : 1;
    uint8_t VsyncEnable : 1 = 0;
    uint8_t : 1;
    uint8_t ExtendedUpscaleMultipliers : 1 = 0;
    uint8_t PCRTCAntiBlur : 1 = 1;
    uint8_t DisableInterlaceOffset : 1 = 0;
    uint8_t PCRTCUseModeSize : 1 = 0;
    uint8_t PCRTCShowOverscan : 1 = 0;
    // Flag byte 1
    uint8_t PresentIntegerScale : 1 = 0;
    uint8_t UseDebugDevice : 1 = 0;
    uint8_t DisableTrianglePairing : 1 = 0;
    uint8_t SwapChainOption : 1 = 0;
    uint8_t DisableShaderCache : 1 = 0;
    uint8_t DisableFramebufferFetch : 1 = 0;
    uint8_t DisableVertexShaderExpand : 1 = 0;
    uint8_t SkipDuplicateFrames : 1 = 1;
    // Flag byte 2
    uint8_t SoftwarePinThreads : 1 = 0;  // pin the software renderer's workers to the host's processors
    uint8_t : 6;
    uint8_t GpuTiming : 1 = 0;
    // Flag byte 3: bits 6-7 are the first two on-screen-display switches
    uint8_t : 1;
    uint8_t PipelineStatistics : 1 = 0;
    uint8_t : 4;
    uint8_t OsdSwitchesLow : 2 = 0;
    // Flag byte 4: bits 0-3 are the other four on-screen-display switches (bits 1 and 2 set)
    uint8_t OsdSwitchesHigh : 4 = 0x6;
    uint8_t : 1;
    uint8_t SpinCpuDuringReadbacks : 1 = 0;
    uint8_t SpinGpuDuringReadbacks : 1 = 0;
    uint8_t GpuPaletteConversion : 1 = 0;
    // Flag byte 5
    uint8_t SoftwareAutoFlush : 1 = 1;
    uint8_t TextureCacheOptionA : 1 = 0;
    uint8_t Mipmap : 1 = 1;
    uint8_t HardwareMipmapping : 1 = 1;
    uint8_t HwDrawOptionA : 1 = 0;
    uint8_t DeviceFeatureOptionA : 1 = 0;
    uint8_t HwDrawOptionB : 1 = 0;
    uint8_t : 1;
    // Flag byte 6
    uint8_t DeviceOptionB : 1 = 0;
    uint8_t : 1;
    uint8_t UserHacks_AlignSpriteX : 1 = 0;
    uint8_t UserHacks_CPUFBConversion : 1 = 0;
    uint8_t UserHacks_ReadTCOnClose : 1 = 0;
    uint8_t UserHacks_DisableDepthSupport : 1 = 0;
    uint8_t UserHacks_DisablePartialInvalidation : 1 = 0;
    uint8_t UserHacks_DisableSafeFeatures : 1 = 0;
    // Flag byte 7
    uint8_t UserHacks_DisableRenderFixes : 1 = 0;
    uint8_t UserHacks_MergePPSprite : 1 = 0;
    uint8_t UvHackHandlers : 1 = 0;
    uint8_t UserHacks_NativePaletteDraw : 1 = 0;
    uint8_t UserHacks_EstimateTextureRegion : 1 = 0;
    uint8_t UserHacks_DrawBuffering : 1 = 0;
    uint8_t HwDrawOptionC : 1 = 0;
    uint8_t Fxaa : 1 = 0;
    // Flag byte 8: debug output
    uint8_t ShadeBoost : 1 = 0;
    uint8_t DumpEnabled : 1 = 0;
    uint8_t DumpRenderTargets : 1 = 0;
    uint8_t DumpDisplayFrames : 1 = 0;
    uint8_t DumpTextures : 1 = 0;
    uint8_t DumpDepthBuffers : 1 = 0;
    uint8_t DumpImagesWithAlpha : 1 = 0;
    uint8_t DumpRegisters : 1 = 0;
    // Flag byte 9
    uint8_t DumpTransferImages : 1 = 0;
    uint8_t DumpDrawStats : 1 = 0;
    uint8_t DumpFrameStats : 1 = 0;
    uint8_t HwDrawOptionD : 1 = 0;
    uint8_t : 1;
    uint8_t DumpReplaceableTextures : 1 = 0;
    uint8_t TextureCacheOptionB : 1 = 0;
    uint8_t ReplacementOptionA : 1 = 0;
    // Flag byte 10
    uint8_t ReplacementOptionB : 1 = 1;
    uint8_t ReplacementOptionC : 1 = 1;
    uint8_t LoadTextureReplacements : 1 = 0;
    uint8_t ReplacementOptionD : 1 = 1;
    uint8_t PrecacheTextureReplacements : 1 = 0;
    uint8_t CaptureVideo : 1 = 1;
    uint8_t UseVideoCaptureParameters : 1 = 0;
    uint8_t CaptureInternalResolution : 1 = 0;
    // Flag byte 11
    uint8_t CaptureAudio : 1 = 1;
    uint8_t UseAudioCaptureParameters : 1 = 0;
    uint8_t DumpsPerTitleFolder : 1 = 0;
    uint8_t CapturesPerTitleFolder : 1 = 0;
    uint8_t : 4;

    uint8_t AspectRatio = 1;
    uint8_t InterlaceMode = 0;
    uint8_t PresentFilter = 1;
    float PresentHeightPercent = 100.0f;
    int32_t CropLeft = 0, CropTop = 0, CropRight = 0, CropBottom = 0;
    uint8_t OsdLevelA = 1, OsdLevelB = 3;
    uint8_t RendererKind = 255;
    float UpscaleMultiplier = 1.0f;
    uint8_t BlendingAccuracy = 1;
    uint8_t TextureFiltering = 2;
    uint8_t TexturePreloading = 2;
    uint8_t GsDumpCompression = 2;
    uint8_t TargetReadbackMode = 0;
    uint8_t CasMode = 0;
    uint8_t HwDrawModeG = 2;
    uint8_t MaxAnisotropy = 0;
    uint8_t PresentShader = 0;
    int16_t SkipDrawHookIndex = -1, OutputImageHookIndex = -1, MoveHookIndex = -1;
    int32_t SkipDrawStart = 0, SkipDrawEnd = 0;
    uint8_t AutoFlushLevel = 0;
    uint8_t TexelOffsetMode = 0;
    uint8_t HwDrawModeE = 0;
    uint8_t TargetDownscaleMode = 0;
    int32_t HwDrawOffsetA = 0, HwDrawOffsetB = 0;
    uint8_t HwDrawModeH = 0, HwDrawModeI = 0;
    uint8_t HwDrawModeF = 0;
    uint8_t GpuTargetClutLevel = 0;
    uint8_t TargetInsideLookupLevel = 0;
    uint8_t KickDepthMode = 0;
    uint8_t TargetUploadMode = 0;
    uint8_t MipmapFilterMode = 255;
    int8_t DeviceFeatureOverrideA = -1;
    uint8_t DeviceFeatureOverrideB = 1;
    uint8_t CasSharpness = 50;
    uint8_t ShadeBoostLevels[4] = {50, 50, 50, 50};
    uint8_t PngCompressionLevel = 1;
    uint16_t SoftwareThreads = 2;
    uint16_t SoftwareBandShift = 4;
    int32_t DumpDrawStart = 0, DumpDrawCount = 5000, DumpDrawStep = 1;
    int32_t DumpFrameStart = 0, DumpFrameCount = -1, DumpFrameStep = 1;
    int32_t MetricsSeconds = 10;
    int8_t ExclusiveFullscreenControl = -1;
    uint8_t ScreenshotSize = 0;
    uint8_t ScreenshotFormat = 0;
    int32_t ScreenshotQuality = 90;
    std::string CaptureContainer = "mp4";
    std::string VideoCaptureCodec, VideoCapturePixelFormat, VideoCaptureParameters;
    std::string AudioCaptureCodec, AudioCaptureParameters;
    int32_t VideoCaptureBitrate = 6000;
    int32_t CaptureWidth = 640, CaptureHeight = 480;
    int32_t AudioCaptureBitrate = 192;
    std::string AdapterName;
    std::string HardwareDumpDirectory, SoftwareDumpDirectory;
    // Hardware-renderer switches no configuration key sets: the alpha test's fail modes resolved in one
    // pass, blending always in the shader, rasterizer-ordered views where the device has them.
    bool ForceAlphaTestSinglePass = false;
    bool ForceShaderBlending = false;
    bool RasterizerOrderedViews = false;

    // True when a change between the two records can be applied without recreating the device.
    bool SameDeviceSettings(const GSRenderOptions& other) const;
    bool InDumpRange(int64_t draw, int64_t frame) const;
    // Sets the flag a host option key (MQGS_GS_OPTS) names; false for a key that is not one of them.
    bool SetHostOptionKey(std::string_view key, int value);
};

// The larger emulator record whose GS part the hotkey actions edit; the host layer writes the aspect
// values every vsync.
struct EmuCoreOptions {
    GSRenderOptions GS;
    uint8_t CurrentAspectRatio = 1;
    float CurrentCustomAspectRatio = 0.0f;
};

std::optional<bool> OptionalBoolFromInt(int value);
