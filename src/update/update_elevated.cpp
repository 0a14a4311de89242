#include "update/update_elevated.hpp"

#include <cerrno>
#include <vector>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "update/update_support.hpp"

extern char** environ;

namespace vakri {

namespace fs = std::filesystem;

namespace {

// Runs `argv` without a shell and waits for it; descriptors above standard error stay behind.
Result<void> run_program(const std::vector<std::string>& argv)
{
    std::vector<char*> pointers;
    for (const auto& argument : argv)
        pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t child = 0;
    int error = posix_spawnp(&child, argv[0].c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        return system_failure(fmt::format("run {}", argv[0]), error);

    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return system_failure(fmt::format("wait for {}", argv[0]), errno);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return {};
    if (WIFEXITED(status))
        return Error::formatted("{} exited with status {}", argv[0], WEXITSTATUS(status));
    return Error::formatted("{} was ended by signal {}", argv[0], WTERMSIG(status));
}

// The elevated swap. The script is fixed text; the paths reach it only as "$1" to "$4". pkexec
// keeps the caller's umask, so the script sets its own and then gives every entry its mode. The
// copy makes the new files root's, like the directory they go into, and lands beside the
// installed directory so that the swap itself is a pair of renames on one file system. The two
// copies are made with mkdir, which fails on any name that exists already, and only what this run
// made is removed.
constexpr const char* ELEVATED_SWAP_SCRIPT = R"(set -eu
umask 022
bundle=$1
install=$2
new_path=$3
old_path=$4
new=
old=
cleanup() {
    if [ -n "$new" ]; then rm -rf -- "$new"; fi
    # Empty unless the old program could not be put back; then it stays for the administrator.
    if [ -n "$old" ]; then rmdir -- "$old" 2>/dev/null || true; fi
}
trap cleanup EXIT
mkdir -- "$new_path"
new=$new_path
cp -R -- "$bundle/." "$new/"
find "$new" -type d -exec chmod 0755 -- {} +
find "$new" -type f -perm /0111 -exec chmod 0755 -- {} +
find "$new" -type f ! -perm /0111 -exec chmod 0644 -- {} +
sync -f -- "$new"
mkdir -- "$old_path"
old=$old_path
mv -T -- "$install" "$old/previous"
if ! mv -T -- "$new" "$install"; then
    mv -T -- "$old/previous" "$install"
    exit 1
fi
new=
touch -- "$install" || true
if rm -rf -- "$old"; then old=; else echo "could not remove $old" >&2; fi
)";

} // namespace

Result<void> swap_install_elevated(const StagedBundle& staged, const fs::path& install_dir,
    const std::string& elevation_program)
{
    fs::path install = normalized(install_dir);
    // The copies carry the staging directory's random part: a name that nothing else beside the
    // install is likely to have, and mkdir in the script refuses one that exists.
    std::string suffix = staged.staging().filename().string();
    suffix = suffix.substr(suffix.rfind('-') + 1);
    fs::path new_copy = install.string() + ".new." + suffix;
    fs::path old_copy = install.string() + ".old." + suffix;
    TRY(run_program({ elevation_program, "/bin/sh", "-c", ELEVATED_SWAP_SCRIPT, "sh", staged.bundle().string(),
                          install.string(), new_copy.string(), old_copy.string() })
            .context(fmt::format("replace {} with administrator rights", install.string())));
    // The script leaves the old copy when it cannot remove it; the administrator learns where.
    struct stat info {};
    if (::lstat(old_copy.c_str(), &info) == 0)
        update_service_log().warn("could not remove {}", old_copy.string());
    return {};
}

} // namespace vakri
