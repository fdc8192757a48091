#pragma once

#include <juce_core/juce_core.h>

#include <random>
#include <vector>

/** Signals and checks for tests that play through an audio device. */
namespace deviceSignals
{
/** Uniform noise at -12 dBFS peak, the same for the same seed. */
inline std::vector<float> noise (int length, unsigned seed)
{
    std::mt19937 random (seed);
    std::uniform_real_distribution<float> uniform (-0.25f, 0.25f);
    std::vector<float> samples ((std::size_t) length);
    for (auto& s : samples)
        s = uniform (random);
    return samples;
}

/** An instance's saved state: bypass, Amount, model. */
inline juce::MemoryBlock processorState (bool bypass, float amount, int model)
{
    juce::MemoryBlock block;
    {
        juce::MemoryOutputStream out (block, false); // the block takes its final size when the stream closes
        out.writeByte (bypass ? 1 : 0);
        out.writeFloat (amount);
        out.writeInt (model);
    }
    return block;
}

/** Share of 64-sample periods, after the first 0.1 s, in which recorded (lag samples late)
    equals expected exactly. A JACK server without real-time scheduling on a busy machine lets
    a late client miss a period now and then; a fault of the program spoils every period. */
inline double exactPeriodShare (const std::vector<float>& expected, const std::vector<float>& recorded, int lag)
{
    int exact = 0, total = 0;
    for (int start = 4800; start + 64 + lag <= (int) recorded.size() && start + 64 <= (int) expected.size(); start += 64, ++total)
    {
        bool same = true;
        for (int i = start; i < start + 64; ++i)
            same = same && recorded[(std::size_t) (i + lag)] == expected[(std::size_t) i];
        exact += same ? 1 : 0;
    }
    return total > 0 ? (double) exact / total : 0.0;
}
} // namespace deviceSignals
