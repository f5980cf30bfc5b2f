// Tests that compare with an outside tool (sox, scipy): a missing tool skips the test on a developer's
// machine, and fails it in CI (CI=true), where scripts/deps.sh installs every one.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace hvtest
{
inline bool InCi()
{
    const char* psz = std::getenv("CI");
    return psz && std::strcmp(psz, "true") == 0;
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
