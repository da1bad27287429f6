/*
 * Runs the rasterizer list, its job queues and its work semaphore with real threads, and checks
 * what reaches memory, which thread drew, and when a thread sleeps. Draws builds the records; a
 * rasterizer queues each one on the rings of the bands it touches, a worker or an idle helper
 * draws it, and WaitIdle has to return before pixels or counts are read. The queue and semaphore
 * tests hold threads back with atomic flags and poll for a state, so that the order of events is
 * mostly forced. Options, performance counters and the code area are global and carry over from
 * one test to the next.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ext/mqgs/GsHost.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSPerfCounters.h"
#include "moltra/GS/Renderers/SW/GSJitCodeArea.h"
#include "moltra/GS/Renderers/SW/GSRasterizerList.h"
#include "tests/moltra/GS/GSLogCapture.h"
#include "tests/moltra/GS/Renderers/SW/GSScanlineTestSupport.h"

namespace isa_native {

class GSRasterizerListProbe {
public:
    // Draws queued to each ring so far (their write positions).
    static std::vector<uint32_t> queued(const IRasterizer& r) {
        std::vector<uint32_t> n;
        // The cast is unchecked, so the argument must come from Create with at least one worker;
        // the single rasterizer has no rings.
        for (const auto& q : static_cast<const GSRasterizerList&>(r).m_workers)
            n.push_back(q->m_write.load(std::memory_order_acquire));
        return n;
    }
    // Whether a producer has announced that it sleeps until the ring is drawn.
    static bool producerSleeps(const RasterJobQueue& q) { return q.m_drawn_wanted.load(); }
};

}  // namespace isa_native

namespace {

using isa_native::GSRasterizerList;
using isa_native::IRasterizer;
using Handle = GSRingHeap::SharedPtr<isa_native::GSRasterizerData>;
using F = GSScanlineField;

// Atomic because the last handle to a draw may be dropped on a worker thread. A test that counts
// sets it back to zero first.
std::atomic<int> g_destroyed{0};

class CountedDraw : public isa_native::GSRasterizerData {
public:
    ~CountedDraw() override { ++g_destroyed; }
};

// Reads the names from the kernel's list of this process's threads. A thread that ends between the
// listing and the open yields an empty name, which does no harm to the lookups, and an unreadable
// directory yields an empty set.
std::set<std::string> threadNames() {
    std::set<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return names;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.insert(name);
    }
    closedir(dir);
    return names;
}

GSVertexSW vertex(float x, float y, double z = 0, float r = 0, float g = 0, float b = 0) {
    GSVertexSW v{};
    v.p = {x, y, z};
    v.c = {r, g, b, 128 * 128};
    return v;
}

// Draw records over the frame and depth buffer of a span builder.
class Draws {
public:
    Draws() : m_builder(std::make_unique<gs_sw_test::SpanBuilder>()) {}

    // Fills a record from the builder's constants and the given key and vertices. The record
    // points into memory owned by this object, so a Draws must outlive the rasterizers and handles
    // that use its records; the tests declare it first for that reason.
    Handle make(GSScanlineKey key, int primClass, std::vector<GSVertexSW> vertices) {
        Handle h = m_heap.MakeShared<CountedDraw>();
        // The record keeps a bare pointer to the vertices. Holding each vector through its own
        // pointer keeps that address valid when m_vertices grows.
        m_vertices.push_back(std::make_unique<std::vector<GSVertexSW>>(std::move(vertices)));
        std::vector<GSVertexSW>& vs = *m_vertices.back();
        h->draw_constants = m_builder->c();
        // The frame and depth formats belong to the builder's buffers, so they are merged in from
        // its key. They are combined by OR, so the caller's key has to leave these two fields
        // zero.
        key.raw |= m_builder->key.raw & (GSScanlineKey::mask(F::Fpsm) | GSScanlineKey::mask(F::Zpsm));
        h->draw_constants.key = key;
        h->prim_class = primClass;
        h->vertices = vs.data();
        h->vertex_count = static_cast<int>(vs.size());
        h->scissor = {0, 0, 640, 448};
        // Starts inverted, so the first vertex sets all four edges.
        float x0 = 1e9f, y0 = 1e9f, x1 = -1e9f, y1 = -1e9f;
        for (const GSVertexSW& v : vs) {
            x0 = std::min(x0, v.p.x), y0 = std::min(y0, v.p.y);
            x1 = std::max(x1, v.p.x), y1 = std::max(y1, v.p.y);
        }
        // Rounds outward and adds one at the right and bottom, because those edges are exclusive:
        // corners at 0 and 8 give 0 to 9. The bounds may be a pixel too large but never cut off a
        // vertex.
        h->bounds = {static_cast<int>(std::floor(x0)), static_cast<int>(std::floor(y0)),
                     static_cast<int>(std::ceil(x1)) + 1, static_cast<int>(std::ceil(y1)) + 1};
        return h;
    }

    // An untextured sprite drawn through the scanline function (the solid fill takes no setup call).
    Handle sprite(int top, int bottom) {
        GSScanlineKey k;
        k.set(F::Prim, 3).set(F::Tfx, 4).set(F::Atst, 1).set(F::Fwrite, 1).set(F::Iip, 1);
        return make(k, 3, {vertex(0, static_cast<float>(top)), vertex(8, static_cast<float>(bottom))});
    }
    // A slow draw: a Gouraud triangle with a depth test over the whole scissor.
    Handle big() {
        GSScanlineKey k;
        k.set(F::Prim, 2).set(F::Tfx, 4).set(F::Atst, 1).set(F::Fwrite, 1).set(F::Iip, 1);
        k.set(F::Zw, 1).set(F::Ztest, 1).set(F::Ztst, 2);
        // The legs are twice the 640 by 448 scissor, so the slanted edge passes exactly through
        // its far corner: 640/1280 + 448/896 = 1.
        return make(k, 2, {vertex(0, 0, 5, 0, 0, 0), vertex(1280, 0, 5, 32640, 0, 0), vertex(0, 896, 5, 0, 32640, 0)});
    }

    gs_sw_test::SpanBuilder& builder() { return *m_builder; }

private:
    std::unique_ptr<gs_sw_test::SpanBuilder> m_builder;
    GSRingHeap m_heap;
    std::vector<std::unique_ptr<std::vector<GSVertexSW>>> m_vertices;
};

TEST(GSRasterizerList, CreateChoosesByTheWorkerCount) {
    // Zero and negative counts both mean no worker threads.
    for (int n : {0, -3}) {
        auto r = GSRasterizerList::Create(n);
        EXPECT_NE(dynamic_cast<isa_native::GSSingleRasterizer*>(r.get()), nullptr) << n;
    }
    auto list = GSRasterizerList::Create(2);
    ASSERT_NE(dynamic_cast<GSRasterizerList*>(list.get()), nullptr);
    std::set<std::string> names;
    // Gives the workers up to 200 * 5 ms, one second, to show up under their names.
    for (int i = 0; i < 200 && !(names.count("GS-SW-0") && names.count("GS-SW-1")); ++i) {
        names = threadNames();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(names.count("GS-SW-0"), 1u);
    EXPECT_EQ(names.count("GS-SW-1"), 1u);
    list.reset();
    // A joined thread may stay listed for a moment while the kernel reaps it.
    for (int i = 0; i < 200 && threadNames().count("GS-SW-0"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(threadNames().count("GS-SW-0"), 0u);
}

TEST(GSRasterizerList, DrawsGoOnlyToTheWorkersOfTheirBands) {
    Draws draws;
    struct Case {
        int top, bottom;
        std::vector<uint32_t> queued;
    };
    // Four workers draw sixteen band rasterizers' rings; band b goes to ring b mod 16.
    const Case cases[] = {{0, 16, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                          {8, 40, {1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                          {224, 304, {1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}},
                          {0, 2048, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}}};
    // A band is 16 rows high. Rows 8 to 39 touch bands 0 to 2; rows 224 to 303 touch bands 14 to
    // 18, which wrap to rings 14, 15, 0, 1 and 2. The last case spans 128 bands, yet each ring
    // gets the draw once. A new list per case starts the write positions at zero.
    for (const Case& c : cases) {
        auto list = GSRasterizerList::Create(4);
        Handle h = draws.sprite(c.top, c.bottom);
        // Replaces the bounds from make, whose extra row would spoil the count: a bottom of 16
        // would become 17 and reach into band 1.
        h->bounds = {0, c.top, 8, c.bottom};
        h->scissor = {0, 0, 2048, 2048};
        list->Submit(h);
        list->WaitIdle();
        EXPECT_EQ(isa_native::GSRasterizerListProbe::queued(*list), c.queued) << c.top << "-" << c.bottom;
    }
}

TEST(GSRasterizerList, WaitIdleCountsASyncPointOnlyWhenItWaits) {
    Draws draws;
    auto list = GSRasterizerList::Create(2);
    // A reference, so the later comparisons read the live counter. Only differences are checked
    // because it is global and other tests raise it.
    double& syncPoints = GSGlobalPerfCounters.counters[7];
    const double before = syncPoints;
    list->WaitIdle();
    EXPECT_EQ(syncPoints, before) << "nothing queued";

    // Enough work that the workers, helping each other, are still drawing when WaitIdle looks.
    for (int i = 0; i < 20; ++i) {
        Handle h = draws.big();
        list->Submit(h);
    }
    list->WaitIdle();
    EXPECT_EQ(syncPoints, before + 1);
    EXPECT_TRUE(list->AllIdle());

    // The argument true also clears the count, so the second call finds zero.
    const int32_t drawn = list->TakePixelCount(true);
    EXPECT_GT(drawn, 0);
    EXPECT_EQ(list->TakePixelCount(true), 0);
}

TEST(GSRasterizerList, DestroyingTheListJoinsWorkersAndReleasesEveryDraw) {
    Draws draws;
    g_destroyed = 0;
    {
        // Nothing calls WaitIdle in this scope, so the destructor has to cope with draws that are
        // still queued. The handles in the loop are gone by then, which leaves the list as the
        // last owner.
        auto list = GSRasterizerList::Create(3);
        for (int i = 0; i < 40; ++i) {
            Handle h = draws.big();
            list->Submit(h);
        }
    }
    EXPECT_EQ(g_destroyed.load(), 40);
}

TEST(GSRasterizerList, PinningWithoutProcessorsIsRefusedWithAMessage) {
    const uint8_t saved = ActiveGSOptions.SoftwarePinThreads;
    ActiveGSOptions.SoftwarePinThreads = 1;
    // Must exist before Create, which writes the message.
    gs_test::LogCapture log;
    auto list = GSRasterizerList::Create(2);
    // Put back at once, since the option is global and later tests create lists too.
    ActiveGSOptions.SoftwarePinThreads = saved;
    EXPECT_TRUE(log.has("Not pinning SW threads, we need 2 processors, but only have 0"));
    EXPECT_FALSE(log.has("Pinning GS thread"));
}

TEST(GSRasterizerList, AFullCodeAreaIsResetAndTheDrawPreparedAgain) {
    Draws draws;
    // Covers both the single rasterizer and the list with workers.
    for (int workers : {0, 2}) {
        auto r = GSRasterizerList::Create(workers);
        // Fewer than the 8192 bytes a new function may need are left.
        GSJitCodeArea::Commit(static_cast<size_t>(GsHost::kJitCodeAreaEnd - GsHost::kJitCodeAreaStart) -
                              GSJitCodeArea::UsedBytes() - 8191);
        gs_test::LogCapture log;
        Handle h = draws.sprite(0, 8);
        r->Submit(h);
        r->WaitIdle();
        EXPECT_TRUE(log.has("GS Software JIT cache overflow, resetting.")) << workers;
        // The sprite is 8 by 8, so 64 pixels show that the draw was neither lost nor drawn twice
        // when the area was reset.
        EXPECT_EQ(r->TakePixelCount(true), 64) << workers;
    }
}

TEST(RasterJobQueue, AnIdleWorkerDrawsTheRingOfALateOneInOrder) {
    using isa_native::RasterJobQueue;
    GSRingHeap heap;
    std::mutex m;
    std::vector<std::pair<int32_t, std::thread::id>> drawn;
    std::atomic<bool> ownerMayStart{false};
    // Runs on the owner's or the helper's thread, hence the lock. The order of entries is the
    // order of drawing.
    auto record = [&](RasterJobQueue::Handle& h) {
        std::lock_guard<std::mutex> lock(m);
        drawn.emplace_back(h->serial, std::this_thread::get_id());
    };
    // The owner of this ring is late: its thread waits before it takes any work.
    RasterJobQueue late(
        [&] {
            while (!ownerMayStart.load()) std::this_thread::yield();
        },
        record, {}, 50'000);
    // Declared after the queue and so destroyed before it. If an ASSERT leaves the test early, the
    // owner is still released; otherwise its thread would loop forever in its start function while
    // the queue is torn down.
    struct LetOwnerStart {
        std::atomic<bool>& flag;
        ~LetOwnerStart() { flag = true; }
    } onExit{ownerMayStart};
    std::vector<int32_t> serials;
    auto push = [&](int n) {
        for (int i = 0; i < n; ++i) {
            Handle h = heap.MakeShared<isa_native::GSRasterizerData>();
            serials.push_back(h->serial);
            // A failed ASSERT in here leaves only the lambda, not the test.
            ASSERT_TRUE(late.Push(h));
        }
    };
    push(5);
    std::thread::id helperThread;
    // This queue's own ring stays empty, so its worker turns to the help function, which draws one
    // entry of the late ring per call. It is declared after the late queue so that it is gone
    // before the ring it reads.
    RasterJobQueue helper(
        [&] { helperThread = std::this_thread::get_id(); }, [](RasterJobQueue::Handle&) {}, {}, 50'000,
        [&] { return late.TryDrawOne() ? isa_native::HelpResult::kDrew : isa_native::HelpResult::kNothing; });
    // The help passed here finds nothing, so the waiting test thread draws nothing itself and the
    // five draws must come from the helper.
    late.AwaitDrawn([] { return isa_native::HelpResult::kNothing; });
    {
        std::lock_guard<std::mutex> lock(m);
        ASSERT_EQ(drawn.size(), 5u) << "drawn before the owner started";
        for (const auto& [serial, thread] : drawn) EXPECT_EQ(thread, helperThread);
    }

    // Once the owner runs, owner and helper share the ring without reordering it.
    ownerMayStart = true;
    push(200);
    late.AwaitDrawn([] { return isa_native::HelpResult::kNothing; });
    std::lock_guard<std::mutex> lock(m);
    std::vector<int32_t> order;
    for (const auto& d : drawn) order.push_back(d.first);
    // Compares all 205 draws, the first five included, with the order in which they were pushed.
    EXPECT_EQ(order, serials);
}

TEST(RasterJobQueue, AWaitingProducerStaysAwakeWhileOtherThreadsHoldDraws) {
    using isa_native::HelpResult;
    using isa_native::RasterJobQueue;
    GSRingHeap heap;
    std::atomic<bool> ownerMayStart{false};
    // The ring's owner is late and the wait has no budget: only the draws other threads hold keep it awake.
    RasterJobQueue late(
        [&] {
            while (!ownerMayStart.load()) std::this_thread::yield();
        },
        [](RasterJobQueue::Handle&) {}, {}, 0);
    struct LetOwnerStart {
        std::atomic<bool>& flag;
        ~LetOwnerStart() { flag = true; }
    } onExit{ownerMayStart};
    // One draw that nobody can take yet: the owner is held back and no helper exists, so the wait
    // below cannot end early.
    ASSERT_TRUE(late.Push(heap.MakeShared<isa_native::GSRasterizerData>()));
    std::atomic<bool> othersBusy{true};
    std::atomic<int> calls{0};
    std::atomic<bool> returned{false};
    std::thread producer([&] {
        late.AwaitDrawn([&] {
            ++calls;
            // kQueued says that other threads still hold draws, which keeps the waiter awake;
            // kNothing lets it sleep.
            return othersBusy.load() ? HelpResult::kQueued : HelpResult::kNothing;
        });
        returned = true;
    });
    while (calls.load() < 100 && !isa_native::GSRasterizerListProbe::producerSleeps(late)) std::this_thread::yield();
    // The loop above ends after 100 help calls or at the first sleep, so this tells which of the
    // two happened.
    EXPECT_FALSE(isa_native::GSRasterizerListProbe::producerSleeps(late));
    othersBusy = false;
    while (!isa_native::GSRasterizerListProbe::producerSleeps(late)) std::this_thread::yield();
    // Going to sleep is not the end of the wait, because the draw is still in the ring.
    EXPECT_FALSE(returned.load());
    // The owner now draws the entry, and that has to wake the sleeping producer or the join hangs.
    ownerMayStart = true;
    producer.join();
    EXPECT_TRUE(returned.load());
}

TEST(WorkSemaphore, SpinBudgetIsClampedToThe32BitRange) {
    // 2^40 lies above the 32-bit maximum of 4294967295 and is cut to it; a negative budget becomes
    // zero.
    EXPECT_EQ(isa_native::WorkSemaphore(int64_t{1} << 40).SpinBudget(), UINT32_MAX);
    EXPECT_EQ(isa_native::WorkSemaphore(-5).SpinBudget(), 0u);
    EXPECT_EQ(isa_native::WorkSemaphore(50'000).SpinBudget(), 50'000u);
}

TEST(WorkSemaphore, ZeroBudgetWorkerSleepsAndIsWokenByAPost) {
    isa_native::WorkSemaphore s(0);
    std::atomic<int> woken{0};
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i) {
            s.AwaitWork();
            ++woken;
        }
    });
    // Each round waits for sleep before posting and for the wake-up after it, so every post meets
    // a sleeping worker and no two posts can merge into one.
    for (int i = 0; i < 3; ++i) {
        // The worker announces sleep once its single spin is over.
        while (s.State() != isa_native::WorkSemaphore::kSleeping) std::this_thread::yield();
        s.PostWork();
        while (woken.load() != i + 1) std::this_thread::yield();
    }
    worker.join();
}

TEST(WorkSemaphore, AnIdleWorkerStaysAwakeWhileOtherRingsHoldDraws) {
    using isa_native::HelpResult;
    isa_native::WorkSemaphore s(0);
    std::atomic<bool> othersBusy{true};
    std::atomic<int> calls{0};
    // A named object, because AwaitWork gets a pointer to it and it must live until the worker is
    // joined.
    const std::function<HelpResult()> help = [&] {
        ++calls;
        return othersBusy.load() ? HelpResult::kQueued : HelpResult::kNothing;
    };
    std::atomic<bool> woken{false};
    std::thread worker([&] {
        s.AwaitWork(&help);
        woken = true;
    });
    // With no budget, only the draws other threads hold keep the worker spinning.
    while (calls.load() < 100 && s.State() != isa_native::WorkSemaphore::kSleeping) std::this_thread::yield();
    // Some 100 fruitless help calls have passed by now, and the state must still be spinning.
    EXPECT_EQ(s.State(), isa_native::WorkSemaphore::kSpinning);
    othersBusy = false;
    while (s.State() != isa_native::WorkSemaphore::kSleeping) std::this_thread::yield();
    EXPECT_FALSE(woken.load());
    s.PostWork();
    worker.join();
    EXPECT_TRUE(woken.load());
}

TEST(WorkSemaphore, AWakeUpOwedToASleeperIsIssuedByASpinningWorker) {
    // Declared before the semaphores that point to it, so it outlives them.
    isa_native::WakeRelay relay;
    isa_native::WorkSemaphore s(0, &relay);
    std::atomic<int> woken{0};
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i) {
            s.AwaitWork();
            ++woken;
        }
    });
    auto asleep = [&] {
        while (s.State() != isa_native::WorkSemaphore::kSleeping) std::this_thread::yield();
    };
    // Nobody spins: the post wakes the sleeper itself.
    asleep();
    s.PostWork();
    while (woken.load() != 1) std::this_thread::yield();

    // This thread spins: the post leaves the wake-up to it, and it issues the wake-up when it stops.
    asleep();
    // Registers this thread as a spinner although it does no work, which makes the next post hand
    // over its wake-up.
    relay.EnterSpin();
    s.PostWork();
    // Leaves time for a wrong wake-up to show. A slow machine can hide such an error but cannot
    // make a correct run fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(woken.load(), 1) << "woken by the post";
    // Leaving without passing on the owed wake-up would let the sleeper sleep forever, and the
    // next loop would hang.
    relay.LeaveSpin();
    while (woken.load() != 2) std::this_thread::yield();

    // A worker that spins in its wait issues the wake-up while it goes on spinning.
    isa_native::WorkSemaphore spinner(int64_t{60'000'000'000}, &relay);
    std::thread idle([&] { spinner.AwaitWork(); });
    while (spinner.State() != isa_native::WorkSemaphore::kSpinning) std::this_thread::yield();
    asleep();
    s.PostWork();
    // This thread no longer spins, so the join returns only if the idle spinner issued the
    // wake-up.
    worker.join();
    EXPECT_EQ(woken.load(), 3);
    // Passing on the wake-up must not end the spinner's own wait, so it needs the separate post
    // below.
    EXPECT_EQ(spinner.State(), isa_native::WorkSemaphore::kSpinning);
    spinner.PostWork();
    idle.join();
}

TEST(GSRasterizerList, SameDrawsLeaveTheSameMemoryForEveryWorkerCount) {
    Draws draws;
    // The fixed seed gives the same draws on each run.
    std::mt19937 rng(3);
    // The positions reach past all four sides of the 640 by 448 scissor, so clipping is exercised
    // too.
    std::uniform_real_distribution<float> x(-20, 660), y(-20, 470), colour(0, 32640);
    std::uniform_real_distribution<double> z(0, 4294967295.0);
    // Built once and submitted to each rasterizer in turn. The order in which the random arguments
    // of one vertex are evaluated is up to the compiler, so building the list anew per rasterizer
    // would be a needless risk.
    std::vector<Handle> list;
    for (int i = 0; i < 120; ++i) {
        GSScanlineKey k;
        k.set(F::Tfx, 4).set(F::Atst, 1).set(F::Fwrite, 1).set(F::Iip, 1);
        switch (i % 3) {
            case 0:  // Gouraud triangle with a depth test
                k.set(F::Prim, 2).set(F::Zw, 1).set(F::Ztest, 1).set(F::Ztst, 2);
                list.push_back(draws.make(k, 2,
                                          {vertex(x(rng), y(rng), z(rng), colour(rng), colour(rng), colour(rng)),
                                           vertex(x(rng), y(rng), z(rng), colour(rng), colour(rng), colour(rng)),
                                           vertex(x(rng), y(rng), z(rng), colour(rng), colour(rng), colour(rng))}));
                break;
            case 1: {  // solid sprite
                k.set(F::Prim, 3).set(F::Iip, 0).set(F::Zw, 1);
                GSVertexSW a = vertex(x(rng), y(rng)), b = vertex(x(rng), y(rng), 0, colour(rng), colour(rng));
                const uint32_t depth = static_cast<uint32_t>(z(rng));
                // Stores the depth as integer bits in a float field. A conversion would round it,
                // since a float holds only 24 significant bits.
                std::memcpy(&b.t.f, &depth, sizeof depth);
                list.push_back(draws.make(k, 3, {a, b}));
                break;
            }
            default:  // line
                k.set(F::Prim, 1);
                list.push_back(draws.make(k, 1,
                                          {vertex(x(rng), y(rng), 0, colour(rng), colour(rng), colour(rng)),
                                           vertex(x(rng), y(rng), 0, colour(rng), colour(rng), colour(rng))}));
                break;
        }
    }

    std::vector<uint8_t> reference;
    // Zero workers come first, so the single rasterizer supplies the reference for the threaded
    // runs.
    for (int workers : {0, 1, 2, 3, 4}) {
        uint8_t* vm = draws.builder().mem.vm;
        // Depth-tested draws depend on what memory already holds, so each run has to start from
        // the same zeros.
        std::memset(vm, 0, 4u << 20);
        auto r = GSRasterizerList::Create(workers);
        for (Handle& h : list) r->Submit(h);
        r->WaitIdle();
        std::vector<uint8_t> image(vm, vm + (4u << 20));
        if (reference.empty())
            reference = std::move(image);
        else
            EXPECT_TRUE(image == reference) << workers << " workers";
    }
    // Guards against a test that passes because nothing was drawn: an image of zeros only would
    // match itself for any worker count.
    EXPECT_NE(std::count(reference.begin(), reference.end(), 0), static_cast<long>(reference.size()));
}

}  // namespace
