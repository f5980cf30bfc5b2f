// Tests that compare with an outside tool (sox, scipy): a missing tool skips the test on a developer's
// machine, and fails it in CI (CI=true), where scripts/deps.sh installs every one.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace hvtest
{
inline bool InCi()
{
    const char* psz = std::getenv("CI");
    return psz && std::strcmp(psz, "true") == 0;
}

// What a shell command writes, its standard error included.
inline std::string Shell(const std::string& command)
{
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return out;
    char buf[512];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);
    return out;
}

inline bool HaveTool(const char* name)
{
    return Shell(std::string("command -v ") + name).find(name) != std::string::npos;
}

// The number after the first `name` in a tool's report (NAN when it is not there).
inline double NumberAfter(const std::string& text, const std::string& name)
{
    const size_t at = text.find(name);
    return at == std::string::npos ? NAN : std::atof(text.c_str() + at + name.size());
}
} // namespace hvtest

// Use at the top of a test body: returns from it when the tool is missing.
#define HV_REQUIRE_ORACLE(available, what)                                                                   \
    do                                                                                                       \
    {                                                                                                        \
        if (!(available))                                                                                    \
        {                                                                                                    \
            if (::hvtest::InCi())                                                                            \
                FAIL() << what << " is missing (scripts/deps.sh installs it)";                               \
            GTEST_SKIP() << what << " is not installed";                                                     \
        }                                                                                                    \
    } while (0)
