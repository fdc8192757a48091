#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace pse
{

/** The threads that analyse the frames of every engine in the process.

    A thread of its own per engine woke once per hop for each instance and found its caches cold
    every time: with dozens of instances the wake-ups and the refetching cost about as much as
    the analysis itself. The pool's few threads instead take turns over the engines: one wake-up
    serves every engine whose frame is waiting, and engines of the same model, whose weights are
    shared, follow each other while those weights are still in the caches.

    An engine joins when its worker starts and leaves when it stops. While it is a member, at
    most one pool thread at a time runs it (analyseWaitingFrames), so each engine's analysis
    state still has a single user at a time, and the hand-over from the audio thread stays
    single-producer single-consumer. Nothing here runs on the audio thread, and the audio thread
    never signals the pool: the pool sleeps until the earliest frame any member expects.
*/
class AnalysisPool
{
public:
    using Clock = std::chrono::steady_clock;

    /** One engine, as the pool sees it. */
    class Member
    {
    public:
        virtual ~Member() = default;

        /** True when a frame waits. Any pool thread, also while another one runs the member. */
        virtual bool hasWaitingFrame() const noexcept = 0;

        /** Analyses every waiting frame and publishes the results. One pool thread at a time. */
        virtual void analyseWaitingFrames() noexcept = 0;

        /** How long until this member expects its next frame. Never while it is being run. */
        virtual Clock::duration untilNextFrame (Clock::time_point now) const noexcept = 0;
    };

    /** The process's pool, with up to as many threads as the machine has cores (at least two). */
    static AnalysisPool& shared();

    explicit AnalysisPool (int numThreads);
    ~AnalysisPool();

    AnalysisPool (const AnalysisPool&) = delete;
    AnalysisPool& operator= (const AnalysisPool&) = delete;

    /** Adds a member, starting a thread while there are fewer threads than members and than
        the pool's size. False when no thread can be started (the member is then not added).
        Not on the audio thread.
    */
    bool join (Member& member);

    /** Removes a member and returns once no pool thread runs it any more. Not from a pool thread.
        The threads stop with the last member.
    */
    void leave (Member& member);

    int numMembers() const;
    int numRunningThreads() const;

    /** The longest a pool thread sleeps without looking. */
    static constexpr Clock::duration kLongestSleep = std::chrono::milliseconds (20);

private:
    struct Entry
    {
        Member* member = nullptr;
        std::atomic<bool> running { false };
    };

    void threadLoop (std::uint64_t generation);
    Entry* claimWaiting();
    void stopThreads (std::unique_lock<std::mutex>& held);

    const int numThreads;
    mutable std::mutex lock;
    std::condition_variable wake;
    std::vector<std::unique_ptr<Entry>> entries;
    std::size_t cursor = 0; // where the next search starts, so that every member gets its turn
    std::vector<std::thread> threads;
    std::uint64_t generation = 0; // threads of an older generation are on their way out
};

} // namespace pse
