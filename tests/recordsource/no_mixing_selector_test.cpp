// A device whose record selector cannot mix the playback into its record path: its selector node gives no
// parameter block, so the driver mixes the playback into the microphone itself. The device layer here is the
// real one; the factory double in front of it hides the selector's control node from the miniports.
#include "../capture/capture_fixture.h"

#include "AdapterCommon.h"
#include "LoopbackSource.h"
#include "Settings.h"

#include <string>
#include <vector>

namespace
{

const ULONG kTagWrapper = 'PRWT';
const ULONG kRecordSelectorNode = 21;

// Forwards everything to the device layer's CHalUsb, but reports no control node for the record selector.
class CNoMixingSelector : public IAdapterCommon,
                          public IUsbAudioDevice,
                          public IAdapterPowerManagement,
                          public CUnknown
{
  public:
    DEFINE_STD_CONSTRUCTOR(CNoMixingSelector);
    ~CNoMixingSelector() override
    {
        if (m_pPower)
            m_pPower->Release();
        if (m_pDevice)
            m_pDevice->Release();
        if (m_pCommon)
            m_pCommon->Release();
        if (m_pInner)
            m_pInner->Release();
    }
    DECLARE_STD_UNKNOWN();

    NTSTATUS Wrap(PUNKNOWN pInner)
    {
        m_pInner = pInner;
        return pInner->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&m_pCommon));
    }

    // IAdapterCommon. The chip, with the device and power interfaces, exists once Init has built it.
    NTSTATUS Init(PRESOURCELIST pList, PDEVICE_OBJECT pDevice, const HARDWARE_ID* pId) override
    {
        NTSTATUS s = m_pCommon->Init(pList, pDevice, pId);
        if (NT_SUCCESS(s))
            s = m_pInner->QueryInterface(IID_IUsbAudioDevice, reinterpret_cast<PVOID*>(&m_pDevice));
        if (NT_SUCCESS(s))
            s = m_pInner->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<PVOID*>(&m_pPower));
        return s;
    }
    PDEVICE_OBJECT GetDeviceObject() override { return m_pCommon->GetDeviceObject(); }
    NTSTATUS OpenStream(STREAM_OPEN_REQUEST* pRequest, IUsbAudioStream** ppStream) override
    {
        return m_pCommon->OpenStream(pRequest, ppStream);
    }
    NTSTATUS GetDeviceInfo(DEVICE_INFO* pInfo) override { return m_pCommon->GetDeviceInfo(pInfo); }
    NTSTATUS DispatchIoctl(PDEVICE_OBJECT pDevice, PIRP pIrp) override
    {
        return m_pCommon->DispatchIoctl(pDevice, pIrp);
    }
    BOOLEAN IsConnected() override { return m_pCommon->IsConnected(); }

    // IUsbAudioDevice
    NTSTATUS Reserved(PVOID p1, PVOID p2) override { return m_pDevice->Reserved(p1, p2); }
    NTSTATUS GetFunctionCount(PULONG pulCount) override { return m_pDevice->GetFunctionCount(pulCount); }
    NTSTATUS RegisterCapabilityHandlers(ULONG ulFunction, PVOID p) override
    {
        return m_pDevice->RegisterCapabilityHandlers(ulFunction, p);
    }
    NTSTATUS GetFunctionInfo(ULONG ulFunction, AUDIO_FUNCTION_INFO* pInfo) override
    {
        return m_pDevice->GetFunctionInfo(ulFunction, pInfo);
    }
    BOOLEAN IsLineEnabled(ULONG ulFunction, ULONG ulId) override
    {
        return m_pDevice->IsLineEnabled(ulFunction, ulId);
    }
    BOOLEAN IsNodeEnabled(ULONG ulFunction, ULONG ulId) override
    {
        return m_pDevice->IsNodeEnabled(ulFunction, ulId);
    }
    NTSTATUS FindControlNode(ULONG ulFunction, ULONG ulNodeId, CONTROL_NODE_INFO* pInfo) override
    {
        if (ulNodeId == kRecordSelectorNode)
            return STATUS_UNSUCCESSFUL;
        return m_pDevice->FindControlNode(ulFunction, ulNodeId, pInfo);
    }
    NTSTATUS SetPipeState(ULONG ulState) override { return m_pDevice->SetPipeState(ulState); }
    NTSTATUS GetDeviceProperty(ULONG ulId, PULONG pulValue) override
    {
        return m_pDevice->GetDeviceProperty(ulId, pulValue);
    }

    // IAdapterPowerManagement
    void PowerChangeState(POWER_STATE State) override { m_pPower->PowerChangeState(State); }
    NTSTATUS QueryPowerChangeState(POWER_STATE State) override
    {
        return m_pPower->QueryPowerChangeState(State);
    }
    NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES pCaps) override
    {
        return m_pPower->QueryDeviceCapabilities(pCaps);
    }

  private:
    PUNKNOWN m_pInner = nullptr;
    IAdapterCommon* m_pCommon = nullptr;
    IUsbAudioDevice* m_pDevice = nullptr;
    IAdapterPowerManagement* m_pPower = nullptr;
};

NTSTATUS CNoMixingSelector::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (IsEqualGUIDAligned(riid, IID_IUnknown) || IsEqualGUIDAligned(riid, IID_IAdapterCommon))
        *ppvObject = static_cast<IAdapterCommon*>(this);
    else if (IsEqualGUIDAligned(riid, IID_IUsbAudioDevice))
        *ppvObject = static_cast<IUsbAudioDevice*>(this);
    else if (IsEqualGUIDAligned(riid, IID_IAdapterPowerManagement))
        *ppvObject = static_cast<IAdapterPowerManagement*>(this);
    else
        return m_pInner->QueryInterface(riid, ppvObject);
    static_cast<PUNKNOWN>(*ppvObject)->AddRef();
    return STATUS_SUCCESS;
}

} // namespace

