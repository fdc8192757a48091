#pragma once

#include <memory>
#include <vector>

namespace pse
{

/** One read-only copy of each distinct weight array in the process.

    Every instance of a model carries the same weights, and a worker reads all of them at every
    frame. While one copy serves every instance, a machine running dozens of instances keeps
    that copy in its caches instead of fetching each instance's own from memory: with 16 Lite
    instances taking turns, a frame with a copy of its own costs about 1.7 times as much.
    A copy lives as long as an engine holds it; the last holder frees it.
*/
class SharedWeights
{
public:
    using Handle = std::shared_ptr<const std::vector<float>>;

    /** The stored copy equal to values bit for bit, or values themselves, stored now. Takes a
        lock: call it where models load, never on the audio thread. */
    static Handle share (std::vector<float> values);

    /** Distinct copies that engines hold now. */
    static int numHeld();
};

} // namespace pse
