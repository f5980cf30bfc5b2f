// Capture stages driven directly: a fresh kernel per test, node references held in one place, and a ring that
// hands back what the converter wrote since the last look.
#pragma once

#include "capture/CaptureStages.h"

#include <ksim.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

constexpr double kCapturePi = 3.14159265358979323846;

class CaptureDspTest : public ::testing::Test
{
  protected:
    void SetUp() override { KsimReset(KsimDeterministic); }
    void TearDown() override
    {
        // The nodes go first, because their memory would otherwise count as left over in the pool
        // check below.
        for (IProcessingNode* p : m_Nodes)
            p->Release();
        m_Nodes.clear();
        EXPECT_EQ(KsimPoolOutstandingBlocks(0), 0u) << "pool blocks left";
    }

    // Hands the caller's reference to the fixture, which releases it in TearDown. A test must not
    // release a kept node itself, and may use it until its body ends. Null is passed through and
    // not stored.
    IProcessingNode* Keep(IProcessingNode* p)
    {
        if (p)
            m_Nodes.push_back(p);
        return p;
    }

    IProcessingNode* NewDcBlocker(USHORT wBits)
    {
        IProcessingNode* p = nullptr;
        // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
        // function that returns a pointer.
        EXPECT_EQ(CreateDcBlocker(&p, nullptr), STATUS_SUCCESS);
        CAPTURE_PCM_FORMAT f = Format(48000, wBits);
        EXPECT_EQ(p->Init(&f, sizeof(f)), STATUS_SUCCESS);
        return Keep(p);
    }

    IProcessingNode* NewVolumeStage(USHORT wBits)
    {
        IProcessingNode* p = nullptr;
        // The 16 given here is only a starting width; Init below replaces it with wBits.
        EXPECT_EQ(CreateVolumeStage(&p, 16, nullptr), STATUS_SUCCESS);
        CAPTURE_PCM_FORMAT f = Format(48000, wBits);
        EXPECT_EQ(p->Init(&f, sizeof(f)), STATUS_SUCCESS);
        return Keep(p);
    }

  public:
    // Public and static so that code outside the fixture, such as CTestRing, can build a format
    // without a test object.
    static CAPTURE_PCM_FORMAT Format(ULONG ulRate, USHORT wBits)
    {
        CAPTURE_PCM_FORMAT f = {};
        f.wFormatTag = WAVE_FORMAT_PCM;
        f.nChannels = 2;
        f.nSamplesPerSec = ulRate;
        f.wBitsPerSample = wBits;
        // Two channels of wBits / 8 bytes: 4, 6 or 8 bytes a frame for 16, 24 or 32 bits. The byte
        // rate below depends on this value, so it must be set first.
        f.nBlockAlign = USHORT(2 * wBits / 8);
        f.nAvgBytesPerSec = ulRate * f.nBlockAlign;
        return f;
    }

  protected:
    std::vector<IProcessingNode*> m_Nodes;
};

// A destination ring with guard bytes on both sides; Take() returns the bytes written since the last call.
struct CTestRing
{
    static constexpr size_t kGuard = 64;
    // The ring's pBase points into this vector, so it must not be resized after construction.
    std::vector<UCHAR> m_Storage;
    CAPTURE_RING m_Ring = {};
    // Byte offset of the next byte to hand out. Equality with ulWriteOffset means that nothing is
    // new, so a writer that advances a whole ring between two Take() calls looks idle.
    ULONG m_ulRead = 0;

    CTestRing(ULONG ulSize, ULONG ulRate, USHORT wBits)
    {
        m_Storage.assign(ulSize + 2 * kGuard, 0xA5);
        m_Ring.pBase = m_Storage.data() + kGuard;
        m_Ring.ulSize = ulSize;
        m_Ring.ulWriteOffset = 0;
        m_Ring.Format = CaptureDspTest::Format(ulRate, wBits);
    }

    bool GuardsIntact() const
    {
        for (size_t i = 0; i < kGuard; i++)
        {
            if (m_Storage[i] != 0xA5 || m_Storage[kGuard + m_Ring.ulSize + i] != 0xA5)
                return false;
        }
        return true;
    }

    std::vector<UCHAR> Take()
    {
        std::vector<UCHAR> v;
        // The read offset wraps at ulSize: with a size of 4096, a read offset of 4094 and a write
        // offset of 2, the bytes at 4094, 4095, 0 and 1 are returned in that order. The loop ends
        // only if the write offset stays below ulSize.
        while (m_ulRead != m_Ring.ulWriteOffset)
        {
            v.push_back(m_Ring.pBase[m_ulRead]);
            m_ulRead = m_ulRead + 1 == m_Ring.ulSize ? 0 : m_ulRead + 1;
        }
        return v;
    }
};

