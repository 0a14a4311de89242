/*
 * Makes a uniquely named directory for a test and deletes the whole tree afterwards.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace vakri::test {

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "vakri-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir()
{
    // With an error code remove_all does not throw file system errors out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

} // namespace vakri::test
