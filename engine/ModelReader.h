#pragma once

#include "LittleEndian.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace pse
{

/** Reads little-endian values from a model block, refusing to read past its end. */
class ModelReader
{
public:
    ModelReader (const std::uint8_t* blockData, std::size_t blockSize) noexcept
        : data (blockData), size (blockSize)
    {
    }

    std::size_t remaining() const noexcept { return size - offset; }

    void seek (std::size_t newOffset) noexcept { offset = newOffset <= size ? newOffset : size; }

    bool readUInt32 (std::uint32_t& value) noexcept
    {
        if (remaining() < 4)
            return false;

        value = littleEndian::readUInt32 (data + offset);
        offset += 4;
        return true;
    }

    bool readInt32 (std::int32_t& value) noexcept
    {
        std::uint32_t bits = 0;
        if (! readUInt32 (bits))
            return false;
        value = (std::int32_t) bits;
        return true;
    }

    bool readFloat (float& value) noexcept
    {
        if (remaining() < 4)
            return false;

        value = littleEndian::readFloat (data + offset);
        offset += 4;
        return true;
    }

    /** Reads count floats, or nothing when fewer bytes remain. False too when any of them is
        not finite: a NaN or an infinity among a model's numbers would turn every output sample
        into NaN for good. */
    bool readFloats (float* destination, std::size_t count) noexcept
    {
        if (count > remaining() / 4)
            return false;

        bool allFinite = true;
        for (std::size_t i = 0; i < count; ++i)
        {
            readFloat (destination[i]);
            allFinite = allFinite && std::isfinite (destination[i]);
        }
        return allFinite;
    }

private:
    const std::uint8_t* data;
    std::size_t size;
    std::size_t offset = 0;
};

} // namespace pse
