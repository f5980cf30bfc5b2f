// What the test's stream factories record, and the full driver over a simulated handset.
#pragma once

#include "../support/driver_key_fixture.h"

#include <vector>

enum class StreamKind
{
    Render,
    Capture,
    Direct
};
struct StreamRecord
{
    StreamKind Kind;
    WAVEFORMATEX Format;
    BOOLEAN bDrivesEngine;
};
std::vector<StreamRecord>& StreamLog();
NTSTATUS& StreamCreateStatus();

// DriverEntry, AddDevice and start with the real device layer and miniport over a simulated handset.
class DriverFixture : public DriverKeyFixture
{
  protected:
    void SetUp() override
    {
        DriverKeyFixture::SetUp();
        KsimSetWdmVersion(1, 0x30);
        StreamLog().clear();
        StreamCreateStatus() = STATUS_SUCCESS;
    }

    NTSTATUS Start()
    {
        return Plug(hvsim::DefaultHandsetProfileName().c_str(), u"USB\\VID_ABCD&PID_000E&MI_00");
    }
};
