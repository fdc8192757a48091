/*
 * Exercises the pool that lets a few threads analyse the frames of many members. The first two
 * tests use a counting member whose atomics the test thread sets and polls while pool threads run
 * it: one checks sharing, exclusivity and restarting, the other that leaving blocks while the
 * member is being run. The last drives real probe engines through the shared pool and checks the
 * timing of their output sample by sample.
 */
#include "AnalysisPool.h"
#include "ProbeEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace
{
using namespace std::chrono_literals;

/** A member with frames counted out by a producer thread, that notices if two pool threads
    ever run it at once. */
class CountingMember : public pse::AnalysisPool::Member
{
public:
    std::atomic<int> waiting { 0 }, analysed { 0 }, inside { 0 }, overlaps { 0 };
    std::atomic<bool> blocked { false }, entered { false };

    bool hasWaitingFrame() const noexcept override { return waiting.load() > 0; }

    void analyseWaitingFrames() noexcept override
    {
        entered = true;
        // fetch_add returns the count before this entry, so anything but 0 means another pool
        // thread is still inside this member.
        if (inside.fetch_add (1) != 0)
            overlaps.fetch_add (1);
        // Holds the pool thread inside the member until the test clears the flag, which makes a
        // long analysis of any length.
        while (blocked.load())
            std::this_thread::sleep_for (50us);
        while (waiting.load() > 0)
        {
            std::this_thread::sleep_for (20us); // an analysis
            waiting.fetch_sub (1);
            analysed.fetch_add (1);
        }
        inside.fetch_sub (1);
    }

    pse::AnalysisPool::Clock::duration untilNextFrame (pse::AnalysisPool::Clock::time_point) const noexcept override
    {
        return 200us;
    }
};

bool waitFor (const std::function<bool()>& condition)
{
    // Gives up after 20000 sleeps of 100 us, so at least 2 s. The final call catches a condition
    // that came true during the last sleep.
    for (int i = 0; i < 20000 && ! condition(); ++i)
        std::this_thread::sleep_for (100us);
    return condition();
}
} // namespace

TEST (AnalysisPool, ManyMembersShareFewThreadsAndNoneRunsTwiceAtOnce)
{
    pse::AnalysisPool pool (3);
    std::vector<std::unique_ptr<CountingMember>> members;
    for (int i = 0; i < 12; ++i)
    {
        members.push_back (std::make_unique<CountingMember>());
        ASSERT_TRUE (pool.join (*members.back()));
    }
    EXPECT_EQ (pool.numRunningThreads(), 3);

    // Frames in bursts, as callbacks deliver them: every member at once, 200 times.
    int queued = 0;
    for (int burst = 0; burst < 200; ++burst)
    {
        // Bursts bring 1, 2, 3, 1, 2, 3... frames to each member: 66 full rounds of 6, then 1 and
        // 2, make 399. The counter is raised without calling the pool, so its threads must find
        // the frames by asking the members.
        queued += 1 + burst % 3;
        for (auto& m : members)
            m->waiting.fetch_add (1 + burst % 3);
        std::this_thread::sleep_for (300us);
    }

    for (auto& m : members)
    {
        ASSERT_TRUE (waitFor ([&] { return m->waiting.load() == 0; }));
        EXPECT_EQ (m->analysed.load(), queued) << "every frame analysed once";
        EXPECT_EQ (m->overlaps.load(), 0);
    }

    for (auto& m : members)
        pool.leave (*m);
    EXPECT_EQ (pool.numMembers(), 0);
    EXPECT_EQ (pool.numRunningThreads(), 0) << "the threads stop with the last member";

    // And start again with the next one.
    ASSERT_TRUE (pool.join (*members[0]));
    members[0]->waiting = 1;
    EXPECT_TRUE (waitFor ([&] { return members[0]->waiting.load() == 0; }));
    pool.leave (*members[0]);
}