// Interleaved samples of a byte stream of the given width, as full-scale fractions.
inline std::vector<double> SamplesOf(const std::vector<UCHAR>& bytes, ULONG ulBits)
{
    std::vector<double> v;
    const ULONG cb = ulBits / 8;
    // An incomplete sample at the end is dropped. The width must be 8, 16, 24 or 32, since a cb of
    // 0 would never advance.
    for (size_t i = 0; i + cb <= bytes.size(); i += cb)
    {
        int32_t l = 0;
        // Bytes are low first and moved to the top of the word, so the sign lands in bit 31 at
        // every width. The 16-bit bytes 00 40 become 0x40000000, which is 0.5.
        for (ULONG b = 0; b < cb; b++)
            l |= int32_t(uint32_t(bytes[i + b]) << (8 * (4 - cb + b)));
        v.push_back(double(l) / 2147483648.0);
    }
    return v;
}

// The bytes keep the host's order, which matches the low-byte-first reading in SamplesOf on a
// little-endian machine.
inline std::vector<UCHAR> BytesOf16(const std::vector<SHORT>& v)
{
    std::vector<UCHAR> b(v.size() * 2);
    memcpy(b.data(), v.data(), b.size());
    return b;
}

// Amplitude (full-scale fraction) of each given frequency in x (rate fs), fitted jointly by least squares.
inline std::vector<double> FitAmplitudes(const std::vector<double>& x, double fs,
                                         const std::vector<double>& freqs)
{
    // Each frequency has a cosine and a sine unknown, so the phase need not be known. The
    // frequencies must be distinct and strictly between 0 and fs / 2, or the equations become
    // singular and the divisions below fail.
    const size_t m = 2 * freqs.size();
    std::vector<double> a(m * m, 0.0), b(m, 0.0), basis(m);
    for (size_t n = 0; n < x.size(); n++)
    {
        for (size_t k = 0; k < freqs.size(); k++)
        {
            const double w = 2 * kCapturePi * freqs[k] * double(n) / fs;
            basis[2 * k] = std::cos(w);
            basis[2 * k + 1] = std::sin(w);
        }
        for (size_t i = 0; i < m; i++)
        {
            // Builds the normal equations sample by sample: a collects the products of the basis
            // functions with each other, b their products with the signal.
            b[i] += basis[i] * x[n];
            for (size_t j = 0; j < m; j++)
                a[i * m + j] += basis[i] * basis[j];
        }
    }
    // Gaussian elimination with partial pivoting.
    for (size_t c = 0; c < m; c++)
    {
        size_t p = c;
        for (size_t r = c + 1; r < m; r++)
            if (std::fabs(a[r * m + c]) > std::fabs(a[p * m + c]))
                p = r;
        for (size_t j = 0; j < m; j++)
            std::swap(a[c * m + j], a[p * m + j]);
        std::swap(b[c], b[p]);
        for (size_t r = c + 1; r < m; r++)
        {
            const double f = a[r * m + c] / a[c * m + c];
            for (size_t j = c; j < m; j++)
                a[r * m + j] -= f * a[c * m + j];
            b[r] -= f * b[c];
        }
    }
    std::vector<double> s(m);
    // Back substitution from the last unknown. The decrement inside the test lets the unsigned
    // index reach 0 without wrapping.
    for (size_t c = m; c-- > 0;)
    {
        double d = b[c];
        for (size_t j = c + 1; j < m; j++)
            d -= a[c * m + j] * s[j];
        s[c] = d / a[c * m + c];
    }
    std::vector<double> amp(freqs.size());
    // The magnitude of the pair is independent of phase: parts of 0.3 and 0.4 give 0.5.
    for (size_t k = 0; k < freqs.size(); k++)
        amp[k] = std::hypot(s[2 * k], s[2 * k + 1]);
    return amp;
}

inline double ToDb(double x)
{
    // The floor keeps a silent signal finite, at -400 dB, where the logarithm of 0 would be minus
    // infinity.
    return 20.0 * std::log10(std::max(x, 1e-20));
}

// Runs a shell command and returns its standard output.
inline std::string RunCommand(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    // A failed start gives an empty string, the same as a command that prints nothing.
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    // Waits for the command to end. Its exit status is dropped, so callers judge success by the
    // text, and add 2>&1 when they need the error stream.
    pclose(p);
    return out;
}
