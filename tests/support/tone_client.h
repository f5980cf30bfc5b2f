// A mono 16-bit client source at 48 kHz: a 1 kHz tone of amplitude 8000, read from frame 0 on.
#pragma once

#include "client_node_double.h"

#include <cmath>

class CToneClient : public CTestClientNode
{
  public:
    static constexpr double kHz = 1000.0;
    static constexpr double kRate = 48000.0;

    ~CToneClient() { SetSink(nullptr); }
    NTSTATUS STDMETHODCALLTYPE Pull(PVOID p, ULONG n) override
    {
        SHORT* ps = static_cast<SHORT*>(p);
        for (ULONG k = 0; k < n; k++, m_ulFrame++)
        {
            ps[k] = static_cast<SHORT>(
                std::lround(8000.0 * std::sin(2 * 3.14159265358979323846 * kHz * m_ulFrame / kRate)));
        }
        return STATUS_SUCCESS;
    }
    ULONG m_ulFrame = 0;
};
