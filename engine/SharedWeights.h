#pragma once

#include <cstddef>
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
        lock: call it where models load, never on the audio thread.

        When values are a head followed by floats computed from the head alone (a network's
        weights as read, then their packed copies), headSize says where the head ends, and a
        later load of the same head finds the copy with findByHead without computing the rest. */
    static Handle share (std::vector<float> values, std::size_t headSize = 0);

    /** A stored copy of totalSize floats whose head, as given to share, equals head bit for
        bit; null when none is held. Takes the same lock. */
    static Handle findByHead (const std::vector<float>& head, std::size_t totalSize);

    /** Distinct copies that engines hold now. */
    static int numHeld();
};

} // namespace pse
