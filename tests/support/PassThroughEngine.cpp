/*
 * Implements an engine that leaves the audio untouched while still exercising the framework around
 * it. parseModel() accepts the byte layout that writeModel() produces and fills the configuration
 * list, which the rate and geometry queries then index. For each frame, analyseFrame() writes a
 * record of ones, applyResult() publishes it as the display mask, and filterSamples() leaves the
 * samples as they are.
 */
#include "PassThroughEngine.h"

#include "LittleEndian.h"

#include <algorithm>
#include <cstring>

namespace
{
constexpr char kMagic[8] = { 'P', 'L', 'A', 'C', 'E', 'H', 'L', 'D' };

using pse::littleEndian::readInt32;

void appendInt32 (std::vector<std::uint8_t>& out, std::int32_t value)
{
    out.resize (out.size() + 4);
    pse::littleEndian::writeUInt32 (out.data() + out.size() - 4, (std::uint32_t) value);
}
} // namespace

PassThroughEngine::PassThroughEngine (int numBands)
    : pse::SNDereverbEngine (numBands, numBands)
{
}

PassThroughEngine::~PassThroughEngine()
{
    // The worker can call this class's overrides, so it must end before this part of the object is
    // destroyed.
    stopWorker();
}

float PassThroughEngine::getMaskBandCentreHz (int band) const
{
    const int bands = getNumMaskBands();
    // Bands split 0 to 16000 Hz evenly: of 24, band 0 centres on about 333 Hz and band 23 on about
    // 15667 Hz. Out-of-range bands are clamped to the nearest end.
    return ((float) std::clamp (band, 0, bands - 1) + 0.5f) * 16000.0f / (float) bands;
}

std::vector<std::uint8_t> PassThroughEngine::writeModel (const std::vector<RateConfig>& configs)
{
    std::vector<std::uint8_t> out (std::begin (kMagic), std::end (kMagic));
    appendInt32 (out, (std::int32_t) configs.size());
    for (const auto& config : configs)
    {
        appendInt32 (out, config.sampleRate);
        appendInt32 (out, config.frameLength);
        appendInt32 (out, config.hop);
    }
    return out;
}

bool PassThroughEngine::parseModel (const std::uint8_t* data, std::size_t size)
{
    if (size < sizeof (kMagic) + 4 || std::memcmp (data, kMagic, sizeof (kMagic)) != 0)
        return false;

    const std::int32_t count = readInt32 (data + sizeof (kMagic));
    // The size must match exactly, so truncated and trailing bytes both fail: two configurations
    // take 8 + 4 + 24 = 36 bytes.
    if (count < 1 || count > kMaxConfigurations || size != sizeof (kMagic) + 4 + (std::size_t) count * 12)
        return false;

    std::vector<RateConfig> parsed;
    for (std::int32_t i = 0; i < count; ++i)
    {
        const std::uint8_t* entry = data + sizeof (kMagic) + 4 + (std::size_t) i * 12;
        const RateConfig config { readInt32 (entry), readInt32 (entry + 4), readInt32 (entry + 8) };

        // A hop of at least 1 and below the frame length also forces a frame length of at least 2.
        if (config.sampleRate <= 0 || config.frameLength > kMaxFrameLength || config.hop < 1
            || config.hop >= config.frameLength)
            return false;

        parsed.push_back (config);
    }

    // Replaced only once every entry has passed, so a rejected model leaves the previous list
    // intact.
    configurations = std::move (parsed);
    return true;
}

void PassThroughEngine::clearModel()
{
    configurations.clear();
}

int PassThroughEngine::getNumConfigurations() const
{
    return (int) configurations.size();
}

int PassThroughEngine::getConfigurationRate (int index) const
{
    return configurations[(size_t) index].sampleRate;
}

PassThroughEngine::FrameGeometry PassThroughEngine::activateConfiguration (int index)
{
    const auto& config = configurations[(size_t) index];
    return { config.frameLength, config.hop };
}

void PassThroughEngine::resetSignalState()
{
}

void PassThroughEngine::analyseFrame (const float*, float* record)
{
    std::fill_n (record, getRecordSize(), 1.0f);
}

void PassThroughEngine::applyResult (const float* record)
{
    publishDisplayMask (record);
}

void PassThroughEngine::filterSamples (float*, int)
{
}
