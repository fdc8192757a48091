#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

/** Files that the Python twins write for the engine tests (build/golden/<variant>/). */
namespace golden
{
inline std::string path (const std::string& variant, const std::string& name)
{
    return std::string (SONOLVE_GOLDEN_DIR) + "/" + variant + "/" + name;
}

/** The whole file; empty when it cannot be read. */
inline std::vector<std::uint8_t> readBytes (const std::string& file)
{
    std::ifstream in (file, std::ios::binary);
    return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
}

/** int32 rows, int32 columns, then rows x columns float32, little-endian. */
struct Matrix
{
    int rows = 0;
    int columns = 0;
    std::vector<float> values;

    const float* row (int r) const { return values.data() + (std::size_t) r * (std::size_t) columns; }
};

inline Matrix readMatrix (const std::string& file)
{
    Matrix m;
    std::ifstream in (file, std::ios::binary);
    std::int32_t shape[2] = { 0, 0 };
    if (! in.read (reinterpret_cast<char*> (shape), sizeof (shape)) || shape[0] < 0 || shape[1] < 0)
        return {};
    m.rows = shape[0];
    m.columns = shape[1];
    m.values.resize ((std::size_t) m.rows * (std::size_t) m.columns);
    if (! in.read (reinterpret_cast<char*> (m.values.data()), (std::streamsize) (m.values.size() * sizeof (float))))
        return {};
    return m;
}
} // namespace golden
