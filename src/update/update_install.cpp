#include "update/update_install.hpp"

#include <system_error>

#include "update/update_program_check.hpp"

namespace vakri {

namespace fs = std::filesystem;

Result<void> install_update(std::string_view archive, const InstallTarget& target, const UpdateLimits& limits)
{
    fs::path install = normalized(target.install_dir);
    fs::path program = target.executable.lexically_relative(install);
    if (program.empty() || *program.begin() == "..")
        return Error::formatted("the running program {} is not inside the install directory {}",
            target.executable.string(), install.string());

    // The directory is replaced as a whole, so it must be the program's own bundle and not, say,
    // ~/.local/bin with other programs beside it.
    ArchiveTree tree = TRY(inspect_archive(archive, limits).context("unpack the update"));
    if (install.filename() != tree.top)
        return Error::formatted(
            "the running program's directory {} is not its own bundle {}; only a directory of that name is replaced",
            install.string(), quoted_name(tree.top.string()));
    // An update without the program would leave nothing to restart into.
    auto new_program = tree.nodes.find(tree.top / program);
    if (new_program == tree.nodes.end() || new_program->second.kind == ArchiveTree::Kind::Directory)
        return Error::formatted("the update holds no executable {}", program.string());
    ElfIdentity machine = TRY(running_program_identity());

    // Unpacked beside the installed directory, the swap is a rename; without the right to write
    // there, the bundle waits in the temporary directory for the elevated copy.
    bool elevate = TRY(needs_elevation(install));
    fs::path parent = install.parent_path();
    if (elevate) {
        // TMPDIR may name a directory that is gone; that fails this update, not the program.
        std::error_code error;
        parent = fs::temp_directory_path(error);
        if (error)
            return system_failure("find the temporary directory to unpack the update in", error.value());
    }
    StagedBundle staged = TRY(unpack_inspected(archive, tree, parent, install, limits, target.at_step));
    TRY(check_staged_program(staged.bundle() / program, program.string(), machine));

    if (elevate)
        return swap_install_elevated(staged, install, target.elevation_program);
    return swap_install(staged, install, target.at_step);
}

} // namespace vakri
