/*
 * Watches a running guest program at its dispatch points and, at chosen guest addresses, edits
 * registers or RDRAM, skips a call, stops the run or prints a trace. The configure step turns a
 * set of switches into enabled rows, grouped by target address in a small hash table. For each
 * dispatch, beforeDispatch collects the rows for that target and passes them to run in row order;
 * later rows see the edits of earlier ones and depend on the flags they set. Cycle callbacks go to
 * onCycles, which handles one guest loop without using the rows.
 */
#include "runtime/core/GamePatches.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "common/ErrorLine.h"
#include "runtime/core/GuestHeap.h"

namespace {

// ---- Guest data ----

constexpr uint32_t kRdramMask = 0x1FF'FFFF;
constexpr uint64_t kRdramBytes = 0x200'0000;
// Highest offset where four bytes still fit: 0x1FF'FFFC + 4 is exactly kRdramBytes.
constexpr uint32_t kLastWord = 0x1FF'FFFC;

constexpr uint32_t kDifficultyByte = 0x42'3908;
constexpr uint32_t kGameFlag = 0x42'3AC2;
constexpr uint32_t kGameMode = 0x3C'C264;
constexpr uint32_t kScoreA = 0x3C'BBAC;
constexpr uint32_t kScoreB = 0x3C'BE60;
// Start of an array of guest pointers, one word per chapter; bossSetup follows them through a
// phase table and a sub-phase table to a scene.
constexpr uint32_t kChapterTable = 0x1FC'0000;
constexpr uint32_t kRouteTablePointer = 0x80'6EA8;
// Same word as the chapter table's slot for chapter 3, since 0x1FC'0000 + 4 * (3 - 1) is
// 0x1FC'0008.
constexpr uint32_t kRouteNames = 0x1FC'0008;
constexpr uint32_t kBossMarker = 0x81'4800;
constexpr uint32_t kBossMarkerWord = 0x336F'574D;
// Equals kHeapBlocks + 8, the link field of block index 0, so the list head has the same layout as
// a block's own link.
constexpr uint32_t kHeapFreeHead = 0x44'1828;
constexpr uint32_t kHeapBlocks = 0x44'1820;
constexpr uint32_t kTriggerScreenByte = 0x42'5DDC;
constexpr uint32_t kTriggerByte = 0x42'5DDE;
// gp-relative game variables, G(d) = M(gp - d).
constexpr uint32_t kChapterVar = 0x7334;
constexpr uint32_t kBossPhaseVar = 0x7330;
constexpr uint32_t kBossSubPhaseVar = 0x732C;
constexpr uint32_t kRouteVar = 0x7328;
constexpr uint32_t kCachedDifficultyVar = 0x7324;
constexpr uint32_t kPlayerActiveVar = 0x7370;
constexpr uint32_t kContinueVar = 0x7358;
constexpr uint32_t kEnemiesVar = 0x72E0;
constexpr uint32_t kCameraRecordVar = 0x72BC;
constexpr uint32_t kCameraVar = 0x7158;
constexpr uint32_t kHeapEndVar = 0x7C50;
constexpr uint32_t kHeapRequestVar = 0x7440;
constexpr uint32_t kModeInPlay = 6;

// Folds a guest address into the 32 MiB of RDRAM, so 0x2000'0010 becomes 0x10. The result is
// always a valid byte offset, but a wider access still needs its own end check.
uint32_t M(uint32_t x) {
    return x & kRdramMask;
}

// Reads of guest data at M(x): 0 where the value would pass the end of RDRAM. Writes there are skipped.
struct Guest {
    // Start of RDRAM in host memory. It may be null: reads then give 0 and writes do nothing.
    uint8_t* rdram;

    // Goes through memcpy, so an unaligned guest address is fine. An access at 0x1FF'FFFE would
    // pass the end and gives 0 instead of wrapping to the start.
    uint32_t word(uint32_t x) const {
        const uint32_t m = M(x);
        uint32_t v = 0;
        if (rdram && m <= kLastWord) std::memcpy(&v, rdram + m, 4);
        return v;
    }
    // The last usable offset is kRdramMask - 1, because two bytes from there end exactly at the
    // end of RDRAM.
    uint16_t half(uint32_t x) const {
        const uint32_t m = M(x);
        uint16_t v = 0;
        if (rdram && m <= kRdramMask - 1) std::memcpy(&v, rdram + m, 2);
        return v;
    }
    // Needs no end check, since every masked offset holds one whole byte.
    uint8_t byte(uint32_t x) const { return rdram ? rdram[M(x)] : 0; }
    float single(uint32_t x) const { return bitsOf(word(x)); }
    void setWord(uint32_t x, uint32_t v) const {
        if (rdram && M(x) <= kLastWord) std::memcpy(rdram + M(x), &v, 4);
    }
    void setHalf(uint32_t x, uint16_t v) const {
        if (rdram && M(x) <= kRdramMask - 1) std::memcpy(rdram + M(x), &v, 2);
    }
    void setByte(uint32_t x, uint8_t v) const {
        if (rdram) rdram[M(x)] = v;
    }
    // Reinterprets the bits and converts nothing: 0x3F80'0000 becomes 1.0f.
    static float bitsOf(uint32_t v) {
        float f;
        std::memcpy(&f, &v, 4);
        return f;
    }
};

// Takes the low 32 bits of the wide guest register, which is all that an address or a word-sized
// argument needs.
uint32_t reg(const R5900Context& ctx, int n) {
    return ctx.gpr[n].u32[0];
}
// Indices into the MIPS general register file. The buffer trace also reaches the three registers
// after kT0 by adding 1 to 3.
constexpr int kA0 = 4, kA1 = 5, kA2 = 6, kA3 = 7, kT0 = 8, kS0 = 16, kS2 = 18, kS3 = 19, kS4 = 20, kV0 = 2, kV1 = 3,
              kGp = 28, kSp = 29, kRa = 31;

// Dispatch kinds 1 and 3 both count as calls here; the task-close row is stricter and accepts only
// kind 3.
bool isCall(uint32_t kind) {
    return kind == 1 || kind == 3;
}

// Tells whether a word lies in one of two code ranges, both ends included. The heap failure trace
// uses it to pick likely return addresses off the stack, so plain data that happens to fall in a
// range passes too.
bool isGuestCode(uint32_t word) {
    return (word >= 0x14'0000 && word <= 0x1C'737F) || (word >= 0x74'6800 && word <= 0x82'F7FF);
}

// ---- Rows ----

// Behaviour rows 1-20, then the traces 21-40, in evaluation order.
enum Row : uint8_t {
    // The numeric values matter: beforeDispatch merges its two lists by comparing them, and
    // configure must list its checks in the same ascending order. A row moved here has to move
    // there as well.
    kTaskClose = 1,
    kGameFlagRow,
    kDifficultyRow,
    kAspectTargets,
    kAspectCalls,
    kAspectValue,
    kAspectRange,
    kFaceMesh,
    kHeapFailure,
    kKeepLives,
    kVolume,
    kChapterStart,
    kBossStart,
    kRouteChoice,
    kPracticeRecords,
    kStopAfterBoss,
    kStopAtRanking,
    kBossScreen,
    kPlayStart,
    kShotCounter,
    kTraceDifficultyCabinet,
    kTraceDifficultyZombie,
    kTraceHeapArena,
    kTraceHeapInit,
    kTraceHeapAllocation,
    kTraceAttract,
    kTraceAudio,
    kTraceStageInit,
    kTraceBanner,
    kTraceRouteEnd,
    kTraceStageEvent,
    kTraceRouteWait,
    kTraceScreen,
    kTraceWaiting,
    kTraceShot,
    kTraceReload,
    kTraceTrigger,
    kTraceModel,
    kTraceTexture,
    kTraceBuffer,
};

// Return address that marks one particular guest call site. Rows without a fixed target compare
// the ra register with it to recognise stage event handlers.
constexpr uint32_t kStageEventRa = 0x79'72EC;

}  // namespace

