// What the fuzz targets share: a reader over the fuzzer's bytes, a check that stops the run and the files
// they write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// A broken invariant is a crash to the fuzzer: it keeps the input that caused it.
#define HV_FUZZ_CHECK(condition, ...)                                                                        \
    do                                                                                                       \
    {                                                                                                        \
        if (!(condition))                                                                                    \
        {                                                                                                    \
            std::fprintf(stderr, "fuzz check failed: %s: ", #condition);                                     \
            std::fprintf(stderr, __VA_ARGS__);                                                               \
            std::fprintf(stderr, "\n");                                                                      \
            std::abort();                                                                                    \
        }                                                                                                    \
    } while (0)

// Takes fields from the front of the input; past the end every field reads as zero.
class CFuzzInput
{
  public:
    CFuzzInput(const uint8_t* pData, std::size_t uSize) : m_pData(pData), m_uSize(uSize) {}

    bool Empty() const { return m_uPos >= m_uSize; }
    std::size_t Left() const { return m_uSize - m_uPos; }

    uint8_t U8() { return m_uPos < m_uSize ? m_pData[m_uPos++] : 0; }
    uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
    uint32_t U32() { return static_cast<uint32_t>(U16()) | (static_cast<uint32_t>(U16()) << 16); }

    // Up to uMax bytes, fewer at the end of the input.
    std::vector<uint8_t> Bytes(std::size_t uMax)
    {
        std::size_t n = uMax < Left() ? uMax : Left();
        std::vector<uint8_t> out(m_pData + m_uPos, m_pData + m_uPos + n);
        m_uPos += n;
        return out;
    }
    std::vector<uint8_t> Rest() { return Bytes(Left()); }

  private:
    const uint8_t* m_pData;
    std::size_t m_uSize;
    std::size_t m_uPos = 0;
};

// A folder of this process's own for targets that must write files (in memory when /dev/shm exists).
std::string FuzzScratchFolder(const char* szTag);

// Writes a file the driver opens by its kernel path (\SystemRoot\...) into the stand-in's sandbox, with
// the folders on the way.
void WriteSandboxFile(const char16_t* pwszKernelPath, const std::vector<uint8_t>& data);
