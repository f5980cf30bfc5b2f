// The biquad cascade and the FFTs against SciPy and NumPy, tools nobody here wrote.

#include <IppDispatch.h>
#include <ipps.h>

#include <gtest/gtest.h>
#include "../support/oracle.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// Debian's interpreter, where python3-scipy installs.
const char kPython[] = "/usr/bin/python3";

// Python's output is thrown away and its exit status decides: zero means that both imports worked,
// while a missing interpreter or module gives a nonzero status.
bool HaveScipy()
{
    std::string command = std::string(kPython) + " -c 'import scipy.signal, numpy' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// The process id keeps programs running side by side from sharing files. Within one process the
// same name gives the same path, so each FFT order reuses the files of the one before.
std::string TempPath(const char* pszName)
{
    return std::string(::testing::TempDir()) + "ipp_oracle_" + std::to_string(getpid()) + "_" + pszName;
}

// Writes bare native doubles without a header, which is what NumPy's fromfile reads by default.
// The stream closes on return, so the data is in the file before Python starts.
void WriteDoubles(const std::string& path, const std::vector<double>& values)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * sizeof(double)));
}

// Opening at the end makes tellg the file size, so 4096 bytes become 512 doubles; the position
// then has to go back to the start before reading.
std::vector<double> ReadDoubles(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<double> values(size_t(in.tellg()) / sizeof(double));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(values.data()), std::streamsize(values.size() * sizeof(double)));
    return values;
}

TEST(IppKitOracle, BiquadCascadeMatchesScipySosfilt)
{
    HV_REQUIRE_ORACLE(HaveScipy(), "python3-scipy");
    // A 4th-order Butterworth low-pass and a peaking section, as SciPy's second-order sections (a0 = 1).
    const std::vector<double> taps = {0.0048, 0.0096,  0.0048, 1.0,    -1.4891, 0.5666, 1.0, 2.0,     1.0,
                                      1.0,    -1.7115, 0.7752, 1.0207, -1.8913, 0.8839, 1.0, -1.8913, 0.9046};
    std::mt19937 rng(4);
    std::normal_distribution<double> g(0.0, 0.3);
    std::vector<double> input(512);
    for (auto& v : input)
    {
        v = g(rng);
    }
    const std::string tapsPath = TempPath("taps"), inputPath = TempPath("in"), outputPath = TempPath("out");
    WriteDoubles(tapsPath, taps);
    WriteDoubles(inputPath, input);
    // The 18 taps reshape to three rows of b0 b1 b2 a0 a1 a2. The kit takes its taps in the same
    // order, so both sides filter with the same array.
    std::string command = std::string(kPython) +
                          " -c 'import numpy as n, scipy.signal as s, sys; "
                          "t = n.fromfile(sys.argv[1]).reshape(-1, 6); x = n.fromfile(sys.argv[2]); "
                          "s.sosfilt(t, x).tofile(sys.argv[3])' " +
                          tapsPath + " " + inputPath + " " + outputPath;
    ASSERT_EQ(0, std::system(command.c_str()));
    std::vector<double> expected = ReadDoubles(outputPath);
    ASSERT_EQ(input.size(), expected.size());

    // The driver's way: two blocks of 256 through one state.
    IppsIIRState_64f* pState = nullptr;
    // Three sections are 18 taps divided by 6. The null delay line starts the state at rest, as
    // sosfilt does when it gets no initial conditions.
    ASSERT_EQ(ippStsNoErr, ippsIIRInitAlloc_BiQuad_64f(&pState, taps.data(), 3, nullptr));
    std::vector<double> output(512);
    ASSERT_EQ(ippStsNoErr, ippsIIR_64f(input.data(), output.data(), 256, pState));
    // SciPy filtered all 512 samples in one go, so a state lost between the blocks would show from
    // sample 256 on.
    ASSERT_EQ(ippStsNoErr, ippsIIR_64f(input.data() + 256, output.data() + 256, 256, pState));
    ippsIIRFree_64f(pState);
    for (size_t i = 0; i < output.size(); ++i)
    {
        ASSERT_NEAR(expected[i], output[i], 1e-12) << "sample " << i;
    }
    std::remove(tapsPath.c_str());
    std::remove(inputPath.c_str());
    std::remove(outputPath.c_str());
}

