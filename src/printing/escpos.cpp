#include "printing/escpos.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "printing/base64.hpp"

namespace vakri {

namespace {

using namespace std::string_view_literals;

// The eight-byte scan finds the first byte of a word in its lowest bits.
static_assert(std::endian::native == std::endian::little);

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD"sv;
constexpr std::string_view INITIALISE = "\x1B\x40"sv;
constexpr std::string_view FEED_AND_CUT = "\x1B\x64\x06\x1D\x56\x00"sv;

// The ASCII letter of each two-byte sequence C3 xx, C4 xx and C5 xx, or 0 to keep the character.
struct Transliteration {
    char letters[3][64] {};

    constexpr Transliteration()
    {
        set(0xC3, 0x87, 'C'); // Ç
        set(0xC3, 0x96, 'O'); // Ö
        set(0xC3, 0x9C, 'U'); // Ü
        set(0xC3, 0xA7, 'c'); // ç
        set(0xC3, 0xB6, 'o'); // ö
        set(0xC3, 0xBC, 'u'); // ü
        set(0xC4, 0x9E, 'G'); // Ğ
        set(0xC4, 0x9F, 'g'); // ğ
        set(0xC4, 0xB0, 'I'); // İ
        set(0xC4, 0xB1, 'i'); // ı
        set(0xC5, 0x9E, 'S'); // Ş
        set(0xC5, 0x9F, 's'); // ş
    }
    constexpr void set(unsigned lead, unsigned second, char letter) { letters[lead - 0xC3][second - 0x80] = letter; }
};

constexpr Transliteration TRANSLITERATION;

// `second` is a continuation byte (80..BF).
char transliterate(unsigned char lead, unsigned char second)
{
    unsigned row = lead - 0xC3u;
    return row < 3 ? TRANSLITERATION.letters[row][second - 0x80] : 0;
}

bool is_continuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// The valid range of the second byte after `lead`, which differs from 80..BF for E0, ED, F0, F4.
void second_byte_range(unsigned char lead, unsigned char& low, unsigned char& high)
{
    low = 0x80;
    high = 0xBF;
    if (lead == 0xE0)
        low = 0xA0;
    else if (lead == 0xED)
        high = 0x9F;
    else if (lead == 0xF0)
        low = 0x90;
    else if (lead == 0xF4)
        high = 0x8F;
}

} // namespace

void append_printer_text(std::string& out, std::string_view bytes)
{
    const auto* read = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = read + bytes.size();

    // Every character but U+FFFD takes at most as many bytes out as in, so the output is written
    // through a pointer into room for the input; only a replacement may need more.
    std::size_t base = out.size();
    out.resize(base + bytes.size());
    char* write = out.data() + base;
    auto ensure_room = [&](std::size_t needed) {
        std::size_t used = static_cast<std::size_t>(write - out.data());
        if (out.size() - used < needed) {
            out.resize(std::max(out.size() * 2, used + needed));
            write = out.data() + used;
        }
    };

    while (read < end) {
        if (end - read >= 8) {
            // Eight bytes at a time: copy them whole, then keep only the ASCII ones before the
            // first byte that is not. There is room: the output is never further ahead than the
            // input has left to give.
            std::uint64_t word;
            std::memcpy(&word, read, sizeof word);
            std::memcpy(write, read, sizeof word);
            std::uint64_t high = word & 0x8080808080808080ULL;
            if (high == 0) {
                write += 8;
                read += 8;
                continue;
            }
            auto ascii = static_cast<std::size_t>(__builtin_ctzll(high) / 8);
            write += ascii;
            read += ascii;
        } else if (*read < 0x80) {
            *write++ = static_cast<char>(*read++);
            continue;
        }
        unsigned char lead = *read;
        if (lead >= 0xC2 && lead <= 0xDF && end - read >= 2 && is_continuation(read[1])) {
            // The common case of Turkish text: a two-byte character, perhaps one of the table.
            char letter = transliterate(lead, read[1]);
            if (letter != 0) {
                *write++ = letter;
            } else {
                write[0] = static_cast<char>(lead);
                write[1] = static_cast<char>(read[1]);
                write += 2;
            }
            read += 2;
            continue;
        }
        std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2
            : lead >= 0xE0 && lead <= 0xEF             ? 3
            : lead >= 0xF0 && lead <= 0xF4             ? 4
                                                       : 0;
        std::size_t left = static_cast<std::size_t>(end - read);
        std::size_t valid = 1;
        if (length != 0) {
            unsigned char low;
            unsigned char high;
            second_byte_range(lead, low, high);
            if (left > 1 && read[1] >= low && read[1] <= high) {
                valid = 2;
                while (valid < length && valid < left && is_continuation(read[valid]))
                    ++valid;
            }
        }
        if (length != 0 && valid == length) {
            char letter = length == 2 ? transliterate(lead, read[1]) : 0;
            if (letter != 0) {
                *write++ = letter;
            } else {
                std::memcpy(write, read, length);
                write += length;
            }
            read += length;
            continue;
        }
        // An invalid lead byte, or a sequence cut short: one replacement for what was read of it.
        read += valid;
        ensure_room(REPLACEMENT.size() + static_cast<std::size_t>(end - read));
        std::memcpy(write, REPLACEMENT.data(), REPLACEMENT.size());
        write += REPLACEMENT.size();
    }
    out.resize(static_cast<std::size_t>(write - out.data()));
}

Result<std::string> build_escpos_stream(std::string_view base64)
{
    auto decoded = decode_base64(base64);
    if (decoded.is_error())
        return std::move(decoded).error().context("base64 decode");

    std::string stream;
    stream.reserve(INITIALISE.size() + decoded->size() + 1 + FEED_AND_CUT.size());
    stream.append(INITIALISE);
    append_printer_text(stream, *decoded);
    if (stream.size() == INITIALISE.size() || stream.back() != '\n')
        stream.push_back('\n');
    stream.append(FEED_AND_CUT);
    return stream;
}

} // namespace vakri
