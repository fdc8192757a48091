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

    std::uint64_t fingerprintOf (const std::vector<float>& values) noexcept
    {
        // FNV-1a over the bits: equal arrays match, and different ones almost never reach the
        // full comparison.
        std::uint64_t hash = 14695981039346656037ull;
        for (const float value : values)
        {
            std::uint32_t bits = 0;
            std::memcpy (&bits, &value, sizeof bits);
            hash = (hash ^ bits) * 1099511628211ull;
        }
        return hash;
    }
} // namespace

SharedWeights::Handle SharedWeights::share (std::vector<float> values)
{
    const auto fingerprint = fingerprintOf (values);
    auto& r = registry();
    const std::lock_guard<std::mutex> guard (r.lock);

    r.entries.erase (std::remove_if (r.entries.begin(), r.entries.end(), [] (const Entry& e) { return e.copy.expired(); }),
                     r.entries.end());

    for (const auto& entry : r.entries)
    {
        if (entry.fingerprint != fingerprint || entry.size != values.size())
            continue;
        if (auto copy = entry.copy.lock())
            if (values.empty() || std::memcmp (copy->data(), values.data(), values.size() * sizeof (float)) == 0)
                return copy;
    }

    auto copy = std::make_shared<const std::vector<float>> (std::move (values));
    r.entries.push_back ({ copy, fingerprint, copy->size() });
    return copy;
}

int SharedWeights::numHeld()
{
    auto& r = registry();
    const std::lock_guard<std::mutex> guard (r.lock);
    return (int) std::count_if (r.entries.begin(), r.entries.end(), [] (const Entry& e) { return ! e.copy.expired(); });
}

} // namespace pse
