#pragma once

#include "DereverbModel.h"
#include "SNFullDereverbEngine.h"
#include "SNLiteDereverbEngine.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

/** What the engine tests need to know of a variant besides DereverbModel.h: its golden files
    (build/golden/<goldenDir>/, written by training/<goldenDir>/make_golden.py) and where its
    model format keeps the fields the shared tests change.
*/
struct VariantCase
{
    const char* goldenDir;
    /** The twin's random-weight model; it carries kGoldenRates. */
    const char* goldenModel;
    /** Its output layer zero: the whole analysis runs and the signal passes as it is. */
    const char* neutralModel;
    std::size_t headerBytes;
    std::size_t versionOffset;
    std::size_t countOffset;
    /** Where the network's floats start in the golden model, and how many there are. */
    std::size_t weightsOffset;
    std::size_t numWeights;
    int numMaskBands;
    /** A range of records that bends the output filters well away from flat. */
    float roughRecordLowest, roughRecordHighest;
};

inline constexpr double kGoldenRates[] = { 32000.0, 44100.0, 48000.0, 88200.0, 96000.0 };

/** No default: a new variant does not compile until the tests know it. */
constexpr VariantCase describeCase (DereverbModel model)
{
    switch (model)
    {
        // Band targets in dB.
        case DereverbModel::Full:
            return { "full", "model.simplv7", "neutral.simplv7", 40, 8, 16, 40 + 16 * 5, pse::FullNetwork::kNumWeights,
                     pse::SNFullDereverbEngine::kNumBands, -30.0f, 3.0f };
        // Removal weights, which the engine clamps; eighteen parameters precede the network.
        case DereverbModel::Lite:
            return { "lite", "model.newdrv8", "neutral.newdrv8", 60, 8, 16, 60 + 16 * 5 + 4 * 18,
                     (std::size_t) pse::SNLiteDereverbEngine::kNetworkFloats, pse::SNLiteDereverbEngine::kNumBands, -0.6f, 1.0f };
    }
    return {};
}

/** A subclass of the variant's engine class: Probe<pse::SNFullDereverbEngine> and so on. */
template <template <class> class Probe, class... Args>
std::unique_ptr<pse::SNDereverbEngine> createProbe (DereverbModel model, Args&&... args)
{
    switch (model)
    {
        case DereverbModel::Full: return std::make_unique<Probe<pse::SNFullDereverbEngine>> (args...);
        case DereverbModel::Lite: return std::make_unique<Probe<pse::SNLiteDereverbEngine>> (args...);
    }
    return nullptr;
}

/** Whether the engine keeps its matrices in half precision; the interface does not say. */
inline bool holdsHalfWeights (DereverbModel model, const pse::SNDereverbEngine& engine)
{
    switch (model)
    {
        case DereverbModel::Full: return dynamic_cast<const pse::SNFullDereverbEngine&> (engine).holdsHalfWeights();
        case DereverbModel::Lite: return dynamic_cast<const pse::SNLiteDereverbEngine&> (engine).holdsHalfWeights();
    }
    return false;
}

/** How failure messages name a variant. */
inline void PrintTo (DereverbModel model, std::ostream* out)
{
    *out << getDereverbModelName (model);
}

/** For INSTANTIATE_TEST_SUITE_P over kDereverbModels: "Full", "Lite". */
struct VariantName
{
    std::string operator() (const ::testing::TestParamInfo<DereverbModel>& info) const
    {
        return getDereverbModelName (info.param);
    }
};
