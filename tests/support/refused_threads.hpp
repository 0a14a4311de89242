#pragma once

#include <fstream>
#include <string>

#include <sys/resource.h>

namespace vakri::test {

// While it lives, the system refuses new threads as it does at a user's task limit: the process's
// address-space limit is lowered to a little above what it maps now, so no new thread's stack
// (8 MiB) can be mapped, while the small allocations of a call still fit. The limit holds for
// the whole process, so use it only in a death test's child, which runs the test alone.
class RefusedThreads {
public:
    RefusedThreads()
    {
        ::getrlimit(RLIMIT_AS, &m_saved);
        rlimit lowered = m_saved;
        lowered.rlim_cur = mapped_bytes() + MARGIN;
        m_applied = ::setrlimit(RLIMIT_AS, &lowered) == 0;
    }
    ~RefusedThreads() { ::setrlimit(RLIMIT_AS, &m_saved); }
    RefusedThreads(const RefusedThreads&) = delete;
    RefusedThreads& operator=(const RefusedThreads&) = delete;

    [[nodiscard]] bool applied() const { return m_applied; }

private:
    static constexpr rlim_t MARGIN = 2 * 1024 * 1024;

    static rlim_t mapped_bytes()
    {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("VmSize:"))
                return static_cast<rlim_t>(std::stoull(line.substr(7))) * 1024;
        }
        return 0;
    }

    rlimit m_saved {};
    bool m_applied = false;
};

} // namespace vakri::test
