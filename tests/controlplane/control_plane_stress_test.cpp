// A control program changes the driver's settings while sound plays, as a mixer panel does. Free-running
// kernel (real threads, real time), the timer DPC on processors of its own: render streams play (2D, 3D, and
// 3D with the global reverb and an EAX 2.0 environment), the capture pin and a voice recorder record, and
// other threads drive, for a bounded time and only through the filters' automation tables, the pins and the
// device controls, every item a control program reaches: the driver settings set, the wave filter's node
// items, the 3D listener, buffer, EAX 2.0, I3DL2 and extent sets, the streams' volume and frequency, the
// topology's mixer controls and record source, the user event from several processes, and stream open,
// close, RUN, PAUSE, STOP and SetFormat.
//
// Asserts: every request a control program makes correctly is answered, every byte the engine took from a
// stream shows in that stream's position (whole buffers aside, which the port's sampling may skip on a
// loaded machine), the capture pin and the recorder got data, and nothing is left in any pool tag at the
// end. The sanitizer builds find the rest.
//
// HV_STRESS_SECONDS sets the time the control threads run (default 2); docs/locks.md has the longer run.
#include <gtest/gtest.h>

#include "../support/driver_key_fixture.h"
#include "../support/miniport_probe.h"

#include "DriverSettingsProperty.h"
#include "FeatureObjects.h"
#include "FilterTableWriter.h"
#include "MixerControl.h"
#include "Record.h"
#include "RenderStream.h"
#include "TopologyDescriptor.h"
#include "UserEvent.h"
#include "WaveDescriptor.h"
#include "WaveFilterTables.h"
#include "PropertySetIds.h"

#include <ksim.h>
#include <pcsim.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

// Plugs one device, then sets eight threads on it until a shared deadline: three players, a
// settings panel, a mixer, two event clients and a recorder. Each player owns its pins and
// compares, for every run that leaves RUN, the bytes the engine pulled with the distance the
// position moved. Workers write failures to a locked log or to counters, which the test thread
// turns into test results once all have joined. Then a new stream must still play, the driver is
// stopped, and the pools must be empty.
const char16_t kFullFeatureId[] = u"USB\\VID_ABCD&PID_1234&MI_00"; // every extended function
const char* const kHandset = "t4a0-315";                           // six channels and a microphone

double StressSeconds()
{
    // atof gives 0 for text that is not a number, so an unset, unreadable, zero or negative
    // setting ends up as 2 seconds. A fraction works too: "0.5" runs the threads for 500 ms.
    const char* text = std::getenv("HV_STRESS_SECONDS");
    const double seconds = text ? std::atof(text) : 0.0;
    return seconds > 0 ? seconds : 2.0;
}

// Failures seen on the worker threads, reported on the test's thread.
struct FailureLog
{
    // Guards lines while the workers run. The test thread reads lines without it, which holds only
    // because it does so after joining every worker.
    std::mutex lock;
    std::vector<std::string> lines;
    void Add(const std::string& line)
    {
        std::lock_guard<std::mutex> hold(lock);
        // Failures past the fortieth are dropped, so a request that fails on every turn cannot
        // flood the report. The first ones logged are the ones kept.
        if (lines.size() < 40)
            lines.push_back(line);
    }
};

// Gives the bit pattern of a float, not its rounded value: 1.0f becomes 0x3F800000. Property
// values travel as 32-bit words here, so one ULONG field can carry either an integer or a float.
ULONG AsUlong(float f)
{
    ULONG u;
    std::memcpy(&u, &f, sizeof(u));
    return u;
}

// Holds what the threads share: the render pin, the node numbers, the formats and the topology
// controls. SetUp fills all of it before any thread starts and nothing changes it afterwards, so
// the threads read it without a lock.
class ControlPlaneStress : public DriverKeyFixture
{
  protected:
    void SetUp() override
    {
        // The kernel mode, the processor count and the violation mode are set before Plug, so the
        // driver starts under them.
        KsimReset(KsimFreeRunning);
        pcsim::Reset();
        KsimSetProcessorCount(4);
        KsimSetViolationMode(KsimViolationRecord);
        // The filter tables of the stereo virtualiser, so switching it on makes one.
        char path[1024];
        // KsimSandboxPath turns the driver's path into one on the host. The directory has to exist
        // before WriteFile, and the file has to be there before the settings panel first switches
        // a virtualiser.
        ASSERT_TRUE(KsimSandboxPath(u"\\SystemRoot\\System\\HviFltr.dll", path, sizeof(path)));
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        ASSERT_TRUE(filtertable::WriteFile(path, filtertable::EncodeFile(filtertable::DesignedBlocks())));
        // Only the parent directory of this path is made; no file x is written. The recorder
        // thread later has the driver put its r0.wav to r3.wav there.
        ASSERT_TRUE(KsimSandboxPath(u"\\??\\C:\\stress\\x", path, sizeof(path)));
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // Stored ahead of Plug, so the value is in place when the driver starts.
        Store(u"VmRecord", 1); // the recorder of the played audio
        ASSERT_EQ(Plug(kHandset, kFullFeatureId), STATUS_SUCCESS);
        ASSERT_NE(Miniport(), nullptr);
        m_ulRenderPin = FirstPcmRenderPin(m_Fdo);
        // A search that finds nothing gives ~0u, here and for the nodes below.
        ASSERT_NE(m_ulRenderPin, ~0u);
        m_ul3dNode = FindWaveNode(MiniportProbe(Miniport()).Wave(), WAVE_NODE_3D);
        m_ulVolumeNode = FindWaveNode(MiniportProbe(Miniport()).Wave(), WAVE_NODE_VOLUME);
        m_ulVolume2Node = FindWaveNode(MiniportProbe(Miniport()).Wave(), WAVE_NODE_VOLUME2);
        m_ulSrcNode = FindWaveNode(MiniportProbe(Miniport()).Wave(), WAVE_NODE_SRC);
        m_ulDacNode = FindWaveNode(MiniportProbe(Miniport()).Wave(), WAVE_NODE_DAC);
        // Only the 3D and the rate node are required, because the players use them without a
        // check. The volume and DAC nodes may be missing; the code that uses those tests for ~0u
        // first.
        ASSERT_NE(m_ul3dNode, ~0u);
        ASSERT_NE(m_ulSrcNode, ~0u);
        const struct
        {
            ULONG channels, bits, rate;
        } formats[] = {{2, 16, 48000}, {1, 16, 22050}, {2, 16, 44100}, {1, 16, 48000}, {6, 16, 48000}};
        // The order matters, since the players choose formats by index: the 2D player starts at 0
        // and switches to 2, 3 or 4, the 3D player uses 1 and the reverb player 3. An entry put in
        // the middle would change what each of them plays.
        for (const auto& f : formats)
        {
            // The same bit depth and the same rate are given for both ends of the range, so the
            // intersection has one format to answer with.
            KSDATARANGE_AUDIO range =
                WaveAudioRange(KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, f.channels,
                               f.bits, f.bits, f.rate, f.rate);
            m_aFormats.emplace_back();
            ASSERT_EQ(pcsim::Intersect(m_Fdo, "AA_Wave", m_ulRenderPin, &range.DataRange, &m_aFormats.back()),
                      STATUS_SUCCESS);
        }
        // The topology's mixer controls by what their nodes answer.
        const PCFILTER_DESCRIPTOR* pTopology = MiniportProbe(Miniport()).Topology().pDescriptor;
        ASSERT_NE(pTopology, nullptr);
        for (ULONG n = 0; n < pTopology->NodeCount; n++)
        {
            // A node is sorted by the address of its automation table, not by its node type. Nodes
            // with another table are left out, so the mixer thread sends each control only the one
            // property kept with it.
            const PCAUTOMATION_TABLE* pTable = pTopology->Nodes[n].AutomationTable;
            if (pTable == TopologyAutomationTable(TOPOLOGY_TABLE_VOLUME))
                m_aTopologyControls.push_back({n, KSPROPERTY_AUDIO_VOLUMELEVEL});
            else if (pTable == TopologyAutomationTable(TOPOLOGY_TABLE_MUTE))
                m_aTopologyControls.push_back({n, KSPROPERTY_AUDIO_MUTE});
            else if (pTable == TopologyAutomationTable(TOPOLOGY_TABLE_MUX))
                m_aTopologyControls.push_back({n, KSPROPERTY_AUDIO_MUX_SOURCE});
        }
        ASSERT_FALSE(m_aTopologyControls.empty());
    }

