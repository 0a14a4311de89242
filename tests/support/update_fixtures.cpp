/*
 * Builds the inputs of update tests: base64 texts, signatures made by running the minisign program
 * on files in a key directory, gzip-compressed tar archives collected in memory, and a program
 * file with a release line added. Signing goes through write_all, run_command and read_file, so
 * each signature is the real tool's output. Failures of the tool, of base64 decoding or of a tar
 * header are thrown as std::runtime_error.
 */
#include "support/update_fixtures.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <archive.h>
#include <fcntl.h>
#include <archive_entry.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>

#include "support/files.hpp"

extern char** environ;

namespace vakri::test {

namespace fs = std::filesystem;

namespace {

// The stream is closed on return, so a program started afterwards finds the bytes in the file.
void write_all(const fs::path& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

} // namespace

std::string base64_encode(std::string_view bytes)
{
    // The length from libsodium includes a terminating zero, which the resize below takes off
    // again: 3 bytes need 5 here and leave a text of 4.
    std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
        sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);
    return text;
}

std::string base64_decode(std::string_view text)
{
    // Decoded bytes are never more than the characters of the text, so its size is room enough;
    // the real length comes back separately.
    std::string bytes(text.size(), '\0');
    std::size_t length = 0;
    // No characters are set to be ignored and no end pointer is passed, so a line feed or other
    // stray character makes the decoding fail.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
            nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL)
        != 0)
        throw std::runtime_error("bad base64 in a test");
    bytes.resize(length);
    return bytes;
}

// argv[0] is looked up in PATH and must be there, so the list may not be empty. A child ended by a
// signal gives -1, which no exit status can equal.
int run_command(const std::vector<std::string>& argv)
{
    std::vector<char*> pointers;
    for (const auto& argument : argv)
        pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // minisign asks for nothing without a password, but must never wait on the test's terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    int error = posix_spawnp(&child, argv[0].c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        throw std::runtime_error("cannot run " + argv[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

MinisignKeys::MinisignKeys(fs::path directory)
    : m_directory(std::move(directory))
{
    fs::create_directories(m_directory);
    if (run_command({ "minisign", "-G", "-W", "-p", (m_directory / "key.pub").string(), "-s",
            (m_directory / "key.sec").string() })
        != 0)
        throw std::runtime_error("minisign -G failed");
}

// The whole key file is encoded, not just its key line.
std::string MinisignKeys::public_key(bool final_line_feed) const
{
    std::string file = read_file(m_directory / "key.pub");
    if (!final_line_feed && !file.empty() && file.back() == '\n')
        file.pop_back();
    return base64_encode(file);
}

// The message and signature files have fixed names in the key directory, so calls on the same
// directory must not overlap.
std::string MinisignKeys::sign(std::string_view data, bool legacy, const std::string& trusted_comment) const
{
    fs::path message = m_directory / "message";
    fs::path signature = m_directory / "message.minisig";
    write_all(message, data);
    // An old signature is removed first, so the file read at the end can only come from this run.
    fs::remove(signature);
    std::vector<std::string> argv { "minisign", "-S", "-s", (m_directory / "key.sec").string(), "-m",
        message.string(), "-x", signature.string(), "-t", trusted_comment };
    if (legacy)
        argv.push_back("-l");
    if (run_command(argv) != 0)
        throw std::runtime_error("minisign -S failed");
    return base64_encode(read_file(signature));
}

std::string make_tar_gz(const std::vector<TarEntry>& entries)
{
    std::string output;
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
    // The callback appends each compressed block to the output string; returning the full length
    // tells libarchive that the block was taken.
    archive_write_open(
        writer, &output, nullptr,
        [](archive*, void* client, const void* buffer, std::size_t length) -> la_ssize_t {
            static_cast<std::string*>(client)->append(static_cast<const char*>(buffer), length);
            return static_cast<la_ssize_t>(length);
        },
        nullptr);
    for (const auto& wanted : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, wanted.path.c_str());
        archive_entry_set_perm(entry, wanted.mode);
        archive_entry_set_mtime(entry, 1700000000, 0);
        switch (wanted.kind) {
        case TarEntry::Kind::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            // The tar header stores the size, so it has to be set before the header is written.
            archive_entry_set_size(entry, static_cast<la_int64_t>(wanted.data.size()));
            break;
        case TarEntry::Kind::Directory:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case TarEntry::Kind::Symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, wanted.data.c_str());
            break;
        case TarEntry::Kind::Hardlink:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, wanted.data.c_str());
            break;
        case TarEntry::Kind::Fifo:
            archive_entry_set_filetype(entry, AE_IFIFO);
            break;
        }
        if (archive_write_header(writer, entry) != ARCHIVE_OK)
            throw std::runtime_error(std::string("tar entry: ") + archive_error_string(writer));
        // Only a file has content to write; for links the data is the target, already in the
        // header.
        if (wanted.kind == TarEntry::Kind::File && !wanted.data.empty())
            archive_write_data(writer, wanted.data.data(), wanted.data.size());
        archive_entry_free(entry);
    }
    // Closing writes the end of the archive and of the gzip stream, so the output is complete only
    // after this.
    archive_write_close(writer);
    archive_write_free(writer);
    return output;
}

std::string release_program(std::string_view release)
{
    std::ifstream in(VAKRI_RELEASE_PROGRAM, std::ios::binary);
    std::string bytes { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
    if (bytes.empty())
        throw std::runtime_error("cannot read " VAKRI_RELEASE_PROGRAM);
    // The release becomes the last line of the file: "1.2.3" adds 7 bytes, the text and a line
    // feed on either side.
    return bytes + "\n" + std::string(release) + "\n";
}

} // namespace vakri::test
