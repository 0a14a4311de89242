/*
 * Judges from the ELF headers whether a staged program fits this machine, without starting it.
 * running_program_identity takes width, byte order and machine from the running program, and
 * check_staged_program holds the new file against them. check_elf looks at the identification
 * bytes first, since they decide how the rest must be read, and check_layout then goes through the
 * headers and segments. Reads name their own offset, so no step depends on the descriptor's
 * position.
 */
#include "update/update_program_check.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.hpp"
#include "update/update_support.hpp"

namespace vakri {

namespace fs = std::filesystem;

namespace {

std::string machine_name(unsigned machine)
{
    switch (machine) {
    case EM_X86_64:
        return "x86-64";
    case EM_386:
        return "x86";
    case EM_AARCH64:
        return "aarch64";
    case EM_ARM:
        return "arm";
    case EM_RISCV:
        return "riscv";
    case EM_PPC64:
        return "ppc64";
    case EM_S390:
        return "s390";
    default:
        return fmt::format("machine {}", machine);
    }
}

std::string class_name(unsigned char elf_class)
{
    return elf_class == ELFCLASS64 ? "64-bit" : elf_class == ELFCLASS32 ? "32-bit" : "unknown-width";
}

// Reads exactly `size` bytes at `offset`; false when the file ends first.
Result<bool> read_at(int fd, void* buffer, std::size_t size, std::uint64_t offset, const fs::path& path)
{
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        // pread may return less than was asked for, so each round goes on where the last one
        // ended. For 64 bytes of a 40-byte file, the first call can give 40 and the next 0, which
        // ends in false.
        ssize_t got = ::pread(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return system_failure(fmt::format("read {}", path.string()), errno);
        if (got == 0)
            return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// The program headers and loadable segments of a program of this process's own width, whose
// byte order is this machine's: its structures read as they are.
template <typename Header, typename ProgramHeader>
Result<void> check_layout(int fd, std::uint64_t file_size, const fs::path& path, const ElfIdentity& expected)
{
    auto short_file = [&](std::string_view what) {
        return Error::formatted("it is cut short: its {} end past its {} bytes", what, file_size);
    };
    Header header {};
    if (!TRY(read_at(fd, &header, sizeof header, 0, path)))
        return short_file("ELF header");
    if (header.e_machine != expected.machine)
        return Error::formatted("it is built for {}, and this machine runs {} programs", machine_name(header.e_machine),
            machine_name(expected.machine));
    // The loop below steps by sizeof(ProgramHeader), so a table with entries of another size would
    // be read at the wrong places.
    if (header.e_phnum == 0 || header.e_phentsize != sizeof(ProgramHeader))
        return Error::from("it has no program headers to load it by");
    // e_phnum has 16 bits, so the product stays far below the limit of 64 bits.
    std::uint64_t table_size = std::uint64_t { header.e_phnum } * sizeof(ProgramHeader);
    // Subtracting avoids a sum that could wrap around, and the first test keeps the subtraction
    // from going below zero. In a file of 1000 bytes with the table at 960, 40 bytes remain, too
    // few for two 64-bit headers of 56 bytes each.
    if (header.e_phoff > file_size || table_size > file_size - header.e_phoff)
        return short_file("program headers");
    bool loadable = false;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        ProgramHeader segment {};
        // The size was taken earlier; a file that has shrunk since then still ends here as cut
        // short.
        if (!TRY(read_at(fd, &segment, sizeof segment, header.e_phoff + i * sizeof(ProgramHeader), path)))
            return short_file("program headers");
        if (segment.p_type != PT_LOAD)
            continue;
        loadable = true;
        // p_filesz counts the bytes held in the file. p_memsz may rightly be larger, as the loader
        // fills the difference with zeros, so it is not compared.
        if (segment.p_offset > file_size || segment.p_filesz > file_size - segment.p_offset)
            return short_file("loadable segments");
    }
    if (!loadable)
        return Error::from("it has no loadable segment");
    return {};
}

// Why `fd` is not a program of `expected`'s kind; nothing when it is.
Result<void> check_elf(int fd, std::uint64_t file_size, const fs::path& path, const ElfIdentity& expected)
{
    unsigned char ident[EI_NIDENT] {};
    // A file shorter than the identification bytes gets the same answer as one with the wrong
    // magic; a failed read returns its own error.
    if (!TRY(read_at(fd, ident, sizeof ident, 0, path)) || std::memcmp(ident, ELFMAG, SELFMAG) != 0)
        return Error::from("it is not an ELF program");
    // Width and byte order are single bytes, readable in any ELF file. They must match before
    // check_layout reads wider fields such as e_machine straight into this machine's structures.
    if (ident[EI_CLASS] != expected.elf_class)
        return Error::formatted("it is a {} program, and this machine runs {} ones", class_name(ident[EI_CLASS]),
            class_name(expected.elf_class));
    if (ident[EI_DATA] != expected.byte_order)
        return Error::from("its byte order is not this machine's");
    if (ident[EI_VERSION] != EV_CURRENT)
        return Error::formatted("its ELF version {} is unknown", ident[EI_VERSION]);
    // The pointer width picks one layout at compile time. The line after the branches is reached
    // only when `expected` names another class than this process's own.
    if constexpr (sizeof(void*) == 8) {
        if (expected.elf_class == ELFCLASS64)
            return check_layout<Elf64_Ehdr, Elf64_Phdr>(fd, file_size, path, expected);
    } else {
        if (expected.elf_class == ELFCLASS32)
            return check_layout<Elf32_Ehdr, Elf32_Phdr>(fd, file_size, path, expected);
    }
    return Error::from("its width is not this program's");
}

} // namespace

Result<ElfIdentity> running_program_identity()
{
    // This link leads to the file the process is executing, even after that file has been renamed
    // or removed.
    const char* self = "/proc/self/exe";
    UniqueFd fd(::open(self, O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return system_failure(fmt::format("open {}", self), errno);
    unsigned char ident[EI_NIDENT] {};
    if (!TRY(read_at(fd.get(), ident, sizeof ident, 0, self)) || std::memcmp(ident, ELFMAG, SELFMAG) != 0)
        return Error::formatted("{} is not an ELF program", self);
    // The machine field lies at the same place in both widths, in the file's byte order, which is
    // this machine's.
    std::uint16_t machine = 0;
    // The offset is 18 in both widths: 16 identification bytes, then the two of e_type.
    if (!TRY(read_at(fd.get(), &machine, sizeof machine, offsetof(Elf64_Ehdr, e_machine), self)))
        return Error::formatted("{} is cut short", self);
    return ElfIdentity { ident[EI_CLASS], ident[EI_DATA], machine };
}

// `program` is the path that is opened, `name` only what the messages call it.
Result<void> check_staged_program(const fs::path& program, const std::string& name, const ElfIdentity& expected)
{
    auto no_executable = [&] { return Error::formatted("the update holds no executable {}", name); };
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO; the S_ISREG test
    // then refuses it.
    UniqueFd fd(::open(program.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & S_IXUSR) == 0)
        return no_executable();
    // The size comes from the same descriptor that is read, so both describe one file even if the
    // path changes meanwhile.
    auto checked = check_elf(fd.get(), static_cast<std::uint64_t>(info.st_size), program, expected);
    if (checked.is_error())
        return std::move(checked).error().context(fmt::format("the update's {} cannot run on this machine", name));
    return {};
}

} // namespace vakri
