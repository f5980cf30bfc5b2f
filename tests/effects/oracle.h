// Runs a SciPy script on vectors of doubles: each input goes to a file, the script gets the file names
// as its arguments (inputs, then the output) and writes its result as raw doubles. A missing interpreter
// or SciPy fails the test: scripts/deps.sh installs them.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace oracle
{

inline std::string TempDir()
{
    static std::string dir;
    if (dir.empty())
    {
        dir = std::string(HV_BINARY_DIR) + "/effects_oracle_" + std::to_string(getpid());
        std::system(("mkdir -p " + dir).c_str());
    }
    return dir;
}

inline void WriteDoubles(const std::string& path, const std::vector<double>& v)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * sizeof(double)));
}

inline std::vector<double> ReadDoubles(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<double> v(bytes.size() / sizeof(double));
    std::copy(bytes.begin(), bytes.begin() + std::ptrdiff_t(v.size() * sizeof(double)),
              reinterpret_cast<char*>(v.data()));
    return v;
}

// The script sees numpy as np, scipy.signal as sig, the inputs as a list x of arrays and dtft(h, w), a
// long response's spectrum at the angular frequencies w; it sets y.
inline std::vector<double> Run(const std::string& name, const std::string& body,
                               const std::vector<std::vector<double>>& inputs)
{
    std::string dir = TempDir();
    std::string script = dir + "/" + name + ".py";
    {
        std::ofstream s(script, std::ios::trunc);
        s << "import sys\nimport numpy as np\nimport scipy.signal as sig\n"
             "x = [np.fromfile(f) for f in sys.argv[1:-1]]\n"
             "dtft = lambda h, w: np.exp(-1j * np.outer(w, np.arange(len(h)))) @ h\n"
          << body << "\nnp.asarray(y, dtype=np.float64).tofile(sys.argv[-1])\n";
    }
    std::string command = "/usr/bin/python3 " + script;
    for (size_t i = 0; i < inputs.size(); i++)
    {
        std::string path = dir + "/" + name + "_in" + std::to_string(i);
        WriteDoubles(path, inputs[i]);
        command += " " + path;
    }
    std::string output = dir + "/" + name + "_out";
    command += " " + output;
    int rc = std::system(command.c_str());
    EXPECT_EQ(rc, 0) << "the SciPy oracle failed (python3-scipy from scripts/deps.sh): " << command;
    std::vector<double> result = rc == 0 ? ReadDoubles(output) : std::vector<double>();
    if (rc == 0)
    {
        std::remove(script.c_str());
        std::remove(output.c_str());
        for (size_t i = 0; i < inputs.size(); i++)
            std::remove((dir + "/" + name + "_in" + std::to_string(i)).c_str());
    }
    return result;
}

} // namespace oracle