// ---- Switches ----

uint32_t GamePatchSwitches::routeValue() const {
    // The practice entries win over the route test switch. A result of 0 means that no route is
    // forced, and configure then leaves the route row out.
    if (practiceChapter == 3 && practiceEntry == "route-a") return 0x1FD'0274;
    if (practiceChapter == 3 && practiceEntry == "route-b") return 0x1FD'1F54;
    return firstRouteTest ? 0x1FD'0274 : 0;
}

namespace {

// One character from first to last, else none.
std::optional<char> oneCharacter(const char* text, char first, char last) {
    // The length must be exactly one, so "12" is refused rather than read as 1, and null or empty
    // text gives no value.
    if (!text || std::strlen(text) != 1 || text[0] < first || text[0] > last) return std::nullopt;
    return text[0];
}

}  // namespace

// Gives 1 to 6, or 0 for no practice. The digit counts only when ZOR7_PLAY exists in the
// environment, whatever its text.
int practiceChapterFrom(const EnvironmentLookup& env) {
    if (!env("ZOR7_PLAY")) return 0;
    const auto digit = oneCharacter(env("ZOR7_PRACTICE_CHAPTER"), '1', '6');
    return digit ? *digit - '0' : 0;
}

// Order matters in this function: hidden gates several test switches, testRoute gates
// firstRouteTest, and the practice entry is read only once the chapter is known, so each must be
// filled in before its dependants.
GamePatchSwitches readGamePatchSwitches(const EnvironmentLookup& env, float displayAspect,
                                        const StartupOptions& startup) {
    const auto present = [&](const char* name) { return parsePresenceOption(env(name)); };
    GamePatchSwitches s;
    s.arcade = present("ZOR7_IOPRP_PROBE");
    s.hidden = present("ZOR7_HIDDEN_PROBE");
    if (const auto letter = oneCharacter(env("ZOR7_DIFFICULTY"), 'A', 'I'))
        s.difficulty = static_cast<uint8_t>((*letter - 'A') * 2);
    s.traceDifficulty = s.hidden && present("ZOR7_TRACE_DIFFICULTY");
    s.traceHeap = present("ZOR7_TRACE_HEAP");
    s.keepLives = s.hidden && present("ZOR7_TEST_KEEP_LIVES");
    s.traceSync = present("ZOR7_TRACE_SYNC");
    s.traceAudio = present("ZOR7_TRACE_AUDIO");
    s.traceStage = present("ZOR7_TRACE_STAGE");
    s.traceBufram = present("ZOR7_TRACE_BUFRAM");
    s.smokePlay = present("ZOR7_SMOKE_PLAY");
    s.play = present("ZOR7_PLAY");
    s.practiceChapter = practiceChapterFrom(env);
    // Without a valid chapter the entry text is not read, so an entry on its own cannot switch on
    // the boss or route rows.
    if (s.practiceChapter)
        if (const char* entry = env("ZOR7_PRACTICE_ENTRY")) s.practiceEntry = entry;
    if (s.hidden)
        if (const auto digit = oneCharacter(env("ZOR7_TEST_CHAPTER"), '1', '6')) s.testChapter = *digit - '0';
    s.testRoute = s.hidden && present("ZOR7_TEST_ROUTE");
    s.firstRouteTest = s.testRoute && present("ZOR7_TEST_CH3_FIRST_ROUTE");
    if (const char* records = env("ZOR7_PRACTICE_RECORDS")) s.recordsPath = records;
    s.stopAfterBoss = present("ZOR7_TEST_STOP_AFTER_BOSS");
    s.stopAtRanking = present("ZOR7_TEST_STOP_AT_RANKING");
    s.traceModel = present("ZOR7_TRACE_MODEL");
    // Ratio of the display's shape to 4:3. A 4:3 display gives 1, which keeps the aspect rows off,
    // and 16:9 gives about 1.333.
    s.aspectScale = displayAspect * 0.75f;
    s.musicVolumeOffset = startup.musicVolumeOffset;
    s.voiceVolumeOffset = startup.voiceVolumeOffset;
    return s;
}

// ---- Boss-setup file ----

BossSetupTable parseBossSetup(const std::vector<uint8_t>& bytes) {
    constexpr char kMagic[8] = {'Z', 'O', 'R', '7', 'B', 'O', 'S', 'S'};
    constexpr uint32_t kMaxWords = 1024;
    BossSetupTable table;
    // Checking the size first keeps memcmp inside the buffer and makes sure that the read offset
    // starts no further than the end.
    if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return table;
    size_t at = sizeof kMagic;
    // Reads one word in host byte order and moves on, or returns false without moving. The
    // subtraction cannot underflow, because the offset advances only after four bytes were found
    // to remain.
    const auto take = [&](uint32_t& value) {
        if (bytes.size() - at < 4) return false;
        std::memcpy(&value, bytes.data() + at, 4);
        at += 4;
        return true;
    };
    // Entries are stored back to back in chapter order: six header words, then as many data words
    // as the header states. A failure part way returns before the table is marked complete, so
    // entries already filled in are not used by bossEntry.
    for (BossSetupEntry& entry : table.entries) {
        uint32_t header[6];
        for (uint32_t& word : header)
            if (!take(word)) return table;
        const auto [phase, subPhase, scene, tailSource, tailCount, dataCount] = header;
        // Both phases must fit the single guest bytes that bossSetup writes. The word limits cap
        // each part at 4 KiB, so a damaged count cannot cause a huge resize, and at least one data
        // word is required.
        if (phase > 0xFF || subPhase > 0xFF || tailCount > kMaxWords || dataCount < 1 || dataCount > kMaxWords)
            return table;
        // The tail is copied from RDRAM: a range that leaves it makes the entry unusable.
        if (uint64_t{tailSource} + 4ull * tailCount > kRdramBytes) return table;
        entry.phase = static_cast<uint8_t>(phase);
        entry.subPhase = static_cast<uint8_t>(subPhase);
        entry.scene = scene;
        entry.tailSource = tailSource;
        // The range check above allows a tail that ends exactly at the end of RDRAM: source
        // 0x1FF'FFF0 with 4 words passes, with 5 it does not.
        entry.tailCount = tailCount;
        entry.data.resize(dataCount);
        for (uint32_t& word : entry.data)
            if (!take(word)) return table;
    }
    // Bytes left over after the last entry also make the table unusable, just as a short file
    // does.
    table.complete = at == bytes.size();
    return table;
}