    void TearDown() override
    {
        // The base class finishes with the device first, while the kernel still runs as the test
        // had it. One processor and the deterministic mode are then set again, so that later tests
        // in this process do not inherit free-running threads.
        DriverKeyFixture::TearDown();
        KsimSetProcessorCount(1);
        KsimReset(KsimDeterministic);
    }

    const KSDATAFORMAT* Format(size_t i) const
    {
        // Points into m_aFormats, so it stays valid only while that vector is not changed; after
        // SetUp nothing changes it.
        return reinterpret_cast<const KSDATAFORMAT*>(m_aFormats[i].data());
    }

    // Sends one item of the driver settings set to the topology filter itself, not to one of its
    // nodes. The returned size is dropped, so callers learn only the status.
    NTSTATUS Settings(ULONG ulId, ULONG ulVerb, void* pValue, ULONG cb)
    {
        ULONG got = 0;
        return pcsim::Property(m_Fdo, "AA_Topology", nullptr, KSPROPSETID_DriverSettings, ulId, ulVerb,
                               KSFILTER_NODE, nullptr, 0, pValue, cb, &got);
    }
    // Takes the record by value, so whatever happens to the buffer during the request, the
    // caller's record keeps its contents. The size sent is that of the record's type, so the type
    // passed has to be the one the item expects.
    template <class R> NTSTATUS SetItem(ULONG ulId, R record)
    {
        return Settings(ulId, KSPROPERTY_TYPE_SET, &record, sizeof(R));
    }
    // The answer is written straight into the caller's record, which must therefore live until the
    // call returns.
    template <class R> NTSTATUS GetItem(ULONG ulId, R* pRecord)
    {
        return Settings(ulId, KSPROPERTY_TYPE_GET, pRecord, sizeof(R));
    }

    // A node property of a pin's stream on the wave filter.
    NTSTATUS PinProperty(pcsim::Pin* pPin, REFGUID set, ULONG ulId, ULONG ulVerb, ULONG ulNode,
                         ULONG ulInstance, void* pValue, ULONG cb)
    {
        // The instance goes along as the data behind the node number. It is a parameter of this
        // call, so its address is good until the request returns.
        ULONG got = 0;
        return pcsim::Property(m_Fdo, "AA_Wave", pPin, set, ulId, ulVerb, ulNode, &ulInstance,
                               sizeof(ulInstance), pValue, cb, &got);
    }

    struct TopologyControl
    {
        ULONG ulNode, ulProperty;
    };

    ULONG m_ulRenderPin = 0, m_ul3dNode = 0, m_ulVolumeNode = 0, m_ulVolume2Node = 0, m_ulSrcNode = 0,
          m_ulDacNode = 0;
    std::vector<std::vector<uint8_t>> m_aFormats;
    std::vector<TopologyControl> m_aTopologyControls;
};

// One render pin and its ledger: what the engine pulled from it against how far its position moved.
struct PlayedPin
{
    // Owned by the player that opened it and deleted in that player's Close. Copies of this struct
    // share the pointer, so only the one in the player's list may be closed.
    pcsim::Pin* pPin = nullptr;
    size_t iFormat = 0;
    // Both readings are taken together when RUN succeeds and mean something only until the pin
    // leaves RUN. The next RUN replaces them.
    ULONGLONG ullPulledAtRun = 0, ullPositionAtRun = 0;
};

