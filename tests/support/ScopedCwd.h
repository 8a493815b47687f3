// Makes `dir` the working directory for the scope.
#ifndef LAUNCHER_TESTS_SCOPEDCWD_H
#define LAUNCHER_TESTS_SCOPEDCWD_H

#include <filesystem>
#include <string>

// Changes the working directory of the whole process, so nested scopes must end in reverse order.
// A failed restore is ignored, because an exception leaving the destructor would terminate the
// program.
class ScopedCwd
{
public:
    explicit ScopedCwd(const std::string& dir)
        : m_previous(std::filesystem::current_path())
    {
        std::filesystem::current_path(dir);
    }
    ~ScopedCwd()
    {
        std::error_code ignored;
        std::filesystem::current_path(m_previous, ignored);
    }
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
    std::filesystem::path m_previous;
};

#endif
