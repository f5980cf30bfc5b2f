// An engine, its speaker-management and upmixer parts, a voice effect and a miniport's private interface
// as the feature objects see them; each records what it was told.
#pragma once

#include "engine_stubs.h"

#include "EngineFeatures.h"
#include "ISoundEngine.h"
#include "MainMiniport.h"
#include "VoiceEffect.h"

#include <string>
#include <vector>

// Most setters append their name and value to one list, so a test can compare both the values and
// the order in which a feature object sent them. Every call succeeds, and no audio is changed.
class FakeVoiceEffect : public CVoiceEffect
{
  public:
    NTSTATUS QueryInterface(REFIID, PVOID* ppv) override
    {
        *ppv = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // Only counts: the object is not deleted at zero. The count starts at 1 for the owner, so a
    // user that released all it took leaves it at 1 again.
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    HRESULT SetEnable(ULONG on) override { return Log("enable", on); }
    HRESULT SetEchoEnable(ULONG on) override { return Log("echo-enable", on); }
    HRESULT SetEchoLevel(LONG level) override { return Log("echo", level); }
    // Leaves no entry in the list, so a test cannot tell from the calls that an environment was
    // set.
    HRESULT SetEchoEnvironment(const GlobalReverbParams*) override { return S_OK; }
    HRESULT SetKeyShiftEnable(ULONG on) override { return Log("shift-enable", on); }
    HRESULT SetKeyShift(LONG s) override { return Log("shift", s); }
    HRESULT Process(PSHORT, PSHORT, ULONG) override { return S_OK; }
    HRESULT ProcessInterleaved32(PLONG, ULONG, ULONG) override { return S_OK; }
    // Adds up frames, not samples: two calls of 480 frames leave 960. The other two processing
    // forms do not count.
    HRESULT ProcessInterleaved16(PSHORT, ULONG frames, ULONG) override
    {
        processed += frames;
        return S_OK;
    }
    HRESULT SetMode(ULONG m) override { return Log("mode", m); }
    HRESULT SetPreset(ULONG p) override { return Log("preset", p); }

    // An entry is the name, a space and the signed decimal value: SetKeyShift(-2) gives "shift
    // -2". The ULONG setters pass through LONG as well, so a value with the top bit set is listed
    // as negative.
    HRESULT Log(const char* what, LONG v)
    {
        calls.push_back(std::string(what) + " " + std::to_string(v));
        return S_OK;
    }
    std::vector<std::string> calls;
    ULONG refs = 1;
    ULONG processed = 0;
};

// Logged calls answer with a status the test can choose, which lets it play a part that refuses a
// setting.
class FakeSpeakerManagement : public ISpeakerManagement
{
  public:
    NTSTATUS QueryInterface(REFIID, PVOID* ppv) override
    {
        *ppv = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    HRESULT SetBassManagement(ULONG m, ULONG s) override
    {
        return Log("bass " + std::to_string(m) + " " + std::to_string(s));
    }
    HRESULT SetBassCornerFrequency(ULONG hz) override { return Log("corner " + std::to_string(hz)); }
    HRESULT SetSpeakerSize(ULONG speaker, ULONG large) override
    {
        return Log("size " + std::to_string(speaker) + " " + std::to_string(large));
    }
    HRESULT SetSpeakerCompensation(ULONG c) override { return Log("compensation " + std::to_string(c)); }
    // Neither logged nor governed by the chosen status: a trim always succeeds.
    HRESULT SetSpeakerTrim(ULONG, float, float) override { return S_OK; }
    HRESULT SetDelays(ULONG c, ULONG s, ULONG b) override
    {
        return Log("delays " + std::to_string(c) + " " + std::to_string(s) + " " + std::to_string(b));
    }
    // The entry is made before the status is returned, so a refused call is in the list too.
    // SetBassManagement(1, 0) is listed as "bass 1 0".
    HRESULT Log(const std::string& s)
    {
        calls.push_back(s);
        return result;
    }
    std::vector<std::string> calls;
    HRESULT result = S_OK;
    ULONG refs = 1;
};

// Keeps the last parameter block and the number of sets rather than a history.
class FakeUpmixer : public IUpmixer
{
  public:
    NTSTATUS QueryInterface(REFIID, PVOID* ppv) override
    {
        *ppv = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    HRESULT SetParams(const UpmixerParams* p) override
    {
        // Copies the block, so the caller's may go out of scope after the call. The pointer must
        // not be null. The copy and the count are made even when the answer is a failure.
        last = *p;
        sets++;
        return result;
    }
    HRESULT Reserved2() override { return S_OK; }
    // All zero until the first set; the count tells that state from a block of zeros that was
    // really sent.
    UpmixerParams last = {};
    int sets = 0;
    HRESULT result = S_OK;
    ULONG refs = 1;
};

// The parts and the effect are members, handed out by address, so the engine must outlive every
// object that holds one of them. Each has its own reference count, separate from the engine's.
class FakeFeatureEngine : public SoundEngineStub
{
  public:
    NTSTATUS QueryInterface(REFIID riid, PVOID* ppv) override
    {
        *ppv = nullptr;
        if (IsEqualGUID(riid, IID_ISpeakerManagement) && withParts)
            *ppv = static_cast<ISpeakerManagement*>(&speakers);
        else if (IsEqualGUID(riid, IID_IUpmixer) && withParts)
            *ppv = static_cast<IUpmixer*>(&upmixer);
        // Reached both for an unknown interface and for a known one while the parts are switched
        // off; the caller gets null in either case.
        if (!*ppv)
            return STATUS_INVALID_PARAMETER;
        // The reference lands on the part, not on the engine: after one query for the speaker
        // management its count is 2 and the engine's is unchanged.
        static_cast<IUnknown*>(*ppv)->AddRef();
        return STATUS_SUCCESS;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    HRESULT SetChannelLevels(const LONG* pl) override
    {
        // Reads exactly eight values, so the caller's array must have at least that many. Each
        // call replaces the previous levels.
        levels.assign(pl, pl + 8);
        levelSets++;
        return S_OK;
    }
    HRESULT CreateVoiceEffect(CVoiceEffect** pp) override
    {
        // The out pointer is not written on this path.
        if (!withVoiceEffect)
            return E_NOTIMPL;
        // Every call hands out the same effect with one more reference, so the logs of several
        // users run together in one list.
        effect.AddRef();
        *pp = &effect;
        return S_OK;
    }

    FakeSpeakerManagement speakers;
    FakeUpmixer upmixer;
    FakeVoiceEffect effect;
    // Set to false before the feature object queries, this plays an engine without the two parts.
    bool withParts = true;
    bool withVoiceEffect = true;
    std::vector<LONG> levels;
    int levelSets = 0;
    ULONG refs = 1;
};

// The miniport's private interface: the engine and the registrations. Route 0 hands the bound node the
// values of `bound` (left, right) at once, as a mixer control does.
class FakeMiniportPrivate : public MiniportPrivateStub
{
  public:
    NTSTATUS RegisterNode(ULONG id, IProcessingNode* node, ULONG route) override
    {
        // Recorded before the node is called, and for every route; a route other than 0 does
        // nothing more.
        registrations.push_back({id, route});
        if (route == 0)
        {
            LONG l = bound[0], r = bound[1];
            // The node is called from inside its own registration, so it must be ready to take a
            // value by then. It gets pointers to local copies: they end with this block, and
            // writing through them does not change the bound values.
            node->SetParam(&l, &r, id);
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS GetSoundEngine(ISoundEngine** pp) override
    {
        *pp = engine;
        // With no engine set the caller gets null and a failure. With one set, the pointer is
        // handed out without adding a reference.
        return engine ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }

    struct Registration
    {
        // The defaulted comparison goes member by member, so a test can compare the whole list
        // with the expected id and route pairs, order included.
        ULONG id, route;
        bool operator==(const Registration&) const = default;
    };
    ISoundEngine* engine = nullptr;
    std::vector<Registration> registrations;
    // Read at the moment of registration, so a test sets the pair before the node registers.
    LONG bound[2] = {0, 0};
};
