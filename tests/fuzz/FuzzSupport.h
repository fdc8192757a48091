#pragma once

#include "SNDereverbEngine.h"

#include <cstddef>
#include <cstdint>
#include <vector>

/** Shared by the fuzz targets: what every target does with an engine that accepted a model. */
namespace fuzzsupport
{
/** Prepares the engine at 48 kHz and runs a few blocks of a signal through it, block lengths
    and samples taken from the input so that odd lengths and loud or broken samples appear. */
inline void exerciseEngine (pse::SNDereverbEngine& engine, const std::uint8_t* data, std::size_t size)
{
    if (! engine.prepare (48000.0, 512))
        return;

    std::vector<float> block (512);
    std::uint32_t noise = 0x9e3779b9u;
    for (std::size_t i = 0; i < 8; ++i)
    {
        const std::uint8_t b = size > 0 ? data[(i * 7919u) % size] : 0;
        const int length = 1 + (int) ((b * 5u + i * 37u) % 384u);
        for (int s = 0; s < length; ++s)
        {
            noise = noise * 1664525u + 1013904223u;
            block[(std::size_t) s] = (float) ((int) (noise >> 9) - (1 << 22)) / (float) (1 << 22) * 0.5f;
        }
        if (b == 0xff)
            block[0] = 1.0e30f; // beyond what a signal carries: the engine silences it
        engine.process (block.data(), length);
    }

    std::vector<float> mask ((std::size_t) engine.getNumMaskBands());
    engine.copyGainMask (mask.data());
    engine.reset();
}
} // namespace fuzzsupport
