#pragma once

#include "SNDereverbEngine.h"

#include <array>
#include <vector>

/** A test double: an engine whose analysis leaves every band unchanged, so the output equals the
    input.

    It runs the whole shared framework (framing, worker, hand-over, display mask) with a
    trivial model format, so the processor, the framework and the user interface can be
    exercised without a trained model. Its model is "PLACEHLD", a little-endian int32 count of rate
    configurations (1 to 16), then per configuration the int32 sample rate, frame length N
    (at most 3072) and hop H (1 <= H < N).
*/
class PassThroughEngine : public pse::SNDereverbEngine
{
public:
    struct RateConfig
    {
        int sampleRate = 0;
        int frameLength = 0;
        int hop = 0;
    };

    explicit PassThroughEngine (int numBands = 24);
    ~PassThroughEngine() override;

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
