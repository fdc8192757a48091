#pragma once

#include "FrameTransform.h"
#include "FullNetwork.h"
#include "SNDereverbEngine.h"

#include <kiss_fft.h>

#include <array>
#include <vector>

namespace pse
{

/** The larger engine: 128 bell filters in series, retuned once per hop by a convolutional-
    recurrent network that looks at the unwindowed spectrum of the last N input samples.

    The network returns a target in dB for each of the 128 display bands. The engine keeps only
    attenuation (0 to -30 dB), splits it into a broadband gain (the mean, limited to -15 dB) and
    deviations from that mean, and maps the deviations through the rate's interaction matrix into
    bell commands, so that the cascade of overlapping bells realises the requested band gains.
    Coefficients and the broadband gain glide linearly to their targets.

    Model: "SIMPLV7", the network weights followed by one table set per sample rate (framing,
    DC blocker, level tracker, bell tunings, ramp factors and interaction matrix).
*/
class SNFullDereverbEngine : public SNDereverbEngine
{
public:
    static constexpr int kNumBands = 128;
    static constexpr int kSpectrumBins = 512;
    static constexpr int kFadeInFrames = 125;

    /** One sample rate's framing and filter-bank tables, as the model carries them. */
    struct FullRateConfig
    {
        int rate = 0;
        int frameLength = 0;
        int hop = 0;
        int gainRampLength = 1;
        float dcCoefficient = 0.0f;
        float levelDecay = 0.0f;
        std::array<float, kNumBands> bellTan {};
        std::array<float, kNumBands> bellQ {};
        std::array<float, kNumBands> rampFactor {};
        std::vector<float> interactionMatrix; // kNumBands x kNumBands, row-major
    };

    SNFullDereverbEngine();
    ~SNFullDereverbEngine() override;

    /** Multiply-adds of one frame's network pass (zero without a model) and of one sample
        through the bell cascade (five products per bell): the engine's arithmetic, for the
        benchmarks to set beside the time it takes. */
    std::uint64_t networkMultiplyAddsPerFrame() const noexcept { return network.multiplyAddsPerFrame(); }
    static constexpr std::uint64_t kFilterMultiplyAddsPerSample = 5 * kNumBands;

    /** True when the model's matrices are kept in half precision (VectorKernels.h). */
    bool holdsHalfWeights() const noexcept { return network.holdsHalfWeights(); }

    /** Centres of 96 equal slots over 0 to 8 kHz, then of 32 slots over 8 to 16 kHz. */
    float getMaskBandCentreHz (int band) const override;

protected:
    bool parseModel (const std::uint8_t* data, std::size_t size) override;
    void clearModel() override;
    int getNumConfigurations() const override;
    int getConfigurationRate (int index) const override;
    FrameGeometry activateConfiguration (int index) override;
    void resetSignalState() override;

    float analysisInput (float x) override;
    void analyseFrame (const float* frame, float* record) override;
    void applyResult (const float* record) override;
    void filterSamples (float* samples, int numSamples) override;

private:
    /** Blocks at least this long go through the vector cascade when the CPU has AVX2; the
        portable one-sample-at-a-time cascade gives the same output to the bit. */
    static constexpr int kMinVectorSamples = 16;

    void setFlatBells() noexcept;
    float filterSample (float x) noexcept;

    std::vector<FullRateConfig> configurations;
    FullRateConfig current;
    FullNetwork network;

    // Input DC blocker (audio thread).
    float blockerPreviousInput = 0.0f;
    float blockerPreviousOutput = 0.0f;

    // Analysis (worker thread in worker mode).
    float spectrumLevel = 0.0f;
    std::uint64_t frameCounter = 0;
    FrameTransform frameTransform;
    std::array<kiss_fft_cpx, kMaxFrameLength> frameSpectrum {};
    std::array<float, 2 * FullNetwork::kInputWidth> networkInput {};

    // Bell cascade (audio thread): mix m, the three state-variable coefficients, their
    // per-sample increments and the two integrator states of every band.
    std::array<float, kNumBands> bellMix {}, bellA1 {}, bellA2 {}, bellA3 {};
    std::array<float, kNumBands> bellMixStep {}, bellA1Step {}, bellA2Step {}, bellA3Step {};
    std::array<float, kNumBands> bellState1 {}, bellState2 {};
    int coefficientRampRemaining = 0;

    float outputGain = 1.0f;
    float outputGainStep = 0.0f;
    int gainRampRemaining = 0;

    std::array<float, kNumBands> bandDeviation {}, displayGains {}, bellCommands {};
    std::vector<float> packedInteraction; // the current interaction matrix, packed (VectorKernels.h)
};

} // namespace pse
