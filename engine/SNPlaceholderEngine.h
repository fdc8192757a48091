#pragma once

#include "SNDereverbEngine.h"

#include <array>
#include <vector>

namespace pse
{

/** An engine whose analysis leaves every band unchanged: the output equals the input.

    It runs the whole shared framework (framing, worker, hand-over, display mask) with a
    trivial model format, so the processor and the framework can be exercised before a
    trained engine is at hand. Its model is "PLACEHLD", a little-endian int32 count of rate
    configurations (1 to 16), then per configuration the int32 sample rate, frame length N
    (at most 3072) and hop H (1 <= H < N).
*/
class SNPlaceholderEngine : public SNDereverbEngine
{
public:
    struct RateConfig
    {
        int sampleRate = 0;
        int frameLength = 0;
        int hop = 0;
    };

    explicit SNPlaceholderEngine (int numBands = 24);
    ~SNPlaceholderEngine() override;

    float getMaskBandCentreHz (int band) const override;

    /** A model in this engine's format, for tools and tests. */
    static std::vector<std::uint8_t> writeModel (const std::vector<RateConfig>& configurations);

protected:
    bool parseModel (const std::uint8_t* data, std::size_t size) override;
    void clearModel() override;
    int getNumConfigurations() const override;
    int getConfigurationRate (int index) const override;
    FrameGeometry activateConfiguration (int index) override;
    void resetSignalState() override;

    void analyseFrame (const float* frame, float* record) override;
    void applyResult (const float* record) override;
    void filterSamples (float* samples, int numSamples) override;

private:
    std::vector<RateConfig> configurations;
};

} // namespace pse
