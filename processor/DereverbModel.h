#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace pse
{
class SNDereverbEngine;
}

/** The engine variant an instance runs; stored as a signed 32-bit integer in saved state. */
enum class DereverbModel : std::int32_t
{
    Full = 0,
    Lite = 1
};

/** Every variant, in the order the program offers them. Whatever goes over all variants (menus,
    tests, benchmarks) goes over this list.
*/
inline constexpr std::array<DereverbModel, 2> kDereverbModels { DereverbModel::Full, DereverbModel::Lite };

/** What tells the variants apart, besides their engine classes (createEngine) and their
    compiled-in containers (SNModelContainer.cpp).
*/
struct DereverbModelVariant
{
    /** The name the user sees (before translation); also the word for the variant on command
        lines, any letter case. */
    const char* name;
    /** The first seven bytes of its plaintext model. */
    const char* signature;
    /** Its plaintext model's file in resources/models. */
    const char* modelFile;
    /** How fast its filter bank glides to a new result. The Full bank's narrow bells ring when
        retuned faster than about 4 ms; the Lite bank's band weights follow 2 ms cleanly. */
    float glideMilliseconds;
};

/** A switch without a default, here and wherever a variant decides something: adding a variant
    makes the compiler name every place that has to learn it.
*/
constexpr DereverbModelVariant describeModel (DereverbModel model)
{
    switch (model)
    {
        case DereverbModel::Full: return { "Full", "SIMPLV7", "full.simplv7", 4.0f };
        case DereverbModel::Lite: return { "Lite", "NEWDRV8", "lite.newdrv8", 2.0f };
    }
    // No other value gets in: stored integers and names pass through the functions below.
    return { "Full", "SIMPLV7", "full.simplv7", 4.0f };
}

/** The name the user sees for a variant (before translation). */
constexpr const char* getDereverbModelName (DereverbModel model)
{
    return describeModel (model).name;
}

/** Position in kDereverbModels. */
constexpr int indexOfModel (DereverbModel model)
{
    for (std::size_t i = 0; i < kDereverbModels.size(); ++i)
        if (kDereverbModels[i] == model)
            return (int) i;
    return 0;
}

/** The variant a stored integer stands for, or nothing for a value no variant has. */
std::optional<DereverbModel> dereverbModelFromStoredValue (std::int64_t value);

/** The variant with this name in any letter case ("lite", "Full"), or nothing. */
std::optional<DereverbModel> dereverbModelFromName (std::string_view name);

/** The names of all variants, lower case, joined by '|' ("full|lite"), for usage lines. */
std::string_view dereverbModelChoices();

/** A new, empty engine of the variant, with its defaults. */
std::unique_ptr<pse::SNDereverbEngine> createEngine (DereverbModel model);
