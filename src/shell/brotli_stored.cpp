#include "shell/brotli_stored.hpp"

#include <algorithm>

namespace vakri {

namespace {

// Brotli packs its header fields from the least significant bit of each byte upwards.
class BitWriter {
public:
    explicit BitWriter(std::vector<std::uint8_t>& out) : m_out(out) { }

    void put(std::uint32_t value, unsigned count)
    {
        for (unsigned bit = 0; bit < count; ++bit) {
            if (m_used == 0)
                m_out.push_back(0);
            if ((value >> bit) & 1u)
                m_out.back() |= static_cast<std::uint8_t>(1u << m_used);
            m_used = (m_used + 1) % 8;
        }
    }

    // Pads the last byte with zero bits, as an uncompressed block and the stream's end require.
    void align() { m_used = 0; }

private:
    std::vector<std::uint8_t>& m_out;
    unsigned m_used = 0;
};

} // namespace

std::vector<std::uint8_t> brotli_stored(std::span<const std::uint8_t> data)
{
    std::vector<std::uint8_t> out;
    out.reserve(data.size() + 16 + data.size() / BROTLI_STORED_BLOCK_MAX * 8);
    BitWriter bits(out);
    // Window size 2^24 - 16: the bit 1, then 7 in three bits.
    bits.put(1, 1);
    bits.put(7, 3);
    for (std::size_t offset = 0; offset < data.size(); offset += BROTLI_STORED_BLOCK_MAX) {
        std::size_t length = std::min(BROTLI_STORED_BLOCK_MAX, data.size() - offset);
        std::uint32_t encoded = static_cast<std::uint32_t>(length - 1);
        // The fewest nibbles that hold the length: a leading zero nibble beyond four is invalid.
        unsigned nibbles = encoded < (1u << 16) ? 4 : encoded < (1u << 20) ? 5 : 6;
        bits.put(0, 1); // ISLAST
        bits.put(nibbles - 4, 2); // MNIBBLES
        bits.put(encoded, nibbles * 4); // MLEN - 1
        bits.put(1, 1); // ISUNCOMPRESSED
        bits.align();
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
            data.begin() + static_cast<std::ptrdiff_t>(offset + length));
    }
    bits.put(1, 1); // ISLAST
    bits.put(1, 1); // ISLASTEMPTY
    bits.align();
    return out;
}

} // namespace vakri
