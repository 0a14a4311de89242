#pragma once

// Fixtures for the self-update tests: minisign key pairs made by Debian's minisign in a temporary
// directory, and gzip-compressed tar archives built entry by entry with libarchive (so a test can
// write entries no honest packer would).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vakri::test {

[[nodiscard]] std::string base64_encode(std::string_view bytes);
[[nodiscard]] std::string base64_decode(std::string_view text);

// Runs a program with arguments (no shell) and returns its exit status.
int run_command(const std::vector<std::string>& argv);

// A fresh minisign key pair without a password in `directory`.
class MinisignKeys {
public:
    explicit MinisignKeys(std::filesystem::path directory);

    // The configured form: base64 of the public-key file, with or without its final line feed.
    [[nodiscard]] std::string public_key(bool final_line_feed = true) const;

    // Signs `data` and returns the base64 of the signature file. `legacy` makes the old "Ed" form.
    [[nodiscard]] std::string sign(std::string_view data, bool legacy = false,
        const std::string& trusted_comment = "timestamp:1700000000") const;

private:
    std::filesystem::path m_directory;
};

struct TarEntry {
    enum class Kind { File, Directory, Symlink, Hardlink, Fifo };
    std::string path;
    Kind kind = Kind::File;
    // The content of a file, the target of a link.
    std::string data;
    int mode = 0644;
};

[[nodiscard]] std::string make_tar_gz(const std::vector<TarEntry>& entries);

// The bytes of a real program of this machine that, run, prints `release` (one line, no line
// feed in it) and a line feed: the update tests' stand-in for the agent.
[[nodiscard]] std::string release_program(std::string_view release);

} // namespace vakri::test
