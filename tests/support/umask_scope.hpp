#pragma once

#include <sys/stat.h>

namespace vakri::test {

// Sets the process's umask for one scope: a packer's or a user's umask that lets others write, or
// one that takes the owner's own bits.
class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : m_old(::umask(mask)) { }
    ~UmaskScope() { ::umask(m_old); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    mode_t m_old;
};

} // namespace vakri::test