// A file that cannot be opened leaves the buffer empty, which fails the header check, so the
// caller gets an incomplete table and no separate error.
void loadBossSetupFile(BossSetupTable& table) {
    std::ifstream file(kBossSetupFileName, std::ios::binary);
    std::vector<uint8_t> bytes;
    if (file) bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    table = parseBossSetup(bytes);
}

// ---- The table ----

struct GamePatches::Check {
    // A Row value, kept as the small integer that the row lists store.
    uint8_t row;
    std::vector<uint32_t> targets;  // empty: keyed on source pcs or a target range
    // Worked out once from the switches. A disabled row enters neither list and costs nothing at
    // dispatch.
    bool enabled;
};

// Configures with default switches at once, so the lookup table is usable before the caller
// supplies real ones. The stop callback may be empty; it is tested before use.
GamePatches::GamePatches(GuestHeap& heap, GunShotCounters& shots, std::function<void()> requestStop)
    : m_heap(heap), m_shots(shots), m_requestStop(std::move(requestStop)) {
    configure(GamePatchSwitches{});
}

// Rebuilds the row table and clears the progress flags, counters and line limits. Calling it in
// the middle of a run therefore forgets that a chapter or boss was already applied, and the
// one-time edits can happen again.
void GamePatches::configure(const GamePatchSwitches& switches) {
    const GamePatchSwitches& s = m_switches = switches;
    // An exact comparison is enough here, as multiplying by a scale of 1 would change nothing.
    const bool aspect = s.arcade && s.aspectScale != 1.0f;
    const bool records = s.arcade && !s.recordsPath.empty();
    // Says only that a boss start was asked for. Whether the setup file has a usable entry is
    // found out later, at the first matching stage event.
    const bool bossPossible = s.practiceEntry == "boss" && s.practiceChapter >= 1;
    const bool stopTests = s.traceStage && s.testRoute;
    // Must stay in ascending row order, because both row lists inherit it. Some targets are shared
    // on purpose: at 0x79'9C00 the practice record is written before kStopAfterBoss can end the
    // dispatch, and at 0x1A'DD60 kBossScreen may change the argument that kPlayStart then tests.
    const Check checks[] = {
        {kTaskClose, {0x0C00'0040}, s.arcade},
        {kGameFlagRow, {0x1A'E410}, s.arcade},
        {kDifficultyRow, {0x19'A230}, s.arcade && s.difficulty.has_value()},
        {kAspectTargets, {0x17'75C0, 0x17'8940, 0x19'7CB0}, aspect},
        {kAspectCalls, {0x17'B230, 0x19'3350}, aspect},
        {kAspectValue, {0x17'A640}, aspect},
        {kAspectRange, {0x17'B0F4}, aspect},
        {kFaceMesh, {0x19'B290}, s.arcade},
        {kHeapFailure, {0x1A'4690}, s.arcade},
        {kKeepLives, {0x1A'F520}, s.keepLives},
        {kVolume, {0x16'74B0}, s.arcade},
        {kChapterStart, {0x79'9D70}, s.chapterOverride() != 0},
        {kBossStart, {0x79'81B0}, bossPossible},
        {kRouteChoice, {0x79'81D0}, s.routeValue() != 0},
        {kPracticeRecords, {0x79'95F0, 0x79'9750, 0x79'9C00, 0x79'9F90}, records && s.chapterOverride() != 0},
        {kStopAfterBoss, {0x79'9C00}, stopTests && s.stopAfterBoss && bossPossible},
        {kStopAtRanking, {0x7C'BA70}, stopTests && s.stopAtRanking},
        {kBossScreen, {0x1A'DD60}, bossPossible},
        {kPlayStart, {0x1A'DD60}, s.smokePlay || s.practiceChapter != 0},
        {kShotCounter, {0x19'7CB0}, true},
        {kTraceDifficultyCabinet, {}, s.arcade && s.traceDifficulty},
        {kTraceDifficultyZombie, {}, s.arcade && s.traceDifficulty},
        {kTraceHeapArena, {0x19'0080}, s.traceHeap},
        {kTraceHeapInit, {0x18'E140}, s.traceHeap},
        {kTraceHeapAllocation, {0x18'E520}, s.traceHeap},
        {kTraceAttract, {0x77'4720}, s.traceSync},
        {kTraceAudio, {0x1B'7240, 0x1B'7320, 0x1B'7390, 0x1B'7410, 0x1B'7480}, s.traceAudio},
        {kTraceStageInit, {0x79'95F0}, s.traceStage || s.practiceChapter != 0},
        {kTraceBanner, {0x75'F150}, s.traceStage},
        {kTraceRouteEnd, {0x79'9C00, 0x7C'BA70}, s.traceStage},
        {kTraceStageEvent, {}, s.traceStage},
        {kTraceRouteWait, {}, s.traceStage && s.testRoute},
        {kTraceScreen, {0x1A'DD60}, s.traceStage},
        {kTraceWaiting, {0x79'7CD0}, s.traceStage},
        {kTraceShot, {0x19'7CB0}, s.smokePlay},
        {kTraceReload, {0x1B'06E0}, s.smokePlay},
        {kTraceTrigger, {0x1B'0450}, s.smokePlay},
        {kTraceModel, {0x17'6530}, s.smokePlay},
        {kTraceTexture, {0x17'5130}, s.traceBufram},
        {kTraceBuffer, {}, s.traceBufram},
    };

    // Rows grouped by target in row order; the rows without a target key go to their own list.
    std::vector<std::pair<uint32_t, uint8_t>> keyed;
    m_unkeyed.clear();
    for (const Check& check : checks) {
        if (!check.enabled) continue;
        if (check.targets.empty()) m_unkeyed.push_back(check.row);
        for (const uint32_t target : check.targets) keyed.emplace_back(target, check.row);
    }
    m_unkeyedRows = m_unkeyed.size();
    // The comparison looks at the target alone, so stability is what keeps rows in order within a
    // target. For 0x19'7CB0 with all its rows enabled, the group is 4, 20, 35: scale, count,
    // trace.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Target 0 marks an empty slot, so no row may be keyed on address 0.
    m_slots = {};
    m_rows.clear();
    for (size_t i = 0; i < keyed.size();) {
        const uint32_t target = keyed[i].first;
        // A slot names a run in m_rows by first index and length; the loop below fills the run and
        // counts it.
        KeyedSlot slot{target, static_cast<uint16_t>(m_rows.size()), 0};
        for (; i < keyed.size() && keyed[i].first == target; ++i) {
            m_rows.push_back(keyed[i].second);
            ++slot.count;
        }
        // On a collision the search steps to the next slot and wraps at the end of the table.
        // Lookups must probe in the same way, and the table needs more slots than there are
        // distinct targets, or this loop would not end.
        uint32_t at = slotOf(target);
        while (m_slots[at].target != 0) at = (at + 1) & ((1u << kSlotBits) - 1);
        m_slots[at] = slot;
    }

    // Index 0 is music and index 1 is voice; the volume row relies on this order.
    m_mix = {};
    m_mix[0].handleAddress = kMusicMixHandleAddress;
    m_mix[0].offset = s.musicVolumeOffset;
    m_mix[1].handleAddress = kVoiceMixHandleAddress;
    m_mix[1].offset = s.voiceVolumeOffset;
    m_bossTableLoaded = false;
    // An empty optional means not looked up yet, while a stored null means that there is no usable
    // entry. The pointer refers into m_bossTable, so it must be dropped before that table is
    // loaded again.
    m_bossEntry.reset();
    m_faceShown = m_chapterApplied = m_bossApplied = m_attractShown = m_stageStarted = m_recordDone = false;
    m_continued = false;
    m_activeFrames = 0;
    // All ones stands for no tick counted so far, which lets tick 0 count as a frame.
    m_lastCountedTick = ~uint64_t{0};
    // Zero means that play has not started.
    m_playStartTick = 0;
    m_strippedOnce = m_stripTraced = false;
    m_zombieLines = m_audioLines = m_modelLines = m_textureLines = m_bufferLines = m_screenLines = m_eventLines = 0;
    m_shotLines = {};
    m_eventPrinted = m_waitPrinted = m_waitingPrinted = false;
    m_lastTriggerByte = 0;
}

// Runs the rows for this dispatch in row order. A finishing verdict ends the walk at once and
// skips the later rows, while a request to trace after the call is remembered and returned only if
// no row finishes.
PatchVerdict GamePatches::beforeDispatch(const PatchSite& site) {
    const KeyedSlot* slot = findKeyed(site.target);
    // With no slot for the target both pointers are null, so the keyed list counts as empty and
    // just the unkeyed rows run.
    const uint8_t* keyed = slot ? m_rows.data() + slot->first : nullptr;
    const uint8_t* keyedEnd = slot ? keyed + slot->count : nullptr;
    const uint8_t* unkeyed = m_unkeyed.data();
    const uint8_t* unkeyedEnd = unkeyed + m_unkeyed.size();
    PatchVerdict verdict = PatchVerdict::Continue;
    // Both lists are in row order: merge them.
    while (keyed != keyedEnd || unkeyed != unkeyedEnd) {
        uint8_t row;
        // Takes the smaller row number of the two fronts. They cannot be equal, as configure puts
        // a row in one list or the other.
        if (unkeyed == unkeyedEnd || (keyed != keyedEnd && *keyed < *unkeyed))
            row = *keyed++;
        else
            row = *unkeyed++;
        const PatchVerdict v = run(row, site);
        if (v == PatchVerdict::FinishTrue || v == PatchVerdict::FinishFalse) return v;
        if (v == PatchVerdict::TraceAfterCall) verdict = v;
    }
    return verdict;
}

// Carries out one row. Registers are read afresh on each call, so a row sees what earlier rows
// changed. Most rows also test the source pc or the dispatch kind, because the same target is
// reached from places that must be left alone.
PatchVerdict GamePatches::run(uint8_t row, const PatchSite& site) {
    R5900Context& ctx = *site.ctx;
    const Guest g{site.rdram};
    const uint32_t target = site.target, source = site.source;
    const bool call = isCall(site.kind);
    const uint32_t a0 = reg(ctx, kA0), a1 = reg(ctx, kA1), sp = reg(ctx, kSp), gp = reg(ctx, kGp);
    // The subtraction wraps. With gp at 0x100, offset 0x7334 lands at 0x1FF'8DCC near the end of
    // RDRAM, which is why rows that write through it first check that gp is large enough.
    const auto G = [&](uint32_t d) { return M(gp - d); };
    // The guest counts chapters from 0, so a stored 2 is chapter 3.
    const auto chapterNumber = [&] { return g.byte(G(kChapterVar)) + 1u; };
    const float scale = m_switches.aspectScale;
    // Makes the guest continue at the return address, as if the target had returned at once. No
    // result register is set.
    const auto finishTrue = [&] {
        ctx.pc = site.returnAddress;
        return PatchVerdict::FinishTrue;
    };

    switch (row) {
        case kTaskClose: {
            const uint32_t p = M(a0);
            // The bound leaves room for the four words from p. Three of them must hold exact
            // values, so other task-close calls go through untouched.
            if (site.kind == 3 && source == 0x18'EC4C && p <= 0x1FF'FFF0 && g.word(p) == 0x19'01D0 &&
                g.word(p + 8) == 0x100 && g.word(p + 12) == 0x2500'0040) {
                printErrorLine("[ZOR7] Recovered invalid task close callback at frame={}", site.tick);
                return finishTrue();
            }
            break;
        }
        case kGameFlagRow:
            if (call && source == 0x7B'6590) g.setHalf(kGameFlag, 1);
            break;
        case kDifficultyRow:
            // The optional is read without a test, since configure enables this row only when a
            // difficulty was given.
            if (call) g.setByte(kDifficultyByte, *m_switches.difficulty);
            break;
        case kAspectTargets:
            // Register f12 carries the first float argument. It has to be scaled before the target
            // runs, and the shot trace for the same dispatch prints the scaled value.
            if (call) ctx.fpr[12] *= scale;
            break;
        case kAspectCalls:
            // This row covers two targets, so each source pc is paired with the target it belongs
            // to. Calls from other places keep their argument.
            if (call && ((source == 0x1B'03E4 && target == 0x17'B230) || (source == 0x1B'0890 && target == 0x19'3350) ||
                         (source == 0x1B'0B00 && target == 0x17'B230)))
                ctx.fpr[12] *= scale;
            break;
        case kAspectValue:
            // Here the number lies in guest memory at a0 and not in a register, so it is scaled in
            // place and written back as raw bits.
            if (call && source == 0x1B'0950 && M(a0) <= kLastWord) {
                const float value = g.single(a0) * scale;
                uint32_t bits;
                std::memcpy(&bits, &value, 4);
                g.setWord(a0, bits);
            }
            break;
        case kAspectRange:
            // Selects callers by a range of source pcs plus one single address, as the helper is
            // shared with code that must not be scaled.
            if (call && ((source >= 0x1A'DDD0 && source <= 0x1A'E40F) || source == 0x1A'E470)) ctx.fpr[12] *= scale;
            break;
        case kFaceMesh:
            // Two marker words must match before the call is skipped. The skip happens every time,
            // but the message is printed once.
            if (call && (source == 0x82'1888 || source == 0x82'18D4) && g.word(kBossMarker) == kBossMarkerWord &&
                g.word(kBossMarker + 4) == 3) {
                if (!m_faceShown)
                    printErrorLine("[ZOR7 FACE] retaining the mesh during the chapter 2 boss transformation");
                m_faceShown = true;
                return finishTrue();
            }
            break;
        case kHeapFailure:
            // Reports the failure and lets the guest's own handling go on.
            if (call && source == 0x18'E58C) traceHeapFailure(site);
            break;
        case kKeepLives:
            if (call && g.half(kGameMode) == kModeInPlay) {
                // Follows the pointer at a0 + 0x2020. The upper bound keeps r + 0x10 within the
                // last word of RDRAM. The comparison is unsigned: 0 and 1 are raised to 3, while
                // 0xFFFF'FFFF is left as it is.
                const uint32_t r = M(g.word(a0 + 0x2020));
                if (r >= 0x14'0000 && r <= 0x1FF'FFEC && g.word(r + 0x10) <= 1) g.setWord(r + 0x10, 3);
            }
            break;
        case kVolume:
            // A zero handle is refused first, because a handle slot that still holds 0 would
            // otherwise match it.
            if (call && a0 != 0) {
                if (a0 == g.word(m_mix[0].handleAddress))
                    volumeMix(m_mix[0], "music", site);
                else if (a0 == g.word(m_mix[1].handleAddress))
                    volumeMix(m_mix[1], "voice", site);
            }
            break;
        case kChapterStart:
            // Writes the chapter once, before the stage code reads on; chapter 3 is stored as 2.
            // Doing it just once lets the game move on to later chapters, and the flag also arms
            // the practice record row.
            if (source == 0x79'950C && !m_chapterApplied && M(gp) >= kChapterVar) {
                g.setByte(G(kChapterVar), static_cast<uint8_t>(m_switches.chapterOverride() - 1));
                m_chapterApplied = true;
            }
            break;
        case kBossStart:
            // bossEntry comes last in the test because its first call may read the setup file. It
            // must return an entry here, since bossSetup uses the result without checking it.
            if (reg(ctx, kRa) == kStageEventRa && !m_bossApplied && bossEntry()) bossSetup(site);
            break;
        case kRouteChoice:
            // Acts only in chapter 3, stored as 2, and only while the word at a0 + 12 has this one
            // value.
            if (g.word(a0 + 12) == 0x1FD'5940 && M(gp) >= kChapterVar && g.byte(G(kChapterVar)) == 2) routeChoice(site);
            break;
        case kPracticeRecords:
            // Needs the chapter row to have run. Checking gp against the player-active offset
            // covers the other variables that practiceRecord reads, as their offsets are smaller.
            if (m_chapterApplied && !m_recordDone && M(gp) >= kPlayerActiveVar &&
                chapterNumber() == static_cast<uint32_t>(m_switches.practiceChapter))
                practiceRecord(site);
            break;
        case kStopAfterBoss:
        case kStopAtRanking: {
            // The two rows share the stop but not the condition: one waits for the practised boss
            // chapter, the other for chapter 6.
            const bool stop =
                row == kStopAfterBoss
                    ? m_bossApplied && chapterNumber() == static_cast<uint32_t>(m_switches.practiceChapter)
                    : chapterNumber() == 6;
            if (stop) {
                if (m_requestStop) m_requestStop();
                // Unlike finishTrue, this leaves the guest pc alone.
                return PatchVerdict::FinishFalse;
            }
            break;
        }
        case kBossScreen:
            // Turns screen argument 2 into 1 while the player is not yet active. All 64 low bits
            // are written, so nothing of the old value remains above the word.
            if (source == 0x79'7618 && m_bossApplied && a1 == 2 && g.word(G(kPlayerActiveVar)) == 0)
                ctx.gpr[kA1].u64[0] = 1;
            break;
        case kPlayStart:
            // Sees the value 1 even when kBossScreen has just put it there. The start is noted
            // once, 17 ticks ahead: tick 100 gives 117.
            if (source == 0x79'7618 && reg(ctx, kA1) == 1 && m_playStartTick == 0) m_playStartTick = site.tick + 17;
            break;
        case kShotCounter:
            // The range test protects the two counters, as a0 is whatever the guest passed.
            // Relaxed order makes the increment atomic but orders no other memory, so a reader may
            // rely on the count alone.
            if (source == 0x1B'0588 && a0 < 2) m_shots[a0].fetch_add(1, std::memory_order_relaxed);
            break;

        case kTraceDifficultyCabinet:
            if (call && source == 0x19'A258)
                printErrorLine("[ZOR7 DIFFICULTY] cabinet={} cached={}", g.byte(kDifficultyByte),
                               g.half(G(kCachedDifficultyVar)));
            break;
        case kTraceDifficultyZombie:
            if (call && source == 0x78'3878 && g.half(kGameMode) == kModeInPlay && m_zombieLines < 8) {
                ++m_zombieLines;
                // The record pointer is taken from the caller's stack frame. The health printed is
                // the upper half of its word, so 0x0064'0000 shows as 100.
                const uint32_t z = g.word(sp + 0x4C);
                printErrorLine("[ZOR7 DIFFICULTY] zombie kind={} cached={} health={}", g.half(z + 0x5C),
                               g.half(G(kCachedDifficultyVar)), g.word(z + 0x14) >> 16);
            }
            break;
        case kTraceHeapArena:
            if (call) printErrorLine("[ZOR7 heap] game arena=0x{:x}..0x{:x}", a0, a1);
            break;
        case kTraceHeapInit:
            if (call) {
                // Until the host heap is configured, its base is printed for both ends, which
                // shows an empty range.
                const bool configured = m_heap.configured();
                printErrorLine("[ZOR7 heap] init caller={:x} end={:x} host-base={:x} host-end={:x} sp={:x} frame={}",
                               source, g.word(G(kHeapEndVar)),
                               configured ? m_heap.arenaStart() : m_heap.configuredBase(),
                               configured ? m_heap.arenaCursor() : m_heap.configuredBase(), sp, site.tick);
            }
            break;
        case kTraceHeapAllocation:
            // Small requests are left out; the limit of 0x2'0000 is 128 KiB.
            if (call && a0 >= 0x2'0000)
                printErrorLine("[ZOR7 heap] allocation caller={:x} bytes={:x} frame={}", source, a0, site.tick);
            break;
        case kTraceAttract:
            if (!m_attractShown) printErrorLine("[ZOR7] native attract title actor entered");
            m_attractShown = true;
            break;
        case kTraceAudio:
            if (call && m_audioLines < 60) {
                ++m_audioLines;
                const char* kind = target == 0x1B'7240 || target == 0x1B'7320   ? "music"
                                   : target == 0x1B'7390 || target == 0x1B'7410 ? "voice"
                                                                                : "sound-sequence";
                printErrorLine("[ZOR7 AUDIO] {} id={} caller={:08x} frame={}", kind, a1, source, site.tick);
            }
            break;
        case kTraceStageInit:
            if (M(gp) >= kChapterVar)
                printErrorLine("[ZOR7 CHAPTER] stage init={} caller={:08x} frame={}", chapterNumber(), source,
                               site.tick);
            break;
        case kTraceBanner:
            printErrorLine("[ZOR7 CHAPTER] banner argument={} frame={}", a1, site.tick);
            break;
        case kTraceRouteEnd:
            printErrorLine("[ZOR7 ROUTE] {} chapter={} frame={}", target == 0x79'9C00 ? "clear" : "ranking",
                           chapterNumber(), site.tick);
            break;
        case kTraceStageEvent:
            if (reg(ctx, kRa) == kStageEventRa && target >= 0x79'7370 && target <= 0x79'8FFF &&
                (m_switches.testRoute || m_eventLines < 240)) {
                // Counts matching dispatches and not printed lines, so repeated events use up the
                // limit of 240 too. The route test lifts that limit.
                ++m_eventLines;
                const uint32_t command = g.word(M(a0) + 12);
                // Prints only when the handler or its command differs from the last one printed,
                // since the same event is dispatched again and again.
                if (!m_eventPrinted || target != m_lastEventTarget || command != m_lastEventCommand) {
                    printErrorLine("[ZOR7 STAGE] event handler={:08x} command={:08x} frame={}", target, command,
                                   site.tick);
                    m_eventPrinted = true;
                    m_lastEventTarget = target;
                    m_lastEventCommand = command;
                }
            }
            break;
        case kTraceRouteWait:
            if (reg(ctx, kRa) == kStageEventRa && target >= 0x79'7AE0 && target <= 0x79'7E80) {
                const uint32_t command = g.word(M(a0) + 12);
                // Prints on a new command, or again after 600 ticks on the same one: last printed
                // at 1000, it repeats at 1600. The stored command and tick mean nothing until
                // m_waitPrinted is set, so that test comes first.
                if (!m_waitPrinted || command != m_lastWaitCommand || site.tick - m_lastWaitTick >= 600) {
                    printErrorLine("[ZOR7 ROUTE] wait={:08x} command={:08x} enemies={} camera={:08x} frame={}", target,
                                   command, static_cast<int16_t>(g.half(G(kEnemiesVar))),
                                   g.word(g.word(G(kCameraRecordVar)) + 0xD4), site.tick);
                    m_waitPrinted = true;
                    m_lastWaitCommand = command;
                    m_lastWaitTick = site.tick;
                }
            }
            break;
        case kTraceScreen:
            if (m_screenLines < 80) {
                ++m_screenLines;
                printErrorLine("[ZOR7 STAGE] screen {} -> {} caller={:08x} frame={}", g.byte(M(a0) + 4), a1, source,
                               site.tick);
            }
            break;
        case kTraceWaiting: {
            // The raw values are compared with the last set, and one line is printed per change.
            // The enemy count becomes signed only for printing, where 0xFFFF shows as -1.
            const std::array<uint32_t, 3> now = {g.half(G(kEnemiesVar)), g.byte(G(kCameraVar)), g.byte(M(a0) + 5)};
            if (!m_waitingPrinted || now != m_lastWaiting) {
                printErrorLine("[ZOR7 STAGE] waiting enemies={} camera={} event={} frame={}",
                               static_cast<int16_t>(now[0]), now[1], now[2], site.tick);
                m_waitingPrinted = true;
                m_lastWaiting = now;
            }
            break;
        }
        case kTraceShot:
            if (source == 0x1B'0588 && a0 < 2 && m_shotLines[a0] < 32) {
                ++m_shotLines[a0];
                printErrorLine("[ZOR7 INPUT] native shot player={} x={:.4f} y={:.4f} frame={}", a0, ctx.fpr[12],
                               ctx.fpr[13], site.tick);
            }
            break;
        case kTraceReload:
            if (call) printErrorLine("[ZOR7 INPUT] native reload frame={} player={}", site.tick, g.word(a0 + 0x201C));
            break;
        case kTraceTrigger: {
            const uint8_t trigger = g.byte(kTriggerByte);
            // Prints on the step from zero to nonzero, so holding the trigger gives one line. The
            // byte must be stored on each pass, zero included, or the next press would go
            // unnoticed.
            if (trigger != 0 && m_lastTriggerByte == 0)
                printErrorLine("[ZOR7 INPUT] player task saw trigger screen={} enabled={}", g.byte(kTriggerScreenByte),
                               g.word(G(kPlayerActiveVar)));
            m_lastTriggerByte = trigger;
            break;
        }
        case kTraceModel: {
            const uint32_t m = M(a0);
            // The bound lets the word at m + 0x2C be read: 0x1FF'FFD0 + 0x30 is the end of RDRAM.
            if (m > 0x1FF'FFD0 || g.word(m) != 0x1000 || m_modelLines >= 40) break;
            const uint32_t n = g.word(m + 0x2C);
            // Skips six 16-byte units and then n more, so n = 2 gives m + 0x80. The sum is 64 bits
            // wide, so that a senseless count cannot wrap back into range.
            const uint64_t e = uint64_t{m} + 16ull * (uint64_t{n} + 6);
            const uint32_t first = e <= 0x1FF'FFF8 ? g.word(static_cast<uint32_t>(e)) : 0;
            const uint32_t second = e <= 0x1FF'FFF8 ? g.word(static_cast<uint32_t>(e + 4)) : 0;
            // The first 12 lines take any model; after that only those whose second word is 0 are
            // printed, up to 40. An entry beyond RDRAM reads as 0 and so counts among them.
            if (m_modelLines >= 12 && second != 0) break;
            ++m_modelLines;
            printErrorLine("[ZOR7 MODEL] caller=0x{:08x} model=0x{:08x} entry=0x{:x} words={:08x},{:08x} count={}",
                           source, m, e, first, second, n);
            break;
        }
        case kTraceTexture:
            if (m_textureLines < 64) {
                ++m_textureLines;
                printErrorLine(
                    "[ZOR7 TEXTURE] from={:08x} psm={:08x} w={} h={} s0={:08x} s2={:08x} s3={:08x} s4={:08x}", source,
                    a0, a1, reg(ctx, kA2), reg(ctx, kS0), reg(ctx, kS2), reg(ctx, kS3), reg(ctx, kS4));
            }
            break;
        case kTraceBuffer:
            if ((source == 0x19'EE54 || source == 0x15'2220 || source == 0x15'20A0 || source == 0x15'1D90 ||
                 target == 0x19'1A90) &&
                m_bufferLines < 80) {
                ++m_bufferLines;
                printErrorLine(
                    "[ZOR7 BUFRAM] {:08x} -> {:08x} args={:08x},{:08x},{:08x},{:08x} t={:08x},{:08x},{:08x},{:08x}",
                    source, target, a0, a1, reg(ctx, kA2), reg(ctx, kA3), reg(ctx, kT0), reg(ctx, kT0 + 1),
                    reg(ctx, kT0 + 2), reg(ctx, kT0 + 3));
                // Asks the caller to report the result through afterCall. This happens inside the
                // line limit, so the result lines are bounded as well.
                if (call) return PatchVerdict::TraceAfterCall;
            }
            break;
        default:
            break;
    }
    return PatchVerdict::Continue;
}

// Second half of the buffer trace, meant for calls that got the TraceAfterCall verdict. It must
// run once the target has returned, because it prints v0 and the pc reached.
void GamePatches::afterCall(const PatchSite& site) {
    printErrorLine("[ZOR7 BUFRAM] {:08x} <- {:08x} pc={:08x} v0={:08x}", site.source, site.target, site.ctx->pc,
                   reg(*site.ctx, kV0));
}

// Adds the configured offset to a volume request for one stream. With offset -300, a request of
// -200 becomes -500 and one of -900 stops at -999. The record is filled in before the early
// return, so it also shows requests that were not changed.
void GamePatches::volumeMix(MixRecord& record, const char* name, const PatchSite& site) {
    R5900Context& ctx = *site.ctx;
    const int32_t requested = std::clamp(ctx.gpr[kA1].s32[0], -999, 0);
    record.lastHandle = reg(ctx, kA0);
    record.lastRequested = requested;
    record.offsetInForce = record.offset;
    const int32_t mixed = std::max(requested + record.offset, -999);
    // With no offset the guest's argument stays exactly as passed, without the clamping done for
    // the record.
    if (record.offset == 0) return;
    // Writes 64 bits, so the negative value is sign-extended as MIPS code expects of a word.
    ctx.gpr[kA1].s64[0] = mixed;
    if (m_switches.traceAudio) printErrorLine("[ZOR7 MIX] stream={} volume={} -> {}", name, requested, mixed);
}

// Finds the entry for the practised chapter once and remembers the answer, including the answer
// that there is none.
const BossSetupEntry* GamePatches::bossEntry() {
    if (!m_bossEntry) {
        const int c = m_switches.practiceChapter;
        const BossSetupEntry* entry = nullptr;
        if (m_switches.practiceEntry == "boss" && c >= 1 && c <= 6) {
            if (!m_bossTableLoaded) loadBossSetupFile(m_bossTable);
            // Set even when loading failed, so a missing file is not tried again until the next
            // configure.
            m_bossTableLoaded = true;
            if (m_bossTable.complete) entry = &m_bossTable.entries[c - 1];
        }
        m_bossEntry = entry;
    }
    return *m_bossEntry;
}

// Swaps the chapter's opening scene for a block built from the entry. Until everything has been
// checked and the block is written, no guest variable changes and m_bossApplied stays false, so a
// later stage event can try again.
void GamePatches::bossSetup(const PatchSite& site) {
    const Guest g{site.rdram};
    R5900Context& ctx = *site.ctx;
    const BossSetupEntry& entry = *bossEntry();
    const uint32_t c = static_cast<uint32_t>(m_switches.practiceChapter);
    const uint32_t gp = reg(ctx, kGp), a0 = reg(ctx, kA0);
    const auto G = [&](uint32_t d) { return M(gp - d); };
    // gp must reach the chapter variable, a0 + 12 must be a whole word inside RDRAM, and the guest
    // must be in the practised chapter.
    if (M(gp) < kChapterVar || M(a0) > 0x1FF'FFF0 || g.byte(G(kChapterVar)) + 1u != c) return;
    // Walks two levels of guest pointers. For chapter 3, phase 2, sub-phase 1 it reads the word at
    // kChapterTable + 8, then the one 8 bytes into that table, then the one 4 bytes into the next.
    // The opening is phase 0, sub-phase 0.
    const uint32_t base = g.word(kChapterTable + 4 * (c - 1));
    const uint32_t opening = g.word(g.word(base));
    const uint32_t table = g.word(base + 4u * entry.phase);
    const uint32_t scene = g.word(table + 4u * entry.subPhase);
    const uint32_t current = g.word(M(a0) + 12);
    // The actor must still be at the opening scene, and the guest's table must hold the scene that
    // the file was made for.
    if (current != opening || scene != entry.scene) return;

    const uint32_t n1 = 4 * static_cast<uint32_t>(entry.data.size());
    const uint32_t n2 = 4 * entry.tailCount;
    const uint32_t p = m_heap.allocate(n1 + n2, 16);
    // The sum is 64 bits wide and checks the whole block, as p is used directly as an offset into
    // RDRAM. Giving up here leaves the normal opening in place.
    if (p == 0 || !site.rdram || uint64_t{p} + n1 + n2 > kRdramBytes) return;
    std::memcpy(site.rdram + p, entry.data.data(), n1);
    // The tail range lies in RDRAM: the file's reader rejects entries whose range leaves it.
    if (n2 > 0) std::memmove(site.rdram + p + n1, site.rdram + entry.tailSource, n2);

    // From here on the screen, stop and practice rows treat the boss start as done.
    m_bossApplied = true;
    g.setByte(G(kBossPhaseVar), entry.phase);
    // Without a tail the stored sub-phase is one lower: 1 becomes 0, and 0 wraps to 255 in the
    // byte. With a tail it is stored unchanged.
    g.setByte(G(kBossSubPhaseVar), static_cast<uint8_t>(n2 == 0 ? entry.subPhase - 1 : entry.subPhase));
    // This is the switch itself: the actor's scene pointer now leads to the new block.
    g.setWord(M(a0) + 12, p);
    printErrorLine("[ZOR7 BOSS] chapter={} phase={} scene={:08x} frame={}", c, entry.phase,
                   n2 > 0 ? entry.tailSource : entry.scene, site.tick);
}

// Looks through the three choices of the current phase for the wanted route and stores the index
// of the first match. If none matches, the guest's own choice stays.
void GamePatches::routeChoice(const PatchSite& site) {
    const Guest g{site.rdram};
    const uint32_t gp = reg(*site.ctx, kGp);
    const auto G = [&](uint32_t d) { return M(gp - d); };
    const uint32_t phase = g.byte(G(kBossPhaseVar));
    // Phase records are 8 bytes long: a half word that must be 1, then three half words of which
    // the low byte is used. Phase 2 starts 16 bytes in.
    const uint32_t f = g.word(kRouteTablePointer) + 8 * phase;
    const uint32_t names = g.word(kRouteNames);
    if (g.half(f) != 1) return;
    const uint32_t wanted = m_switches.routeValue();
    for (uint32_t i = 0; i < 3; ++i) {
        const uint32_t k = g.byte(f + 2 + 2 * i);
        const uint32_t l = g.word(names + 4 * k);
        // The choice byte picks a pointer from the name list, and the route is recognised by the
        // second word of what it points to.
        if (g.word(l + 4) == wanted) {
            g.setByte(G(kRouteVar), static_cast<uint8_t>(i));
            printErrorLine("[ZOR7 ROUTE] Selected chapter 3 route {}", i);
            return;
        }
    }
}

// Follows one practice run by the target reached: 0x79'95F0 starts it, 0x79'9750 is sampled while
// it lasts, 0x79'9C00 writes the result and 0x79'9F90 ends it without one. After m_recordDone is
// set, the calling row no longer comes here.
void GamePatches::practiceRecord(const PatchSite& site) {
    const Guest g{site.rdram};
    const uint32_t gp = reg(*site.ctx, kGp);
    const auto G = [&](uint32_t d) { return M(gp - d); };
    switch (site.target) {
        case 0x79'95F0:
            m_stageStarted = true;
            return;
        case 0x79'9F90:
            m_recordDone = true;
            return;
        case 0x79'9750:
            if (!m_stageStarted) return;
            // Seeing the value 2 once is enough; the flag stays set until the next configure.
            if (g.word(G(kContinueVar)) == 2) m_continued = true;
            // A tick counts once however often this target is dispatched in it, and only with the
            // boss in place and the player active.
            if (m_bossApplied && g.word(G(kPlayerActiveVar)) != 0 && site.tick != m_lastCountedTick) {
                ++m_activeFrames;
                m_lastCountedTick = site.tick;
            }
            return;
        case 0x79'9C00:
            break;
        default:
            return;
    }
    if (!m_stageStarted) return;
    // Set before the checks below, so a clear without a usable boss time still closes the run.
    m_recordDone = true;
    const bool boss = m_switches.practiceEntry == "boss";
    const int chapter = m_switches.practiceChapter;
    uint64_t value;
    if (boss) {
        if (!m_bossApplied || m_activeFrames == 0) return;
        value = m_activeFrames;
    } else {
        value = std::max(g.word(kScoreA), g.word(kScoreB));
    }
    // Reverses the difficulty coding: byte 4 gives level 2 and the letter C. Levels above 8 have
    // no letter of their own and are written as E.
    const uint32_t level = g.byte(kDifficultyByte) / 2u;
    const char letter = level > 8 ? 'E' : static_cast<char>('A' + level);
    // Not a count: 2 means that a continue was seen at some point, 1 that none was.
    const unsigned continues = m_continued ? 2 : 1;
    char record[64];
    // Chapter 3 with score 12500 at level C gives a tab-separated line of chapter, 3, 12500, C, 1.
    // The leading newline keeps the record on its own line even if the file ends in the middle of
    // one. No terminator is written, so the length must come from the result.
    const auto written = fmt::format_to_n(record, sizeof record, "\n{}\t{}\t{}\t{}\t{}\n", boss ? "boss" : "chapter",
                                          chapter, value, letter, continues);
    bool saved = false;
    // The reported size is the full length before any cut, so this rejects a record that did not
    // fit the buffer.
    if (written.size >= 1 && written.size <= 63) {
        // O_APPEND places the data at the current end of the file, so earlier records are kept.
        const int fd = ::open(m_switches.recordsPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            // A short write counts as not saved. It is only reported, not repeated.
            saved = ::write(fd, record, written.size) == static_cast<ssize_t>(written.size);
            ::close(fd);
        }
    }
    printErrorLine("[ZOR7 PRACTICE] chapter={} {}={} saved={}", chapter, boss ? "active_frames" : "score", value,
                   saved ? 1 : 0);
}

// Sums up the guest's free list for one error line and changes nothing in the guest.
void GamePatches::traceHeapFailure(const PatchSite& site) {
    const Guest g{site.rdram};
    const uint32_t gp = reg(*site.ctx, kGp), sp = reg(*site.ctx, kSp);
    const auto G = [&](uint32_t d) { return M(gp - d); };
    const uint32_t end = g.word(G(kHeapEndVar));
    const uint32_t request = g.word(G(kHeapRequestVar));
    // The low byte of this word is the same byte that other rows read as the chapter.
    const uint32_t stage = g.word(G(kChapterVar)) & 0xFF;
    uint32_t next = g.word(kHeapFreeHead);
    uint64_t available = 0, largest = 0;
    uint32_t blocks = 0;
    // Index 0 ends the list. The block limit stops a walk through links that run in a circle.
    while (next != 0 && blocks < 0x1'0000) {
        // Links are word indices, not addresses: index 0x100 means 0x44'1820 + 0x400. The 64-bit
        // sum keeps a damaged index from wrapping.
        const uint64_t c = kHeapBlocks + 4ull * next;
        if (c > 0x1FF'FFF4) break;
        const auto d = static_cast<int32_t>(g.word(static_cast<uint32_t>(c)));
        // A free block stores its size as a negative number of words, so -64 means 256 bytes. A
        // value of zero or more, or a size that runs past RDRAM, ends the walk.
        if (d >= 0 || -4ll * d > static_cast<int64_t>(kRdramBytes - c)) break;
        const uint64_t size = static_cast<uint64_t>(-4ll * d);
        available += size;
        largest = std::max(largest, size);
        const uint32_t e = g.word(static_cast<uint32_t>(c + 8));
        // A block that links to itself ends the walk. Its size is already added, but it is not in
        // the block count.
        if (e == next) break;
        ++blocks;
        next = e;
    }
    // A next value of 0 shows that the whole list was walked; anything else is the index where the
    // walk stopped.
    printErrorLine(
        "[ZOR7 heap] allocation failed frame={} stage={} request=0x{:x} available=0x{:x} largest=0x{:x} blocks={} "
        "end=0x{:x} next=0x{:x} caller=0x{:x} sp=0x{:x}",
        site.tick, stage + 1, request, static_cast<uint32_t>(available), static_cast<uint32_t>(largest), blocks, end,
        next, g.word(M(sp)), sp);
    if (!m_switches.traceHeap) return;
    // Covers 128 stack words, offsets 0 to 508, and prints those that fall in a code range as a
    // rough call history.
    for (uint32_t offset = 0; offset <= 508; offset += 4) {
        const uint32_t word = g.word(sp + offset);
        if (isGuestCode(word)) printErrorLine("[ZOR7 heap] stack+0x{:x}={:08x}", offset, word);
    }
}

// Handles a guest that sits in the strip loop. The skip comes before the trace, and as it moves
// the pc, a loop that was skipped is not traced.
void GamePatches::onCycles(uint8_t* rdram, R5900Context* current, bool yielding) {
    if (!current) return;
    const Guest g{rdram};
    constexpr uint32_t kStripLoop = 0x17'65D0;
    if (m_switches.play && yielding) {
        const uint32_t sp = reg(*current, kSp);
        // All signs must agree before the pc is moved: the loop address, the expected caller at sp
        // + 112, and the instruction 0x1000'FFFF, a MIPS branch to itself. The stack bound keeps
        // sp + 112 within the last word of RDRAM.
        if (current->pc == kStripLoop && M(sp) <= 0x1FF'FF8C && g.word(sp + 112) == 0x17'48DC &&
            g.word(kStripLoop) == 0x1000'FFFF) {
            if (!m_strippedOnce)
                printErrorLine("[ZOR7 MODEL] skipped invalid alpha strip at {:08x} (length {:08x})", reg(*current, kA0),
                               reg(*current, kV1));
            m_strippedOnce = true;
            // Continues the guest beyond the endless branch. This is done each time the loop is
            // met, though the message appears once.
            current->pc = 0x17'6648;
        }
    }
    if (m_switches.traceModel && !m_stripTraced && current->pc == kStripLoop) {
        m_stripTraced = true;
        const uint32_t a0 = M(reg(*current, kA0));
        std::array<uint32_t, 8> words{};
        // Eight words need 32 bytes, so 0x1FF'FFE0 is the last start that fits; beyond it the line
        // shows zeros.
        if (a0 <= 0x1FF'FFE0)
            for (uint32_t i = 0; i < 8; ++i) words[i] = g.word(a0 + 4 * i);
        printErrorLine(
            "[ZOR7 MODEL] guest stopped at empty strip: caller={:08x} addr={:08x} end={:08x} register={:08x} "
            "words={:08x},{:08x},{:08x},{:08x},{:08x},{:08x},{:08x},{:08x}",
            g.word(reg(*current, kSp) + 112), a0, M(reg(*current, kS3)), reg(*current, kV1), words[0], words[1],
            words[2], words[3], words[4], words[5], words[6], words[7]);
    }
}
