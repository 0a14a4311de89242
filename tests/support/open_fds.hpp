#pragma once

#include <cstddef>
#include <filesystem>

namespace vakri::test {

// How many descriptors the process holds now; compare before and after to find a leak.
inline std::size_t open_fd_count()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

} // namespace vakri::test