// The link seam: this replaces the device layer's factory in this test program.
NTSTATUS NewAdapterCommon(PUNKNOWN* ppUnknown)
{
    if (!ppUnknown)
        return STATUS_INSUFFICIENT_RESOURCES;
    *ppUnknown = nullptr;
    PUNKNOWN pInner = nullptr;
    NTSTATUS s = CreateHalUsb(&pInner);
    if (!NT_SUCCESS(s))
        return s;
    CNoMixingSelector* p = new (NonPagedPool, kTagWrapper) CNoMixingSelector(nullptr);
    if (!p)
    {
        pInner->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    p->AddRef();
    s = p->Wrap(pInner);
    if (!NT_SUCCESS(s))
    {
        p->Release();
        return s;
    }
    *ppUnknown = static_cast<IAdapterCommon*>(p);
    return STATUS_SUCCESS;
}

namespace
{

class NoMixingSelectorTest : public testing::Test, protected CaptureFixture
{
  protected:
    void TearDown() override
    {
        EXPECT_EQ(StopDriver(), STATUS_SUCCESS);
        EXPECT_EQ(KsimPoolOutstandingBlocks(0), 0u) << KsimPoolReportText();
    }
};

// 50 ms from the middle of the recording: the right channel is the playback's, the left the playback's plus
// the microphone's count, one step a frame.
void ExpectPlaybackMixedIn(const std::vector<int16_t>& rec, const std::vector<int16_t>& played)
{
    const size_t probe = 2 * 2400;
    ASSERT_GT(rec.size(), 2 * probe);
    const size_t at = rec.size() / 2 - (rec.size() / 2) % 2;
    size_t found = std::string::npos;
    for (size_t d = 0; d + probe <= played.size() && found == std::string::npos; d += 2)
    {
        bool same = true;
        for (size_t i = 0; i < probe && same; i += 2)
        {
            const int left = rec[at + i] - played[d + i];
            same = rec[at + i + 1] == played[d + i + 1] && left >= 0 && left < 1000;
        }
        if (same)
            found = d;
    }
    ASSERT_NE(found, std::string::npos) << "the playback is not mixed into the recording";
    int steps = 0;
    for (size_t i = 2; i < probe; i += 2)
        steps +=
            ((rec[at + i] - played[found + i]) - (rec[at + i - 2] - played[found + i - 2]) + 1000) % 1000 ==
            1;
    EXPECT_GT(steps, int(probe / 2) - 10);
}

// A stored stereo mix: from the start, the capture pin records the microphone (counting on the left, silent
// on the right) with the playback mixed in.
TEST_F(NoMixingSelectorTest, AStoredStereoMixMixesThePlaybackIntoTheMicrophoneFromTheStart)
{
    StartWithRecordSource(9);
    CountingMicrophone();
    // The selector's control holds the stored input, with no device node behind it.
    CMixerControl* pMux = nullptr;
    ASSERT_EQ(FindNodeByType(MiniportProbe(Miniport()).MixerControls(), 21, &pMux), STATUS_SUCCESS);
    EXPECT_EQ(pMux->Value[0], 9);
    if (Processor()->DcBinding())
    {
        // The samples are compared exactly: no DC blocker on the microphone.
        LONG lNoDc = 7;
        Processor()->DcBinding()->SetParam(&lNoDc, nullptr, 21);
    }

    hvhost::CaptureSession pin;
    ASSERT_EQ(pin.Open(m_Fdo, {48000, 2, 16}), STATUS_SUCCESS);
    ASSERT_EQ(pin.Run(), STATUS_SUCCESS);
    EXPECT_TRUE(Processor()->IsLoopbackMode());
    EXPECT_TRUE(Processor()->IsHardwareOpen()) << "the microphone stays open under the mix";

    std::vector<int16_t> rec, played;
    PlayToneWhileRecording(pin, &rec, &played);

    ExpectPlaybackMixedIn(rec, played);
}

// The stereo mix selected while the pin records the microphone: the playback is mixed in from then on.
TEST_F(NoMixingSelectorTest, SelectingTheStereoMixWhileRecordingMixesThePlaybackIn)
{
    StartWithRecordSource(4);
    CountingMicrophone();
    hvhost::CaptureSession pin;
    ASSERT_EQ(pin.Open(m_Fdo, {48000, 2, 16}), STATUS_SUCCESS);
    ASSERT_EQ(pin.Run(), STATUS_SUCCESS);
    EXPECT_FALSE(Processor()->IsLoopbackMode());
    ASSERT_EQ(SelectRecordSource(9), STATUS_SUCCESS);
    if (Processor()->DcBinding())
    {
        // The samples are compared exactly: no DC blocker on the microphone (the select switches it per
        // input).
        LONG lNoDc = 7;
        Processor()->DcBinding()->SetParam(&lNoDc, nullptr, 21);
    }
    EXPECT_TRUE(Processor()->IsLoopbackMode());
    EXPECT_TRUE(Processor()->IsHardwareOpen()) << "the microphone stays open under the mix";

    std::vector<int16_t> rec, played;
    PlayToneWhileRecording(pin, &rec, &played);
    ExpectPlaybackMixedIn(rec, played);
}

} // namespace
