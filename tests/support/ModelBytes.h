#pragma once

#include "LittleEndian.h"

#include <cstdint>
#include <vector>

/** Edits a model file's bytes in place, for tests that damage one field at a time. */
inline void putUInt32 (std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value)
{
    pse::littleEndian::writeUInt32 (bytes.data() + offset, value);
}

inline void putFloat (std::vector<std::uint8_t>& bytes, std::size_t offset, float value)
{
    pse::littleEndian::writeFloat (bytes.data() + offset, value);
}
