#include "printing/escpos.hpp"

#include <cstdint>
#include <cstring>

#include "printing/base64.hpp"

namespace vakri {

namespace {

using namespace std::string_view_literals;

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD"sv;
constexpr std::string_view INITIALISE = "\x1B\x40"sv;
constexpr std::string_view FEED_AND_CUT = "\x1B\x64\x06\x1D\x56\x00"sv;

// The ASCII letter for a two-byte sequence of the table, or 0.
char transliterate(unsigned char lead, unsigned char second)
{
    switch (lead << 8 | second) {
    case 0xC387: return 'C'; // Ç
    case 0xC396: return 'O'; // Ö
    case 0xC39C: return 'U'; // Ü
    case 0xC3A7: return 'c'; // ç
    case 0xC3B6: return 'o'; // ö
    case 0xC3BC: return 'u'; // ü
    case 0xC49E: return 'G'; // Ğ
    case 0xC49F: return 'g'; // ğ
    case 0xC4B0: return 'I'; // İ
    case 0xC4B1: return 'i'; // ı
    case 0xC59E: return 'S'; // Ş
    case 0xC59F: return 's'; // ş
    default: return 0;
    }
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

bool all_ascii(const unsigned char* data)
{
    std::uint64_t word;
    std::memcpy(&word, data, sizeof word);
    return (word & 0x8080808080808080ULL) == 0;
}

} // namespace

void append_printer_text(std::string& out, std::string_view bytes)
{
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t size = bytes.size();
    // Bytes that pass unchanged are copied in runs; only a replacement or a letter breaks a run.
    std::size_t run_start = 0;
    std::size_t i = 0;
    auto flush_run = [&](std::size_t end) { out.append(bytes.data() + run_start, end - run_start); };

    while (i < size) {
        if (i + 8 <= size && all_ascii(data + i)) {
            i += 8;
            continue;
        }
        unsigned char lead = data[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2
            : lead >= 0xE0 && lead <= 0xEF             ? 3
            : lead >= 0xF0 && lead <= 0xF4             ? 4
                                                       : 0;
        std::size_t valid = 1;
        if (length != 0) {
            unsigned char low;
            unsigned char high;
            second_byte_range(lead, low, high);
            if (i + 1 < size && data[i + 1] >= low && data[i + 1] <= high) {
                valid = 2;
                while (valid < length && i + valid < size && is_continuation(data[i + valid]))
                    ++valid;
            }
        }
        if (length != 0 && valid == length) {
            if (length == 2) {
                if (char letter = transliterate(lead, data[i + 1])) {
                    flush_run(i);
                    out.push_back(letter);
                    run_start = i + 2;
                }
            }
            i += length;
            continue;
        }
        // An invalid lead byte, or a sequence cut short: one replacement for what was read of it.
        flush_run(i);
        out.append(REPLACEMENT);
        i += valid;
        run_start = i;
    }
    flush_run(size);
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
