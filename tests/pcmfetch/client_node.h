// A client source for fetch and voice tests: serves its bytes frame by frame, zeros after the end.
#pragma once

#include <string.h>
#include <vector>

#include "../support/client_node_double.h"

// Serves client bytes (interleaved frames of ulFrameBytes); past the end it delivers silence.
class CByteClient : public CTestClientNode
{
  public:
    CByteClient(std::vector<unsigned char> bytes, ULONG ulFrameBytes, unsigned char bSilence = 0)
        : m_Bytes(std::move(bytes)), m_ulFrameBytes(ulFrameBytes), m_bSilence(bSilence)
    {
    }
    NTSTATUS STDMETHODCALLTYPE Pull(PVOID pDestination, ULONG ulFrames) override
    {
        unsigned char* p = static_cast<unsigned char*>(pDestination);
        size_t cb = static_cast<size_t>(ulFrames) * m_ulFrameBytes;
        if (m_ulFailEvery && ++m_ulFailCount % m_ulFailEvery == 0)
        {
            memset(p, 0x55, cb); // a failed read leaves no meaning in the destination
            return STATUS_UNSUCCESSFUL;
        }
        for (size_t i = 0; i < cb; i++)
        {
            p[i] = m_Offset < m_Bytes.size() ? m_Bytes[m_Offset] : m_bSilence;
            m_Offset++;
        }
        m_ulPulled += ulFrames;
        m_ulCalls++;
        return STATUS_SUCCESS;
    }
    std::vector<unsigned char> m_Bytes;
    ULONG m_ulFrameBytes;
    unsigned char m_bSilence;
    size_t m_Offset = 0;
    ULONG m_ulPulled = 0;
    ULONG m_ulCalls = 0;
    ULONG m_ulFailEvery = 0; // every n-th read fails (0: none)
    ULONG m_ulFailCount = 0;
};

inline std::vector<unsigned char> Bytes16(const std::vector<short>& samples)
{
    std::vector<unsigned char> b(samples.size() * 2);
    memcpy(b.data(), samples.data(), b.size());
    return b;
}

inline std::vector<unsigned char> Bytes24(const std::vector<int>& samples)
{
    std::vector<unsigned char> b;
    for (int s : samples)
    {
        b.push_back(static_cast<unsigned char>(s & 0xFF));
        b.push_back(static_cast<unsigned char>((s >> 8) & 0xFF));
        b.push_back(static_cast<unsigned char>((s >> 16) & 0xFF));
    }
    return b;
}
