#pragma once
// A full disk without root or mounts: while a FileSizeLimit lives, no file of this process can grow
// beyond `bytes`. A write that crosses the limit stops short at it, the next one fails with EFBIG
// (SIGXFSZ is ignored meanwhile, so the process is not killed), exactly like a disk that fills up
// partway. Only the soft limit is lowered, so the old limit comes back when the object goes.
//
//   {
//       test::FileSizeLimit limit(4096);
//       EXPECT_FALSE(jsonfile::writeAtomically(path, QByteArray(8000, 'x')).ok());
//   }
//
// The limit is process-wide: keep other threads of the test from writing files meanwhile.

#include <csignal>
#include <sys/resource.h>

namespace uvo::test {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        m_savedHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = m_saved;
        lowered.rlim_cur = bytes;
        m_active = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_savedHandler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    // False when the limit could not be set (the test cannot show anything then).
    bool active() const { return m_active; }

private:
    rlimit m_saved{};
    void (*m_savedHandler)(int) = SIG_DFL;
    bool m_active = false;
};

}  // namespace uvo::test
