// NumPy and SciPy as an oracle for tests that measure signals: the inputs go to files of raw doubles, the
// script sees them as a list x of arrays (numpy as np, scipy.signal as sig) and sets y, which comes back as
// doubles. Guard a test with HV_REQUIRE_ORACLE(hvtest::HaveNumpy(), "python3-scipy").
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "oracle.h"

namespace hvtest
{

inline bool HaveNumpy()
{
    static int have = -1;
    if (have < 0)
        have = std::system("/usr/bin/python3 -c 'import numpy, scipy.signal' > /dev/null 2>&1") == 0;
    return have == 1;
}

inline std::vector<double> RunNumpy(const std::string& name, const std::string& body,
                                    const std::vector<std::vector<double>>& inputs)
{
    std::string dir = "/tmp/hv_numpy_" + std::to_string(getpid());
    std::system(("mkdir -p " + dir).c_str());
    std::string script = dir + "/" + name + ".py";
    {
        std::ofstream s(script, std::ios::trunc);
        s << "import sys\nimport numpy as np\nimport scipy.signal as sig\n"
             "x = [np.fromfile(f) for f in sys.argv[1:-1]]\n"
          << body << "\nnp.asarray(y, dtype=np.float64).tofile(sys.argv[-1])\n";
    }
    std::string command = "/usr/bin/python3 " + script;
    for (size_t i = 0; i < inputs.size(); i++)
    {
        std::string path = dir + "/" + name + "_in" + std::to_string(i);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(inputs[i].data()),
                  std::streamsize(inputs[i].size() * sizeof(double)));
        command += " " + path;
    }
    std::string output = dir + "/" + name + "_out";
    command += " " + output;
    int rc = std::system(command.c_str());
    EXPECT_EQ(rc, 0) << "the NumPy oracle failed: " << command;
    std::vector<double> y;
    if (rc == 0)
    {
        std::ifstream in(output, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        y.resize(bytes.size() / sizeof(double));
        std::copy(bytes.begin(), bytes.begin() + std::ptrdiff_t(y.size() * sizeof(double)),
                  reinterpret_cast<char*>(y.data()));
        std::system(("rm -rf " + dir).c_str());
    }
    return y;
}

} // namespace hvtest
