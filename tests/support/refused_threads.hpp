#pragma once

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vakri::test {

// While it lives, the system refuses new threads as it does when the user's task limit is
// reached: the task limit (RLIMIT_NPROC) is lowered to nothing. Root is exempt from that limit,
// so as root the process's tasks are counted against another account (the real user id; the
// effective one stays, and with it access to the test's files) and the calling thread gives up
// the two capabilities that lift the limit. Both come back when it goes. It changes the whole
// process, so use it only in a death test's child, which runs the test alone; spawn from the
// thread that made it.
class RefusedThreads {
public:
    RefusedThreads()
    {
        ::getrlimit(RLIMIT_NPROC, &m_saved_limit);
        if (::geteuid() == 0) {
            m_as_root = ::setresuid(NOBODY, 0, 0) == 0 && capabilities(m_saved_caps);
            __user_cap_data_struct lowered[2] = { m_saved_caps[0], m_saved_caps[1] };
            for (int cap : { CAP_SYS_RESOURCE, CAP_SYS_ADMIN })
                lowered[cap / 32].effective &= ~(1u << (cap % 32));
            m_as_root = m_as_root && set_capabilities(lowered);
        }
        rlimit lowered = m_saved_limit;
        lowered.rlim_cur = 0;
        m_applied = ::setrlimit(RLIMIT_NPROC, &lowered) == 0 && (::geteuid() != 0 || m_as_root);
    }

    ~RefusedThreads()
    {
        ::setrlimit(RLIMIT_NPROC, &m_saved_limit);
        if (m_as_root) {
            set_capabilities(m_saved_caps);
            (void)::setresuid(0, 0, 0);
        }
    }

    RefusedThreads(const RefusedThreads&) = delete;
    RefusedThreads& operator=(const RefusedThreads&) = delete;

    [[nodiscard]] bool applied() const { return m_applied; }

private:
    static constexpr uid_t NOBODY = 65534;

    static bool capabilities(__user_cap_data_struct (&data)[2])
    {
        __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
        return ::syscall(SYS_capget, &header, data) == 0;
    }

    static bool set_capabilities(const __user_cap_data_struct (&data)[2])
    {
        __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
        return ::syscall(SYS_capset, &header, data) == 0;
    }

    rlimit m_saved_limit {};
    __user_cap_data_struct m_saved_caps[2] {};
    bool m_as_root = false;
    bool m_applied = false;
};

} // namespace vakri::test
