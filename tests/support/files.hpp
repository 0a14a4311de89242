#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vakri::test {

// The whole content of a file; an empty text when it cannot be read.
inline std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

} // namespace vakri::test
