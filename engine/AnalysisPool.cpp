#include "AnalysisPool.h"

#include <algorithm>
#include <system_error>

namespace pse
{

AnalysisPool& AnalysisPool::shared()
{
    // Never destroyed: an engine that outlives static destruction (a plugin host's, say) can
    // still leave. Its threads stop with its last member, so none is left running at exit.
    static auto* pool = new AnalysisPool ((int) std::max (2u, std::thread::hardware_concurrency()));
    return *pool;
}

AnalysisPool::AnalysisPool (int threadCount) : numThreads (std::max (1, threadCount)) {}

AnalysisPool::~AnalysisPool()
{
    std::unique_lock<std::mutex> held (lock);
    entries.clear();
    stopThreads (held);
}

bool AnalysisPool::join (Member& member)
{
    std::unique_lock<std::mutex> held (lock);

    // No more threads than members: a second thread for one engine only competes with the
    // thread that feeds it.
    if ((int) threads.size() < numThreads && threads.size() <= entries.size())
    {
        try
        {
            threads.emplace_back ([this, g = generation] { threadLoop (g); });
        }
        catch (const std::system_error&)
        {
            // Not even one thread: the member analyses inline. Fewer than asked still serve.
            if (threads.empty())
                return false;
        }
    }

    auto entry = std::make_unique<Entry>();
    entry->member = &member;
    entries.push_back (std::move (entry));
    held.unlock();
    wake.notify_all();
    return true;
}

void AnalysisPool::leave (Member& member)
{
    std::unique_ptr<Entry> removed;
    {
        std::unique_lock<std::mutex> held (lock);
        const auto found = std::find_if (entries.begin(), entries.end(), [&] (const auto& e) { return e->member == &member; });
        if (found == entries.end())
            return;

        removed = std::move (*found);
        entries.erase (found);
        cursor = 0;

        // Claims are made under the lock: from here on nobody starts this member, and a thread
        // that runs it now finishes its frames and lets go.
        while (removed->running.load (std::memory_order_acquire))
        {
            held.unlock();
            std::this_thread::sleep_for (std::chrono::microseconds (50));
            held.lock();
        }

        if (entries.empty())
            stopThreads (held);
    }
}

int AnalysisPool::numMembers() const
{
    const std::lock_guard<std::mutex> held (lock);
    return (int) entries.size();
}

int AnalysisPool::numRunningThreads() const
{
    const std::lock_guard<std::mutex> held (lock);
    return (int) threads.size();
}

void AnalysisPool::stopThreads (std::unique_lock<std::mutex>& held)
{
    ++generation;
    auto stopped = std::move (threads);
    threads.clear();
    held.unlock();
    wake.notify_all();
    for (auto& t : stopped)
        if (t.joinable())
            t.join();
    held.lock();
}

AnalysisPool::Entry* AnalysisPool::claimWaiting()
{
    const std::size_t count = entries.size();
    for (std::size_t k = 0; k < count; ++k)
    {
        const std::size_t index = (cursor + k) % count;
        Entry& e = *entries[index];
        if (! e.running.load (std::memory_order_acquire) && e.member->hasWaitingFrame())
        {
            e.running.store (true, std::memory_order_relaxed);
            cursor = (index + 1) % count;
            return &e;
        }
    }
    return nullptr;
}

void AnalysisPool::threadLoop (std::uint64_t myGeneration)
{
    std::unique_lock<std::mutex> held (lock);

    while (generation == myGeneration)
    {
        if (Entry* entry = claimWaiting())
        {
            held.unlock();
            entry->member->analyseWaitingFrames();
            entry->running.store (false, std::memory_order_release);
            held.lock();
            continue;
        }

        // Nothing waits: sleep until the earliest frame a member expects. A member that
        // another thread runs is left out; that thread looks again when it is done.
        const auto now = Clock::now();
        auto sleep = kLongestSleep;
        for (const auto& e : entries)
            if (! e->running.load (std::memory_order_acquire))
                sleep = std::min (sleep, e->member->untilNextFrame (now));

        wake.wait_for (held, sleep);
    }
}

} // namespace pse