TEST (AnalysisPool, LeavingWaitsUntilNoThreadRunsTheMember)
{
    pse::AnalysisPool pool (2);
    CountingMember member, other;
    ASSERT_TRUE (pool.join (member));
    ASSERT_TRUE (pool.join (other));

    member.blocked = true;
    member.waiting = 1;
    // Without this wait, leave() might run before any thread had entered the member and return at
    // once, and the check below would prove nothing.
    ASSERT_TRUE (waitFor ([&] { return member.entered.load(); }));

    std::atomic<bool> left { false };
    std::thread leaving ([&] { pool.leave (member); left = true; });
    std::this_thread::sleep_for (20ms);
    EXPECT_FALSE (left.load()) << "left while a pool thread still ran the member";

    // Meanwhile the other thread serves the other member.
    other.waiting = 3;
    // One of the two threads is held in the blocked member, so only the other can do this work,
    // even while a leave() is pending.
    EXPECT_TRUE (waitFor ([&] { return other.waiting.load() == 0; }));

    // Must come before the join: the leaving thread cannot return while the member is held.
    member.blocked = false;
    leaving.join();
    EXPECT_TRUE (left.load());
    EXPECT_EQ (member.inside.load(), 0);

    // Gone for good: new frames stay unanalysed.
    member.waiting = 2;
    std::this_thread::sleep_for (20ms);
    EXPECT_EQ (member.waiting.load(), 2);
    pool.leave (other);
}

TEST (AnalysisPool, EnginesInLockstepAllGetTheirResultsOneHopLater)
{
    // Sixteen engines fed block by block, as the graph feeds its instances: the shared threads
    // serve all of them in time, and each result takes effect one hop after its frame.
    constexpr int kFrameLength = 64, kHop = 16, kHops = 60;
    std::vector<std::unique_ptr<ProbeEngine>> engines;
    for (int i = 0; i < 16; ++i)
    {
        engines.push_back (std::make_unique<ProbeEngine>());
        const auto model = ProbeEngine::model (kFrameLength, kHop);
        ASSERT_TRUE (engines.back()->loadModel (model.data(), model.size()));
        engines.back()->useWorkerThread = true;
        ASSERT_TRUE (engines.back()->prepare (48000.0, kHop));
    }
    // hardware_concurrency() may return 0 when the count is unknown; the bound is then 2.
    EXPECT_LE (pse::AnalysisPool::shared().numRunningThreads(), (int) std::max (2u, std::thread::hardware_concurrency()));

    std::vector<std::vector<float>> outputs (engines.size());
    for (int hop = 0; hop < kHops; ++hop)
    {
        for (std::size_t e = 0; e < engines.size(); ++e)
        {
            std::vector<float> block (kHop);
            for (int k = 0; k < kHop; ++k)
                block[(std::size_t) k] = (float) (hop * kHop + k + 1);
            engines[e]->process (block.data(), kHop);
            outputs[e].insert (outputs[e].end(), block.begin(), block.end());
        }
        // Every engine has queued its frame before the first wait, so the pool faces sixteen at
        // once. Waiting here has each result ready before the next block, which makes the expected
        // output exact rather than dependent on scheduling.
        for (auto& engine : engines)
            ASSERT_TRUE (engine->waitForFramesAnalysed (hop + 1));
    }

    for (std::size_t e = 0; e < engines.size(); ++e)
    {
        EXPECT_EQ (engines[e]->droppedFrames.load(), 0u);
        for (int k = 0; k < kHop * kHops; ++k)
        {
            // Hops completed up to and including sample k. The output shows the newest input value
            // of the frame in force, one hop behind: sample 30 gives hopIndex 1 and expects 0,
            // sample 31 gives 2 and expects 16, sample 47 gives 3 and expects 32.
            const int hopIndex = (k + 1) / kHop;
            ASSERT_EQ (outputs[e][(std::size_t) k], hopIndex >= 2 ? (float) ((hopIndex - 1) * kHop) : 0.0f)
                << "engine " << e << ", sample " << k;
        }
    }
}
