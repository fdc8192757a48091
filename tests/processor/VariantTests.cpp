// The table of engine variants: every variant's name, stored value, signature and engine agree
// with one another and with the model files the program ships.

#include "DereverbModel.h"
#include "SNDereverbEngine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

// Takes every variant in the table through each lookup and back, so a variant added with a wrong
// name, value or position fails here.
TEST (Variants, NamesAndStoredValuesLeadBackToTheirVariant)
{
    // A set drops duplicates, so two variants sharing a name or a signature leave it smaller than
    // the table in the checks after the loop.
    std::set<std::string> names, signatures;
    for (const auto model : kDereverbModels)
    {
        const auto description = describeModel (model);
        names.insert (description.name);
        signatures.insert (description.signature);
        EXPECT_EQ (std::strlen (description.signature), 7u);

        EXPECT_EQ (dereverbModelFromStoredValue ((std::int64_t) model), model);
        EXPECT_EQ (dereverbModelFromName (description.name), model);
        std::string lower (description.name), upper (description.name);
        // The cast to unsigned char matters: std::tolower and std::toupper are undefined for
        // negative char values.
        for (auto& c : lower)
            c = (char) std::tolower ((unsigned char) c);
        for (auto& c : upper)
            c = (char) std::toupper ((unsigned char) c);
        EXPECT_EQ (dereverbModelFromName (lower), model);
        EXPECT_EQ (dereverbModelFromName (upper), model);
        EXPECT_NE (std::string (dereverbModelChoices()).find (lower), std::string::npos);
        EXPECT_EQ (kDereverbModels[(std::size_t) indexOfModel (model)], model);
    }
    EXPECT_EQ (names.size(), kDereverbModels.size());
    EXPECT_EQ (signatures.size(), kDereverbModels.size());
}

TEST (Variants, WhatNoVariantIsGivesNothing)
{
    // 1LL << 32 has only zeros in its low 32 bits, so a lookup that narrowed the value before
    // checking it would take it for 0.
    for (const std::int64_t value : { -1LL, 2LL, 1LL << 32, (long long) INT32_MIN })
        EXPECT_FALSE (dereverbModelFromStoredValue (value).has_value()) << value;
    // Near misses: empty, cut short, a trailing space, an extra character and a full-width F. The
    // lookup must neither trim nor accept a partial match.
    for (const char* name : { "", "ful", "Full ", "lite2", "Ｆull" })
        EXPECT_FALSE (dereverbModelFromName (name).has_value()) << name;
}

TEST (Variants, EachShippedModelCarriesItsSignatureAndLoadsIntoItsOwnEngineOnly)
{
    for (const auto model : kDereverbModels)
    {
        const auto description = describeModel (model);
        std::ifstream in (std::string (SONOLVE_MODEL_DIR) + "/" + description.modelFile, std::ios::binary);
        const std::vector<std::uint8_t> bytes { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
        // Stops the test here, because a file that cannot be opened gives an empty vector and the
        // comparison below reads seven bytes.
        ASSERT_GT (bytes.size(), 7u) << description.modelFile;
        EXPECT_EQ (std::memcmp (bytes.data(), description.signature, 7), 0) << description.modelFile;

        for (const auto engineModel : kDereverbModels)
        {
            // A fresh engine for each pair, so an earlier load cannot influence whether this one
            // is accepted.
            auto engine = createEngine (engineModel);
            EXPECT_EQ (engine->loadModel (bytes.data(), bytes.size()), engineModel == model)
                << description.modelFile << " in the engine of " << getDereverbModelName (engineModel);
        }
    }
}
