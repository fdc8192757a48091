// Runs five seconds of a test signal (a pulsed, vowel-like tone over noise) through one instance
// of each variant, in 64-sample blocks at 48 kHz as a live device would deliver them, and prints
// at real-time pace, per second, the input and output levels, the engine state and the dropped analysis frames.

#include "SNAudioProcessor.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <thread>

namespace
{
constexpr double kSampleRate = 48000.0;
constexpr int kBlockSize = 64;
constexpr int kSeconds = 5;

float decibels (double meanSquare)
{
    return meanSquare > 1.0e-12 ? (float) (10.0 * std::log10 (meanSquare)) : -120.0f;
}

void runVariant (DereverbModel model)
{
    SNAudioProcessor processor (model);
    processor.prepareToPlay (kSampleRate, kBlockSize);

    bool loaded = false;
    {
        const juce::ScopedLock lock (processor.getEngineLock());
        loaded = processor.getEngine().isPrepared();
    }
    std::printf ("%s: %s\n", getDereverbModelName (model),
                 loaded ? "model loaded, isolating" : "no model loaded, passing audio through");

    std::mt19937 random (1);
    std::normal_distribution<float> noise (0.0f, 0.02f);
    juce::AudioBuffer<float> buffer (1, kBlockSize);
    juce::MidiBuffer midi;
    long sample = 0;

    // Blocks arrive at the pace of a real device, so the worker has the time it would have live.
    const auto blockDuration = std::chrono::duration<double> (kBlockSize / kSampleRate);
    auto nextBlock = std::chrono::steady_clock::now();

    for (int second = 0; second < kSeconds; ++second)
    {
        double inputEnergy = 0.0, outputEnergy = 0.0;
        const int blocks = (int) kSampleRate / kBlockSize;

        for (int b = 0; b < blocks; ++b)
        {
            for (int i = 0; i < kBlockSize; ++i, ++sample)
            {
                const double t = (double) sample / kSampleRate;
                const double syllable = std::fmod (t, 0.25) < 0.15 ? 1.0 : 0.0;
                const double voice = 0.3 * syllable * (std::sin (2.0 * M_PI * 180.0 * t) + 0.5 * std::sin (2.0 * M_PI * 720.0 * t));
                const float x = (float) voice + noise (random);
                buffer.setSample (0, i, x);
                inputEnergy += (double) x * x;
            }

            std::this_thread::sleep_until (nextBlock);
            nextBlock += std::chrono::duration_cast<std::chrono::steady_clock::duration> (blockDuration);

            processor.processBlock (buffer, midi);
            for (int i = 0; i < kBlockSize; ++i)
                outputEnergy += (double) buffer.getSample (0, i) * buffer.getSample (0, i);
        }

        const double count = (double) blocks * kBlockSize;
        std::uint64_t dropped = 0;
        {
            const juce::ScopedLock lock (processor.getEngineLock());
            dropped = processor.getEngine().droppedFrames.load();
        }
        std::printf ("  second %d: input %6.1f dB, output %6.1f dB, peak in %.3f out %.3f, dropped frames %llu\n",
                     second + 1, decibels (inputEnergy / count), decibels (outputEnergy / count),
                     processor.getInputPeak(), processor.getOutputPeak(), (unsigned long long) dropped);
    }
}
} // namespace

int main()
{
    const juce::ScopedJuceInitialiser_GUI juce;
    for (const auto model : kDereverbModels)
        runVariant (model);
    return 0;
}
