#pragma once

#include <random>
#include <vector>

/** Gaussian noise of the given standard deviation, the same for the same seed. */
inline std::vector<float> noise (int length, unsigned seed, float level = 0.3f)
{
    std::mt19937 random (seed);
    std::normal_distribution<float> normal (0.0f, level);
    std::vector<float> samples ((std::size_t) length);
    for (auto& s : samples)
        s = normal (random);
    return samples;
}