TEST(IppKitOracle, FftsMatchNumpy)
{
    HV_REQUIRE_ORACLE(HaveScipy(), "python3-scipy");
    std::mt19937 rng(6);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int order : {6, 7, 9})
    {
        const size_t n = size_t(1) << order;
        std::vector<double> interleaved(2 * n);
        for (auto& v : interleaved)
        {
            // Rounding to float makes each value exact in both precisions, so the 32-bit transform
            // gets the very input that NumPy reads as doubles.
            v = static_cast<float>(u(rng));
        }
        const std::string inputPath = TempPath("fft_in"), outputPath = TempPath("fft_out");
        WriteDoubles(inputPath, interleaved);
        // Orders 6 and 7 as the AC-3 transform uses them (divided by N), 9 as the virtualiser does
        // (unscaled).
        std::string scale = order == 9 ? "1.0" : "1.0 / " + std::to_string(n);
        // The complex view pairs neighbouring doubles as real and imaginary parts, so 128 doubles
        // become 64 points for order 6, and the result is viewed back the same way. The scale is
        // pasted in as text, for example 1.0 / 64.
        std::string command = std::string(kPython) +
                              " -c 'import numpy as n, sys; x = n.fromfile(sys.argv[1]).view(n.complex128); "
                              "(n.fft.fft(x) * " +
                              scale + ").view(n.float64).tofile(sys.argv[2])' " + inputPath + " " +
                              outputPath;
        ASSERT_EQ(0, std::system(command.c_str()));
        std::vector<double> expected = ReadDoubles(outputPath);
        ASSERT_EQ(2 * n, expected.size());
        // The largest real or imaginary part sets the tolerance, because the rounding error of an
        // FFT grows with the size of the whole spectrum and not with that of a single bin.
        double peak = 0;
        for (double v : expected)
        {
            peak = std::max(peak, std::fabs(v));
        }
        if (order == 9)
        {
            IppsFFTSpec_C_32fc* pSpec = nullptr;
            ASSERT_EQ(ippStsNoErr,
                      ippsFFTInitAlloc_C_32fc(&pSpec, order, IPP_FFT_NODIV_BY_ANY, ippAlgHintAccurate));
            std::vector<Ipp32fc> src(n), dst(n);
            for (size_t i = 0; i < n; ++i)
            {
                src[i] = Ipp32fc{float(interleaved[2 * i]), float(interleaved[2 * i + 1])};
            }
            ASSERT_EQ(ippStsNoErr, ippsFFTFwd_CToC_32fc(src.data(), dst.data(), pSpec, nullptr));
            // Freed before the comparison, because a failing ASSERT returns from the test at once
            // and would skip a later free.
            ippsFFTFree_C_32fc(pSpec);
            for (size_t k = 0; k < n; ++k)
            {
                ASSERT_NEAR(expected[2 * k], dst[k].re, 2e-6 * peak) << "bin " << k;
                ASSERT_NEAR(expected[2 * k + 1], dst[k].im, 2e-6 * peak) << "bin " << k;
            }
        }
        else
        {
            IppsFFTSpec_C_64fc* pSpec = nullptr;
            ASSERT_EQ(ippStsNoErr,
                      ippsFFTInitAlloc_C_64fc(&pSpec, order, IPP_FFT_DIV_FWD_BY_N, ippAlgHintAccurate));
            std::vector<Ipp64fc> data(n);
            // The copy relies on Ipp64fc being two doubles, real part first, which is the layout
            // of the interleaved array.
            std::memcpy(data.data(), interleaved.data(), n * sizeof(Ipp64fc));
            ASSERT_EQ(ippStsNoErr, ippsFFTFwd_CToC_64fc(data.data(), data.data(), pSpec, nullptr));
            ippsFFTFree_C_64fc(pSpec);
            for (size_t k = 0; k < n; ++k)
            {
                ASSERT_NEAR(expected[2 * k], data[k].re, 1e-14 * peak) << "bin " << k;
                ASSERT_NEAR(expected[2 * k + 1], data[k].im, 1e-14 * peak) << "bin " << k;
            }
        }
        std::remove(inputPath.c_str());
        std::remove(outputPath.c_str());
    }
}

} // namespace
