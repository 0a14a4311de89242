#pragma once

// Judging the staged program before the swap: a program that cannot run here would leave nothing
// to restart into once the old one is gone.

#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace vakri {

// The identity of an ELF program: what the kernel matches before it runs one.
struct ElfIdentity {
    unsigned char elf_class = 0; // ELFCLASS32 or ELFCLASS64
    unsigned char byte_order = 0; // ELFDATA2LSB or ELFDATA2MSB
    unsigned machine = 0; // EM_*
};

// The identity of the program this process runs, read from its own file.
[[nodiscard]] Result<ElfIdentity> running_program_identity();

// Checks that `program` is a regular file with its owner's execute bit (its mode, not access(),
// so that a staging directory on a noexec mount does not refuse it), and an ELF program of
// `expected`'s class, byte order and machine whose program headers and loadable segments lie
// within the file. `name` is how the errors call it.
[[nodiscard]] Result<void> check_staged_program(const std::filesystem::path& program, const std::string& name,
    const ElfIdentity& expected);

} // namespace vakri
