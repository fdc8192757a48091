/*
 * Keeps one process-wide list of weight arrays under a mutex and hands out shared handles, so that
 * equal arrays end up as one allocation. A lookup compares sizes and fingerprints first and then
 * the bytes, so a fingerprint collision costs time but never returns wrong weights. The list holds
 * weak references: the handles alone keep an array alive, and entries whose array is gone are
 * dropped at the next share or findByHead.
 */
#include "SharedWeights.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace pse
{

namespace
{
    struct Entry
    {
        std::weak_ptr<const std::vector<float>> copy;
        std::uint64_t fingerprint = 0;
        std::size_t size = 0;
        std::uint64_t headFingerprint = 0;
        std::size_t headSize = 0;
    };

    struct Registry
    {
        std::mutex lock;
        std::vector<Entry> entries;
    };

    Registry& registry()
    {
        static Registry instance;
        return instance;
    }

    constexpr std::uint64_t kFingerprintStart = 14695981039346656037ull;

    // FNV-1a over the bits, going on from a fingerprint of the floats before: equal arrays match,
    // and different ones almost never reach the full comparison.
    std::uint64_t fingerprintOf (const float* values, std::size_t count, std::uint64_t hash = kFingerprintStart) noexcept
    {
        for (std::size_t i = 0; i < count; ++i)
        {
            std::uint32_t bits = 0;
            std::memcpy (&bits, values + i, sizeof bits);
            hash = (hash ^ bits) * 1099511628211ull;
        }
        return hash;
    }

    void forgetExpired (Registry& r)
    {
        r.entries.erase (std::remove_if (r.entries.begin(), r.entries.end(), [] (const Entry& e) { return e.copy.expired(); }),
                         r.entries.end());
    }
} // namespace

SharedWeights::Handle SharedWeights::share (std::vector<float> values, std::size_t headSize)
{
    headSize = std::min (headSize, values.size());
    const auto headFingerprint = fingerprintOf (values.data(), headSize);
    // Going on from the head's hash gives the hash of the whole array wherever the head ends: 10
    // floats with a head of 4 are hashed as 0 to 3, then 4 to 9. Both hashes are done before the
    // lock is taken, so other loaders don't wait for them.
    const auto fingerprint = fingerprintOf (values.data() + headSize, values.size() - headSize, headFingerprint);
    auto& r = registry();
    const std::lock_guard<std::mutex> guard (r.lock);
    forgetExpired (r);

    for (auto& entry : r.entries)
    {
        if (entry.fingerprint != fingerprint || entry.size != values.size())
            continue;
        // A holder can release its handle without this lock, so an entry may expire even after
        // forgetExpired; lock() then gives null and the search goes on.
        if (auto copy = entry.copy.lock())
            if (values.empty() || std::memcmp (copy->data(), values.data(), values.size() * sizeof (float)) == 0)
            {
                // An array first stored without a head takes the one given now, so findByHead can
                // find it from here on. A head already recorded stays.
                if (entry.headSize == 0)
                {
                    entry.headSize = headSize;
                    entry.headFingerprint = headFingerprint;
                }
                return copy;
            }
    }

    auto copy = std::make_shared<const std::vector<float>> (std::move (values));
    r.entries.push_back ({ copy, fingerprint, copy->size(), headFingerprint, headSize });
    return copy;
}

SharedWeights::Handle SharedWeights::findByHead (const std::vector<float>& head, std::size_t totalSize)
{
    if (head.empty())
        return {};
    const auto headFingerprint = fingerprintOf (head.data(), head.size());
    auto& r = registry();
    const std::lock_guard<std::mutex> guard (r.lock);
    forgetExpired (r);

    for (const auto& entry : r.entries)
    {
        if (entry.headSize != head.size() || entry.size != totalSize || entry.headFingerprint != headFingerprint)
            continue;
        if (auto copy = entry.copy.lock())
            if (std::memcmp (copy->data(), head.data(), head.size() * sizeof (float)) == 0)
                return copy;
    }
    return {};
}

int SharedWeights::numHeld()
{
    auto& r = registry();
    const std::lock_guard<std::mutex> guard (r.lock);
    return (int) std::count_if (r.entries.begin(), r.entries.end(), [] (const Entry& e) { return ! e.copy.expired(); });
}

} // namespace pse
