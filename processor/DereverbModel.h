#pragma once

#include <cstdint>

/** The engine variant an instance runs; stored as a signed 32-bit integer in saved state. */
enum class DereverbModel : std::int32_t
{
    Full = 0,
    Lite = 1
};

/** The name the user sees for a variant (before translation). */
inline const char* getDereverbModelName (DereverbModel model)
{
    return model == DereverbModel::Lite ? "Lite" : "Full";
}
