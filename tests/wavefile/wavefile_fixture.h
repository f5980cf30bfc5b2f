// A device object for the files' work items, the sandbox's host paths, and shell helpers for the oracles.
#pragma once

#include <gtest/gtest.h>

#include "../support/oracle.h"
#include "WaveFile.h"

#include <ksim.h>
#include <ksim_io.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Gives each test a freshly reset simulated kernel with one driver and one device object, and
// afterwards deletes both and checks that no pool block is left and no violation was recorded. The
// static helpers map kernel paths to host paths and move whole files, so a test can judge the
// bytes on disk. A test may replace the two objects, but must leave a valid pair for TearDown.
class WaveFileFixture : public testing::Test
{
  public:
    void SetUp() override
    {
        KsimReset(KsimDeterministic);
        m_Driver = KsimCreateDriverObject(u"\\Driver\\wavefile");
        ASSERT_EQ(IoCreateDevice(m_Driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &m_Device),
                  STATUS_SUCCESS);
    }
    void TearDown() override
    {
        IoDeleteDevice(m_Device);
        KsimDeleteDriverObject(m_Driver);
        // Undoes the worker count and seed a test may have set, before the next test starts.
        KsimSetWorkQueue(1, 0);
        EXPECT_EQ(KsimPoolOutstandingBlocks(0), 0u) << KsimPoolReportText();
        EXPECT_EQ(KsimViolationCount(), 0u) << KsimViolationText();
    }

    static std::string Host(const char16_t* kernelPath)
    {
        char buf[1024];
        EXPECT_TRUE(KsimSandboxPath(kernelPath, buf, sizeof buf));
        return buf;
    }
    static std::vector<uint8_t> ReadHost(const std::string& path)
    {
        std::ifstream f(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
    }
    static void WriteHost(const std::string& path, const std::vector<uint8_t>& bytes)
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    static uint32_t U32(const std::vector<uint8_t>& b, size_t at)
    {
        // A field that would run past the end reads as 0. The top byte is widened first, as
        // shifting 0x80 or more by 24 would overflow an int.
        return at + 4 <= b.size()
                   ? uint32_t(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24)
                   : 0;
    }

  protected:
    PDRIVER_OBJECT m_Driver = nullptr;
    PDEVICE_OBJECT m_Device = nullptr;
};

using hvtest::HaveTool;
using hvtest::Shell;

// A 48000 Hz 16-bit format of the recorders' layout.
inline WAVE_FILE_FORMAT RecorderFormat(ULONG rate, USHORT channels)
{
    WAVE_FILE_FORMAT f{};
    f.Format.wFormatTag = 1;
    f.Format.nChannels = channels;
    f.Format.nSamplesPerSec = rate;
    f.Format.wBitsPerSample = 16;
    f.Format.nBlockAlign = USHORT(2 * channels);
    f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
    f.Format.cbSize = 22;
    f.ValidBitsPerSample = 16;
    // Fits one or two channels only.
    f.ChannelMask = channels == 1 ? 1 : 3;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return f;
}
