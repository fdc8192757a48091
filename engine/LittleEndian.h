#pragma once

#include <cstdint>
#include <cstring>

namespace pse::littleEndian
{

/** Model files and key material store their numbers little-endian whatever the machine: these
    read and write them byte by byte, so neither the host's order nor the alignment matters.
    Plain C++, usable outside the engine. */

inline std::uint32_t readUInt32 (const std::uint8_t* p) noexcept
{
    return (std::uint32_t) p[0] | ((std::uint32_t) p[1] << 8) | ((std::uint32_t) p[2] << 16) | ((std::uint32_t) p[3] << 24);
}

inline std::int32_t readInt32 (const std::uint8_t* p) noexcept
{
    return (std::int32_t) readUInt32 (p);
}

inline float readFloat (const std::uint8_t* p) noexcept
{
    const std::uint32_t bits = readUInt32 (p);
    float value;
    std::memcpy (&value, &bits, sizeof (value));
    return value;
}

inline void writeUInt32 (std::uint8_t* p, std::uint32_t value) noexcept
{
    for (int i = 0; i < 4; ++i)
        p[i] = (std::uint8_t) (value >> (8 * i));
}

inline void writeFloat (std::uint8_t* p, float value) noexcept
{
    std::uint32_t bits;
    std::memcpy (&bits, &value, sizeof (bits));
    writeUInt32 (p, bits);
}

} // namespace pse::littleEndian
