#pragma once

#include <cstdint>
#include <span>

/** The model containers compiled into the program. */
namespace SonolveModels
{
std::span<const std::uint8_t> fullContainer();
std::span<const std::uint8_t> liteContainer();
} // namespace SonolveModels