TEST_F(ControlPlaneStress, EverySettingWhileStreamsPlayAndRecord)
{
    // One end time for all workers, fixed before the first thread starts, so thread start-up and
    // opening pins count against it. The default of 2.0 becomes 2000 ms.
    const auto deadline = Clock::now() + std::chrono::milliseconds(long(StressSeconds() * 1000));
    FailureLog log;
    // Atomic because several workers add to them at once.
    std::atomic<ULONGLONG> ullPlayed{0};
    std::atomic<ULONG> ulSegments{0}, ulRequests{0};
    // Workers report through this and not through test macros. Callers that pass 0 as the status
    // have compared the result themselves, so "status 0" in such a line does not mean that the
    // call succeeded.
    auto Expect = [&](bool bOk, const std::string& what, NTSTATUS status) {
        if (!bOk)
            log.Add(what + ": status " + std::to_string(long(status)));
    };
    CMainMiniport* const pMiniport = Miniport();

    // The engine's pulls and the pin's position, read while the pass cannot run (the miniport mutex keeps
    // it out, as it keeps out every configuration path).
    auto Ledger = [&](pcsim::Pin* pPin, ULONGLONG* pullPulled, ULONGLONG* pullPosition) {
        // QueryInterface takes a reference, which the Release at the end gives back. Without it
        // every reading would keep the stream alive and show up as a leak when the driver goes.
        IMiniportWaveCyclicStream* pStream = nullptr;
        pPin->Stream()->QueryInterface(IID_CRenderStream, reinterpret_cast<PVOID*>(&pStream));
        CRenderStream* pRender = static_cast<CRenderStream*>(pStream);
        // Both numbers have to belong to the same moment. A pass between the two readings would
        // pull more bytes, and the comparison would report a difference that is not there.
        pMiniport->LockConfiguration();
        KSAUDIO_POSITION position = {};
        pPin->GetAudioPosition(&position);
        *pullPulled = pRender->BytesPulled();
        *pullPosition = position.PlayOffset;
        pMiniport->UnlockConfiguration();
        pStream->Release();
    };
    // The end of a run: every byte pulled since the run began shows in the position.
    auto LeaveRun = [&](PlayedPin& p, KSSTATE state, const char* who) {
        ULONGLONG ullPulled = 0, ullPosition = 0;
        Ledger(p.pPin, &ullPulled, &ullPosition);
        // Unsigned differences: if the position went backwards, ullMoved wraps to a huge number
        // and is caught below as moving further than the engine pulled.
        const ULONGLONG ullTaken = ullPulled - p.ullPulledAtRun, ullMoved = ullPosition - p.ullPositionAtRun;
        // The position may lag by whole buffers but by nothing else. With a buffer of 4096 bytes,
        // 10000 pulled and 5904 moved leaves 4096, which passes; 10000 pulled and 5000 moved
        // leaves 5000, whose remainder of 904 is logged.
        const ULONG ulBuffer = p.pPin->DmaChannel()->BufferSize();
        if (ullPulled < p.ullPulledAtRun || ullMoved > ullTaken || (ullTaken - ullMoved) % ulBuffer != 0)
            log.Add(std::string(who) + ": pulled " + std::to_string(ullTaken) + " bytes, position moved " +
                    std::to_string(ullMoved));
        ullPlayed += ullTaken;
        ulSegments++;
        // The state changes only after the ledger was read, so the figures describe the stream
        // while it was still in RUN. Bytes pulled between the reading and this call are not
        // counted.
        Expect(p.pPin->SetState(state) == STATUS_SUCCESS, std::string(who) + " leaving RUN", 0);
    };
    auto Run = [&](PlayedPin& p, const char* who) {
        // The readings are taken after RUN succeeded, when the engine may already have pulled
        // something. That does no harm, because both values come from one locked reading and only
        // differences from them are used.
        const NTSTATUS s = p.pPin->SetState(KSSTATE_RUN);
        Expect(s == STATUS_SUCCESS, std::string(who) + " RUN", s);
        if (s == STATUS_SUCCESS)
            Ledger(p.pPin, &p.ullPulledAtRun, &p.ullPositionAtRun);
    };

    // Players: 0 plays 2D and changes format; 1 plays 3D; 2 plays 3D with the global reverb and an EAX 2.0
    // environment. Each owns its pins and sends their node properties.
    auto Player = [&](int iKind) {
        // A fixed seed for each kind gives a player the same numbers in every run. How its
        // requests fall between those of the other threads still differs from run to run.
        std::mt19937 rng(7001u + iKind);
        const char* who = iKind == 0 ? "2D player" : iKind == 1 ? "3D player" : "reverb player";
        std::vector<PlayedPin> pins;
        std::vector<uint8_t> data(4096);
        for (size_t i = 0; i < data.size(); i++)
            data[i] = uint8_t(rng());
        auto Open = [&] {
            PlayedPin p;
            // The 2D player gets stereo at 48000, the 3D player mono at 22050 and the reverb
            // player mono at 48000.
            p.iFormat = iKind == 0 ? 0 : iKind == 1 ? 1 : 3;
            NTSTATUS s = pcsim::OpenPin(m_Fdo, "AA_Wave", m_ulRenderPin, Format(p.iFormat), &p.pPin);
            Expect(s == STATUS_SUCCESS, std::string(who) + " open", s);
            // A pin that did not open is not added to the list. With an empty list the main loop
            // tries again at once, until the deadline.
            if (s != STATUS_SUCCESS)
                return;
            if (iKind > 0)
            {
                // A 3D client sets its parameters before it plays: the engine buffer is made now.
                float afPosition[3] = {1.0f, 0.0f, 2.0f};
                s = PinProperty(p.pPin, KSPROPSETID_DirectSound3DBuffer, 1, KSPROPERTY_TYPE_SET, m_ul3dNode,
                                0, afPosition, sizeof(afPosition));
                Expect(s == STATUS_SUCCESS, std::string(who) + " 3D position before play", s);
            }
            if (iKind == 2)
            {
                // Gives an environment from 0 to 25.
                LONG lEnvironment = LONG(rng() % 26);
                // An EAX 2.0 environment, then the global reverb (which, once it holds the model, makes the
                // engine refuse EAX 2.0 sets).
                s = PinProperty(p.pPin, DSPROPSETID_Eax20Listener, 11, KSPROPERTY_TYPE_SET, m_ul3dNode, 0,
                                &lEnvironment, sizeof(lEnvironment));
                Expect(s == STATUS_SUCCESS || s == STATUS_NOT_IMPLEMENTED, "EAX 2.0 environment", s);
                // Thirteen 32-bit words, integers and float bit patterns mixed. AsUlong is needed
                // for the floats, as a plain conversion would turn 0.5f into 0.
                ULONG aulReverb[13] = {
                    3, AsUlong(0.5f), AsUlong(1.49f), AsUlong(0.8f), 0, 0, 0, 0, 0, 0, 0, 0, 1};
                s = PinProperty(p.pPin, DSPROPSETID_EngineControl, 6, KSPROPERTY_TYPE_SET, m_ul3dNode, 0,
                                aulReverb, sizeof(aulReverb));
                Expect(s == STATUS_SUCCESS, "global reverb", s);
            }
            // Added only after its parameters were sent, so the main loop never picks a
            // half-prepared pin. Adding can move the whole list, which is why the loop takes its
            // reference only on a turn that opens nothing.
            pins.push_back(p);
        };
        auto Close = [&](size_t i) {
            // A running pin goes through LeaveRun first, so closing it does not skip the
            // comparison of bytes and position.
            if (pins[i].pPin->State() == KSSTATE_RUN)
                LeaveRun(pins[i], KSSTATE_PAUSE, who);
            pins[i].pPin->Close();
            delete pins[i].pPin;
            // Erasing shifts the later entries, so references into the list are no longer good
            // after a Close. The main loop does not touch its pin again in the turn that closes
            // one.
            pins.erase(pins.begin() + long(i));
        };
        while (Clock::now() < deadline)
        {
            // An empty list always opens a pin. With one or two pins open, about one turn in
            // sixteen adds another, and three is the limit.
            if (pins.empty() || (pins.size() < 3 && rng() % 16 == 0))
            {
                Open();
                continue;
            }
            PlayedPin& p = pins[rng() % pins.size()];
            // Stays true for the whole turn, because no other thread changes the state of this
            // player's pins.
            const KSSTATE state = p.pPin->State();
            ulRequests++;
            // The repeated labels set the weights: RUN has 3 of 16 draws, the 3D sets 4 and Write
            // 2. For the 2D player the four 3D draws are writes as well, which makes 6.
            switch (rng() % 16)
            {
            case 0:
            case 1:
            case 2:
                // A pin already in RUN is left alone; running it again would replace the readings
                // its ledger started from.
                if (state != KSSTATE_RUN)
                    Run(p, who);
                break;
            case 3:
                if (state == KSSTATE_RUN)
                    LeaveRun(p, KSSTATE_PAUSE, who);
                break;
            case 4:
                // Only a pin leaving RUN has a ledger to check. From any other state the STOP is
                // sent directly.
                if (state == KSSTATE_RUN)
                    LeaveRun(p, KSSTATE_STOP, who);
                else
                    Expect(p.pPin->SetState(KSSTATE_STOP) == STATUS_SUCCESS, std::string(who) + " STOP", 0);
                break;
            case 5:
                // A format change needs a stream that does not run; the 3D streams keep theirs.
                if (iKind == 0)
                {
                    // Leaving RUN here also checks the bytes played in the old format before it is
                    // replaced.
                    if (state == KSSTATE_RUN)
                        LeaveRun(p, KSSTATE_PAUSE, who);
                    // Alternates between format 0 and one of the others: from 0 a draw of 1 gives
                    // 2 + 1 = 3, and from 3 the next change goes back to 0. The new format
                    // therefore always differs from the current one.
                    const size_t iFormat = p.iFormat == 0 ? 2 + rng() % 3 : 0;
                    const NTSTATUS s = p.pPin->SetFormat(Format(iFormat));
                    Expect(s == STATUS_SUCCESS, "SetFormat", s);
                    // The index follows only a change that succeeded, so it keeps naming the
                    // format the pin has.
                    if (s == STATUS_SUCCESS)
                        p.iFormat = iFormat;
                }
                break;
            case 6: {
                // Volume levels count in steps of 1/65536 dB, so whole decibels sit in the upper
                // 16 bits: a draw of 6 gives -6 * 65536 = -393216, which is -6 dB. The range is 0
                // to -39 dB.
                LONG lLevel = -LONG(rng() % 40) << 16;
                // Channel -1 addresses all channels with one request.
                LONG lChannel = -1;
                const ULONG ulNode = rng() % 2 ? m_ulVolumeNode : m_ulVolume2Node;
                if (ulNode != ~0u)
                {
                    ULONG got = 0;
                    const NTSTATUS s =
                        pcsim::Property(m_Fdo, "AA_Wave", p.pPin, KSPROPSETID_Audio,
                                        KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_SET, ulNode, &lChannel,
                                        sizeof(lChannel), &lLevel, sizeof(lLevel), &got);
                    Expect(s == STATUS_SUCCESS, "stream volume", s);
                }
                break;
            }
            case 7: {
                // The rate is set and read back, but only the two statuses are checked; the value
                // returned is not compared with the one sent.
                static const ULONG kRates[] = {22050, 32000, 44100, 48000};
                ULONG ulRate = kRates[rng() % 4];
                NTSTATUS s = PinProperty(p.pPin, KSPROPSETID_Audio, KSPROPERTY_AUDIO_SAMPLING_RATE,
                                         KSPROPERTY_TYPE_SET, m_ulSrcNode, 0, &ulRate, sizeof(ulRate));
                Expect(s == STATUS_SUCCESS, "stream frequency", s);
                s = PinProperty(p.pPin, KSPROPSETID_Audio, KSPROPERTY_AUDIO_SAMPLING_RATE,
                                KSPROPERTY_TYPE_GET, m_ulSrcNode, 0, &ulRate, sizeof(ulRate));
                Expect(s == STATUS_SUCCESS, "stream frequency get", s);
                break;
            }
            case 8:
            case 9:
            case 10:
            case 11: {
                if (iKind == 0)
                {
                    // The 2D player sends no 3D parameters and uses these draws to feed its
                    // stream.
                    p.pPin->Write(data.data(), ULONG(data.size()));
                    break;
                }
                // The 3D sets: buffer, listener (deferred and committed, listeners made and freed), EAX 2.0
                // and I3DL2 listener and buffer (their model switches rebuild the graph), extent.
                struct Item
                {
                    // One request: the set, the item's id, the bytes to send, the word to fill
                    // them with, and whether it is a get.
                    const GUID* set;
                    ULONG id, cb, value;
                    bool get;
                };
                const ULONG ulInstance = rng() % 3;
                // Built anew on each such turn, so the values are fresh. Every entry draws its
                // number whether it is picked or not, so adding or removing a drawing entry shifts
                // all later choices of this player.
                const Item items[] = {
                    {&KSPROPSETID_DirectSound3DBuffer, 1, 12, AsUlong(float(rng() % 7) - 3.0f), false},
                    {&KSPROPSETID_DirectSound3DBuffer, 2, 12, AsUlong(float(rng() % 5) - 2.0f), false},
                    {&KSPROPSETID_DirectSound3DBuffer, 3, 8, ULONG(rng() % 400), false},
                    {&KSPROPSETID_DirectSound3DBuffer, 4, 12, AsUlong(float(rng() % 3) - 1.0f), false},
                    {&KSPROPSETID_DirectSound3DBuffer, 5, 4, ULONG(-LONG(rng() % 10100)), false},
                    {&KSPROPSETID_DirectSound3DBuffer, 6, 4, AsUlong(1.0f + float(rng() % 3)), false},
                    {&KSPROPSETID_DirectSound3DBuffer, 7, 4, AsUlong(float(rng() % 200)), false},
                    {&KSPROPSETID_DirectSound3DBuffer, 8, 4, ULONG(rng() % 3), false},
                    {&KSPROPSETID_DirectSound3DBuffer, 0, 60, 0, false},
                    {&KSPROPSETID_DirectSound3DBuffer, 0, 60, 0, true},
                    {&KSPROPSETID_DirectSound3DListener, 1, 12, AsUlong(float(rng() % 5) - 2.0f), false},
                    {&KSPROPSETID_DirectSound3DListener, 7, 4, ULONG(rng() % 2), false},
                    {&KSPROPSETID_DirectSound3DListener, 8, 4, ULONG(rng() % 2), false},
                    {&KSPROPSETID_DirectSound3DListener, 0, 60, 0, true},
                    {&DSPROPSETID_Eax20Listener, 2, 4, ULONG(-LONG(rng() % 1000)), false},
                    {&DSPROPSETID_Eax20Listener, 0x80000002, 4, ULONG(-LONG(rng() % 1000)), false},
                    {&DSPROPSETID_Eax20Listener, 0, 0, 0, false},
                    {&DSPROPSETID_Eax20Listener, 11, 4, ULONG(rng() % 26), false},
                    {&DSPROPSETID_Eax20Listener, 5, 4, AsUlong(0.5f + float(rng() % 5)), false},
                    {&DSPROPSETID_Eax20Listener, 1, 40, 0, true},
                    {&DSPROPSETID_Eax20Buffer, 2, 4, ULONG(-LONG(rng() % 1000)), false},
                    {&DSPROPSETID_Eax20Buffer, 9, 4, ULONG(-LONG(rng() % 1000)), false},
                    {&DSPROPSETID_I3DL2Listener, 4, 4, AsUlong(0.5f + float(rng() % 5)), false},
                    {&DSPROPSETID_I3DL2Listener, 1, 4, ULONG(-LONG(rng() % 1000)), false},
                    {&DSPROPSETID_I3DL2Buffer, 1, 4, ULONG(-LONG(rng() % 100)), false},
                    {&DSPROPSETID_SourceExtent, 3, 4, ULONG(rng() % 1000), false},
                    {&DSPROPSETID_SourceExtent, 0, 4, ULONG(rng() % 2), false},
                };
                const Item& item = items[rng() % (sizeof(items) / sizeof(items[0]))];
                // The value fills the first three words and the rest stay zero. A 12-byte vector
                // thus gets three equal components, 2.0f becoming (2, 2, 2), and a 4-byte item
                // uses just the first word. Sixteen words are 64 bytes, enough for the largest
                // item of 60.
                ULONG aulValue[16] = {item.value, item.value, item.value};
                // A buffer of zeros would not be a sensible full record, so this one set is filled
                // field by field.
                if (IsEqualGUID(*item.set, KSPROPSETID_DirectSound3DBuffer) && item.id == 0 && !item.get)
                {
                    // The whole buffer record, as a client that sets everything at once sends it (the
                    // kernel-streaming value has no size word).
                    DS3DBUFFER record = {};
                    record.vPosition = {float(rng() % 7) - 3.0f, 0.0f, 1.0f};
                    // Two cones of 360 degrees make the source sound alike in all directions.
                    record.dwInsideConeAngle = 360;
                    record.dwOutsideConeAngle = 360;
                    record.vConeOrientation = {0.0f, 0.0f, 1.0f};
                    record.flMinDistance = 1.0f;
                    record.flMaxDistance = 1.0e9f;
                    record.dwMode = rng() % 3;
                    static_assert(sizeof(record) - sizeof(record.dwSize) <= sizeof(aulValue));
                    // The copy starts behind dwSize: the structure has 64 bytes, less 4 for the
                    // size word, which gives the 60 bytes that the table entry sends.
                    memcpy(aulValue, &record.vPosition, sizeof(record) - sizeof(record.dwSize));
                }
                const ULONG ulNode = m_ul3dNode;
                // Only the two DirectSound 3D sets get the drawn instance of 0 to 2; the others
                // are sent to instance 0.
                const bool bDs3d = IsEqualGUID(*item.set, KSPROPSETID_DirectSound3DBuffer) ||
                                   IsEqualGUID(*item.set, KSPROPSETID_DirectSound3DListener);
                // The engine answers what it refuses (values out of range, a listener that is not there);
                // what matters is that the request is handled, whatever the pass does meanwhile.
                PinProperty(p.pPin, *item.set, item.id, item.get ? KSPROPERTY_TYPE_GET : KSPROPERTY_TYPE_SET,
                            ulNode, bDs3d ? ulInstance : 0, item.cb ? aulValue : nullptr, item.cb);
                break;
            }
            case 12: {
                KSAUDIO_POSITION position = {};
                Expect(p.pPin->GetAudioPosition(&position) == STATUS_SUCCESS, "position", 0);
                break;
            }
            case 13:
                // The last open pin is closed in only one of four such draws, so a player seldom
                // runs out of streams.
                if (pins.size() > 1 || rng() % 4 == 0)
                    Close(rng() % pins.size());
                break;
            default:
                p.pPin->Write(data.data(), ULONG(data.size()));
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 800));
        }
        // Pins still running at the deadline pass through Close too, so their last run is compared
        // like the others. Going from the back avoids shifting entries.
        while (!pins.empty())
            Close(pins.size() - 1);
    };

    // The driver settings set, every item.
    auto SettingsPanel = [&] {
        std::mt19937 rng(8101u);
        SPEAKER_CONFIG_RECORD speakers = {};
        // Read once before the loop, so that later sets change just the two fields assigned there
        // and send the rest back as the driver reported it.
        Expect(GetItem(KSPROPERTY_SETTINGS_SPEAKER_CONFIG, &speakers) == STATUS_SUCCESS, "speaker config get",
               0);
        static const ULONG kSpeakers[] = {4, 1, 6, 3, 5, 7, 2};
        while (Clock::now() < deadline)
        {
            ulRequests++;
            switch (rng() % 22)
            {
            case 0: {
                speakers.ListenerMode = 1;
                speakers.SpeakerConfig = kSpeakers[rng() % 7];
                Expect(SetItem(KSPROPERTY_SETTINGS_SPEAKER_CONFIG, speakers) == STATUS_SUCCESS,
                       "speaker config", 0);
                break;
            }
            case 1:
                // Sends the record as this thread last had it, which is either the one read at the
                // start or the last one set.
                SetItem(KSPROPERTY_SETTINGS_APPLY_SPEAKER_CONFIG, speakers);
                break;
            case 2: {
                OUTPUT_ROUTING_RECORD r = {UCHAR(rng() % 2), UCHAR(rng() % 2), UCHAR(rng() % 2),
                                           UCHAR(rng() % 2), UCHAR(rng() % 2), 0};
                SetItem(KSPROPERTY_SETTINGS_OUTPUT_ROUTING, r);
                break;
            }
            case 3: {
                REVERB_RECORD r = {LONG(rng() % 29), LONG(rng() % 3)};
                Expect(SetItem(KSPROPERTY_SETTINGS_REVERB, r) == STATUS_SUCCESS, "reverb", 0);
                break;
            }
            case 4: {
                EQUALIZER_RECORD r = {LONG(rng() % 11), LONG(rng() % 2)};
                // Indices 0 to 9 take a level from -12 to 12 in the upper 16 bits: a draw of 3
                // gives -9 * 65536 = -589824. Index 10 keeps its 0 or 1.
                if (r.Index < 10)
                    r.Value = (LONG(rng() % 25) - 12) << 16;
                SetItem(KSPROPERTY_SETTINGS_EQUALIZER, r);
                break;
            }
            case 5: {
                VIRTUAL_3D_RECORD r = {8, 3, {UCHAR(rng() % 2)}};
                SetItem(KSPROPERTY_SETTINGS_VIRTUAL_3D, r);
                break;
            }
            case 6: {
                KARAOKE_RECORD r = {LONG(rng() % 5), LONG(rng() % 2)};
                // Selectors 2 and 4 take a value from 0 to 11, the other three a switch of 0 or 1.
                if (r.Selector == 2 || r.Selector == 4)
                    r.Value = LONG(rng() % 12);
                Expect(SetItem(KSPROPERTY_SETTINGS_KARAOKE, r) == STATUS_SUCCESS, "karaoke", 0);
                break;
            }
            case 7: {
                MatrixDecoderParams r = {ULONG(rng() % 2), ULONG(rng() % 3), ULONG(rng() % 8),
                                         ULONG(rng() % 8), 0};
                SetItem(KSPROPERTY_SETTINGS_MATRIX_DECODER, r);
                break;
            }
            case 8:
            case 9: {
                // The virtualisers: the stereo virtualiser is made and freed under the running pass.
                VIRTUALIZER_RECORD r = {UCHAR(rng() % 2), {}, rng() % 2 ? 1u : 5u};
                Expect(SetItem(rng() % 2 ? KSPROPERTY_SETTINGS_HEADPHONE_VIRTUALIZER
                                         : KSPROPERTY_SETTINGS_VIRTUAL_SPEAKER,
                               r) == STATUS_SUCCESS,
                       "virtualiser", 0);
                break;
            }
            case 10: {
                // The third field comes out as 80, 100, 120 or 140, the last as 0 to -5 in the
                // upper 16 bits.
                BASS_MANAGEMENT_RECORD r = {ULONG(rng() % 3), 1, 80 + ULONG(rng() % 4) * 20, 0,
                                            -LONG(rng() % 6) << 16};
                Expect(SetItem(KSPROPERTY_SETTINGS_BASS_MANAGEMENT, r) == STATUS_SUCCESS, "bass management",
                       0);
                break;
            }
            case 11: {
                LEVEL_METER_RECORD r = {};
                r.Levels[0] = LONG(rng() % 2);
                SetItem(KSPROPERTY_SETTINGS_LEVEL_METER, r);
                // The get reuses the record and overwrites what was just sent.
                GetItem(KSPROPERTY_SETTINGS_LEVEL_METER, &r);
                break;
            }
            case 12: {
                PEAK_LEVELS_RECORD r = {};
                GetItem(KSPROPERTY_SETTINGS_PEAK_LEVELS, &r);
                break;
            }
            case 13: {
                // The voice effect (its capture client) and the upmixer.
                VOICE_EFFECT_RECORD r = {rng() % 2 ? 5u : ULONG(rng() % 3), ULONG(rng() % 2)};
                SetItem(KSPROPERTY_SETTINGS_VOICE_EFFECT, r);
                break;
            }
            case 14: {
                UpmixerParams r = {ULONG(rng() % 2), ULONG(rng() % 3), 0.5f, ULONG(rng() % 4)};
                SetItem(KSPROPERTY_SETTINGS_UPMIX, r);
                break;
            }
            case 15: {
                SPEAKER_MANAGEMENT_RECORD r = {ULONG(rng() % 9), ULONG(rng() % 2), ULONG(rng() % 2),
                                               ULONG(rng() % 5)};
                SetItem(KSPROPERTY_SETTINGS_SPEAKER_MANAGEMENT, r);
                break;
            }
            case 16: {
                CHANNEL_VOLUME_RECORD r = {};
                // Reads the record first, so the set changes the two wave output volumes and
                // returns the other fields as they were read.
                GetItem(KSPROPERTY_SETTINGS_CHANNEL_VOLUMES, &r);
                r.WaveOutVolL = r.WaveOutVolR = -LONG(rng() % 20) << 16;
                SetItem(KSPROPERTY_SETTINGS_CHANNEL_VOLUMES, r);
                break;
            }
            case 17: {
                SPDIF_OUTPUT_RECORD r = {};
                if (GetItem(KSPROPERTY_SETTINGS_SPDIF_OUTPUT, &r) == STATUS_SUCCESS)
                    SetItem(KSPROPERTY_SETTINGS_SPDIF_OUTPUT, r); // the mode it has: no output switch
                break;
            }
            case 18: {
                MULTI_STREAMING_RECORD r = {};
                if (GetItem(KSPROPERTY_SETTINGS_MULTI_STREAMING, &r) == STATUS_SUCCESS)
                    SetItem(KSPROPERTY_SETTINGS_MULTI_STREAMING, r);
                break;
            }
            case 19: {
                UCHAR ab[528] = {};
                static const ULONG kGets[] = {
                    KSPROPERTY_SETTINGS_DEVICE_INFO,     KSPROPERTY_SETTINGS_CAPABILITIES,
                    KSPROPERTY_SETTINGS_PANEL_OPTIONS,   KSPROPERTY_SETTINGS_VERSION_INFO,
                    KSPROPERTY_SETTINGS_USER_VALUE,      KSPROPERTY_SETTINGS_NODE_45,
                    KSPROPERTY_SETTINGS_ALT_SETTING_LIST};
                // All seven items are asked with the same 260 bytes of one shared buffer, and
                // neither status nor contents are looked at.
                Settings(kGets[rng() % 7], KSPROPERTY_TYPE_GET, ab, 260);
                break;
            }
            default: {
                // Selector 1 goes on and off again with no pause in between, so the two changes
                // follow each other as closely as this thread can send them.
                KARAOKE_RECORD r = {1, 1};
                SetItem(KSPROPERTY_SETTINGS_KARAOKE, r);
                r.Value = 0;
                SetItem(KSPROPERTY_SETTINGS_KARAOKE, r);
                break;
            }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 600));
        }
    };

    // The topology's mixer controls and record source, and the wave filter's speaker items.
    auto Mixer = [&] {
        std::mt19937 rng(8202u);
        while (Clock::now() < deadline)
        {
            ulRequests++;
            // About one turn in four goes to the DAC node of the wave filter. Where that node is
            // missing, every turn goes to the topology.
            if (rng() % 4 == 0 && m_ulDacNode != ~0u)
            {
                static const ULONG kMasks[] = {KSAUDIO_SPEAKER_STEREO, KSAUDIO_SPEAKER_5POINT1,
                                               KSAUDIO_SPEAKER_QUAD};
                LONG lValue =
                    rng() % 2 ? LONG(kMasks[rng() % 3]) : LONG(KSAUDIO_STEREO_SPEAKER_GEOMETRY_HEADPHONE);
                // Drawn separately from the value, so a speaker mask can also arrive at the
                // geometry item. No status is checked in this thread.
                const ULONG ulId =
                    rng() % 2 ? KSPROPERTY_AUDIO_CHANNEL_CONFIG : KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY;
                ULONG got = 0;
                pcsim::Property(m_Fdo, "AA_Wave", nullptr, KSPROPSETID_Audio, ulId, KSPROPERTY_TYPE_SET,
                                m_ulDacNode, nullptr, 0, &lValue, sizeof(lValue), &got);
            }
            else
            {
                const TopologyControl& c = m_aTopologyControls[rng() % m_aTopologyControls.size()];
                // The record source is addressed with channel 0, volume and mute with -1 for all
                // channels.
                LONG lChannel = c.ulProperty == KSPROPERTY_AUDIO_MUX_SOURCE ? 0 : -1;
                // Volume gets 0 to -29 dB in steps of 1/65536 dB, mute 0 or 1, and the record
                // source a number from 0 to 5.
                LONG lValue = c.ulProperty == KSPROPERTY_AUDIO_VOLUMELEVEL ? -LONG(rng() % 30) << 16
                              : c.ulProperty == KSPROPERTY_AUDIO_MUTE      ? LONG(rng() % 2)
                                                                           : LONG(rng() % 6);
                ULONG got = 0;
                pcsim::Property(m_Fdo, "AA_Topology", nullptr, KSPROPSETID_Audio, c.ulProperty,
                                KSPROPERTY_TYPE_SET, c.ulNode, &lChannel, sizeof(lChannel), &lValue,
                                sizeof(lValue), &got);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 1500));
        }
    };

    // Control programs in two processes register and release their events.
    PEPROCESS aProcess[2];
    HANDLE ahEvent[2];
    for (int i = 0; i < 2; i++)
    {
        aProcess[i] = KsimCreateUserProcess();
        // A handle belongs to the process it was made in, so each event is created while attached
        // to its own process. Without this both handles would come from the same table.
        KsimAttachProcess(aProcess[i]);
        ahEvent[i] = KsimCreateUserEvent(NotificationEvent, FALSE, EVENT_ALL_ACCESS);
    }
    KsimAttachProcess(nullptr);
    auto UserEvents = [&](int i) {
        // The worker attaches itself, because the attachment made above was for the test's thread
        // and has been undone. The driver can resolve the handle only in the process that owns it.
        KsimAttachProcess(aProcess[i]);
        // The request carries the handle as four bytes, which is enough because handle values fit
        // in 32 bits.
        const ULONG ulHandle = ULONG(ULONG_PTR(ahEvent[i]));
        while (Clock::now() < deadline)
        {
            pcsim::DeviceControl(m_Fdo, IOCTL_DRIVER_SET_EVENT, &ulHandle, 4, nullptr, 0, UserMode);
            // Each turn ends with a clear, and so does each thread. The check for an empty event
            // pointer at the end of the test relies on this.
            pcsim::DeviceControl(m_Fdo, IOCTL_DRIVER_CLEAR_EVENT, nullptr, 0, nullptr, 0, UserMode);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        KsimAttachProcess(nullptr);
    };

    // The capture pin records throughout; the voice recorder opens and closes its file now and then.
    hvhost::CaptureSession capture;
    // This count and the one below are plain variables: only the recorder thread writes them, and
    // the test reads them after the join.
    size_t cbCaptured = 0;
    ULONG ulRecordings = 0;
    auto Recorder = [&] {
        std::mt19937 rng(8303u);
        NTSTATUS s = capture.Open(m_Fdo, hvhost::RecordFormat{});
        Expect(s == STATUS_SUCCESS, "capture open", s);
        // Without a capture pin the voice recorder is not tried either; both counts stay 0 and the
        // checks at the end fail as well.
        if (s != STATUS_SUCCESS)
            return;
        Expect(capture.Run() == STATUS_SUCCESS, "capture run", 0);
        // Due at once, so the first turn already opens a recording, however short the run is.
        auto nextRecorder = Clock::now();
        bool bRecording = false;
        while (Clock::now() < deadline)
        {
            capture.Poll();
            if (Clock::now() >= nextRecorder)
            {
                VOICE_RECORDER_BLOCK block = {};
                block.Recorder = 0;
                // 1 opens a recording and 0 closes it.
                block.Command = bRecording ? 0 : 1;
                // The names go round r0 to r3, so the fifth recording uses r0.wav again. The
                // number moves on when an open succeeds.
                const std::u16string path =
                    u"\\??\\C:\\stress\\r" + std::u16string(1, char16_t(u'0' + ulRecordings % 4)) + u".wav";
                // The extra character is the terminating zero.
                std::memcpy(block.Path, path.c_str(), (path.size() + 1) * sizeof(char16_t));
                block.SampleRate = rng() % 2 ? 48000 : 8000;
                block.Channels = 1 + rng() % 2;
                s = SetItem(KSPROPERTY_SETTINGS_VOICE_RECORDER, block);
                Expect(s == STATUS_SUCCESS, bRecording ? "recorder close" : "recorder open", s);
                if (!bRecording && s == STATUS_SUCCESS)
                    ulRecordings++;
                // Becomes true only after an open that succeeded. After a close it is false
                // whatever the status was, so the next request is an open again.
                bRecording = !bRecording && s == STATUS_SUCCESS;
                nextRecorder = Clock::now() + std::chrono::milliseconds(100 + rng() % 300);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (bRecording)
        {
            // A block of zeros means recorder 0 with command 0, the close. It ends a recording
            // that the deadline caught open.
            VOICE_RECORDER_BLOCK block = {};
            Expect(SetItem(KSPROPERTY_SETTINGS_VOICE_RECORDER, block) == STATUS_SUCCESS, "recorder close", 0);
        }
        // One more poll collects what arrived since the last turn; the size is taken before the
        // session is closed.
        capture.Poll();
        cbCaptured = capture.Data().size();
        capture.Close();
    };

    // No fatal assertion may stand between here and the joins: it would return from the test while
    // threads still use its local variables, and destroying a joinable std::thread ends the
    // process.
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; i++)
        threads.emplace_back(Player, i);
    threads.emplace_back(SettingsPanel);
    threads.emplace_back(Mixer);
    threads.emplace_back(UserEvents, 0);
    threads.emplace_back(UserEvents, 1);
    threads.emplace_back(Recorder);
    for (std::thread& t : threads)
        t.join();

    // Whatever the stress left behind, a stream run now is played.
    pcsim::Pin* pPin = nullptr;
    // Nothing is written to this stream. Its position has to move all the same, because the engine
    // pulls from any stream that runs.
    ASSERT_EQ(pcsim::OpenPin(m_Fdo, "AA_Wave", m_ulRenderPin, Format(0), &pPin), STATUS_SUCCESS);
    ASSERT_EQ(pPin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    KSAUDIO_POSITION position = {};
    // The limit is generous for a loaded machine; the loop ends at the first movement, so it
    // normally costs little.
    const auto limit = Clock::now() + std::chrono::seconds(20);
    while (position.PlayOffset == 0 && Clock::now() < limit)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(pPin->GetAudioPosition(&position), STATUS_SUCCESS);
    }
    EXPECT_GT(position.PlayOffset, 0u) << "the engine no longer pulls from a running stream";
    pPin->Close();
    delete pPin;
    // The engine gets 200 ms with none of the test's render pins open before the results are
    // judged.
    KsimRunFor(KSIM_MS(200));

    for (const std::string& line : log.lines)
        ADD_FAILURE() << line;
    // With no finished run the comparison of bytes and position would never have taken place, and
    // the test would pass without having checked it.
    EXPECT_GT(ulSegments.load(), 0u);
    EXPECT_GT(cbCaptured, 0u) << "the capture pin recorded nothing";
    EXPECT_EQ(cbCaptured % 4, 0u) << "the capture pin delivered a part of a frame";
    EXPECT_GT(ulRecordings, 0u);
    // These two totals go into the test report for information; nothing is asserted about them.
    RecordProperty("bytes_played", std::to_string(ullPlayed.load()));
    RecordProperty("requests", std::to_string(ulRequests.load()));
    // Has to be read before the driver stops, because it looks into the adapter's extension.
    EXPECT_EQ(GetAdapterExtension(m_Fdo)->m_pUserEvent->m_pEvent, nullptr);

    // The driver goes; nothing may be left in any pool tag.
    Stop();
    // The processes go after the driver has stopped, so it no longer deals with events that belong
    // to them.
    for (PEPROCESS Process : aProcess)
        KsimDeleteUserProcess(Process);
    char szLeaks[2048] = {};
    // The report is written before the check so that a failure can print which tags the blocks
    // belong to.
    KsimPoolLeakReport(szLeaks, sizeof(szLeaks));
    EXPECT_EQ(KsimPoolOutstandingBlocks(0), 0u) << "left by tag:\n" << szLeaks;
}

} // namespace
