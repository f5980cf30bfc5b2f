// The registry settings the driver reads at start and while a stream runs: any value under Settings, of
// any type and length, under the names the driver reads. The driver starts or refuses to, streams, and is
// removed without a leak or a broken kernel rule.
//
// Input: a byte choosing the handset, then records {name index, type, length, data}.
#include "DriverRun.h"
#include "Profiles.h"

#include <ksim.h>

namespace
{
// A record's first byte picks an entry modulo the table's length, so adding, removing or
// reordering names changes what saved inputs mean. With 93 entries a single byte reaches every
// name, and byte 93 wraps round to the first.
const char16_t* const kNames[] = {
    u"IniVersion",
    u"OemLogo",
    u"DisableCPL",
    u"DisableAdvanced",
    u"MaximumDevice",
    u"MultiStreaming",
    u"SpDigitalOut",
    u"Dual2D",
    u"MuteSubwoofer",
    u"HeadphoneLRXchg",
    u"SideRearXchg",
    u"HeadphoneMuteRear",
    u"AuxLineIn1NameAux",
    u"TvTunerNameCD",
    u"AuxInNameCD",
    u"LineInNameCD",
    u"HideCenterBass",
    u"CutMsSpeaker",
    u"ListenerMode",
    u"SpeakerConfig",
    u"CenterBassXchg",
    u"FrontRearXchg",
    u"HeadphonesAsRear",
    u"GlobalReverb",
    u"RoomSize",
    u"EqEnable",
    u"EqGain",
    u"EnableSonvia3D",
    u"VSpeakerPos",
    u"HeadPos",
    u"SonviaDist0dB",
    u"KaraokeSupport",
    u"EnableKaraoke",
    u"KeyShiftLevel",
    u"EnableKeyShift",
    u"VocalCancelLevel",
    u"EnableVocalCancel",
    u"Pl2xParam",
    u"DHEnable",
    u"DHRoom",
    u"DVSEnable",
    u"DVSMode",
    u"BassManagement",
    u"BassCornerFrequency",
    u"BassBasedBLevel",
    u"BassEnhancement",
    u"DisableSonviaSpk",
    u"DisableCommSpk",
    u"MaxSonviaChannels",
    u"EnableDolbyDownmix",
    u"EnableDolbyBoost3dB",
    u"ControlFlags",
    u"DisabeRemoveDc",
    u"TarvelSupport",
    u"MicEffectMode",
    u"TarvelMode",
    u"MicEchoGain",
    u"EnableTarvel",
    u"EnableMicEcho",
    u"EnableMicEffect",
    u"SpeakerSize",
    u"SpeakerCompensation",
    u"CenterDelay",
    u"LsRsDelay",
    u"LbRbDelay",
    u"NeoParam",
    u"WaveOutVolL",
    u"WaveOutVolR",
    u"RearVolL",
    u"RearVolR",
    u"SideVolL",
    u"SideVolR",
    u"CentreVol",
    u"LfeVol",
    u"VmRecord",
    u"VmPlayback",
    u"VmMixture",
    u"NeedMuteLED",
    u"ReverseMuteLED",
    u"SetGPIO0ToHighWhenDriverInit",
    u"HideExtendFunction",
    u"SendSurroundToBackIn6ChannelMode",
    u"DisableSurround",
    u"DisableCenterLfe",
    u"DisableBack",
    u"DisableMic",
    u"DisableLineIn",
    u"DisableStereoMix",
    u"DisableSpdifOut",
    u"DisableSpdifIn",
    u"DisableMicBoost",
    u"DisableSpdifOut_0",
    u"User_NoneCPL",
};
// The type is drawn independently of the data, so a REG_DWORD may carry no bytes or 200, and a
// REG_SZ may lack its terminator.
const ULONG kTypes[] = {REG_BINARY, REG_DWORD, REG_SZ, REG_MULTI_SZ, REG_NONE};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    // At three header bytes a record, the cap leaves room for at most 1365 records, all with empty
    // data.
    if (uSize > 4096)
        return 0;
    CFuzzInput in(pData, uSize);
    const hvsim::HandsetProfile profile = FuzzProfile(in.U8());
    const std::vector<uint8_t> records = in.Rest();
    DRIVER_RUN run;
    // The hook captures the locals by reference, so records must outlive the RunDriver call below.
    // Nothing is written to the registry until the hook is called.
    run.beforeStart = [&] {
        const std::u16string strKey = FuzzSettingsKey();
        KsimRegCreateKey(reinterpret_cast<PCWSTR>(std::u16string(kFuzzDriverKey).c_str()));
        KsimRegCreateKey(reinterpret_cast<PCWSTR>(strKey.c_str()));
        CFuzzInput r(records.data(), records.size());
        while (!r.Empty())
        {
            // Name, type and length are read in separate statements, which fixes their order in
            // the input. The bytes 94, 6, 2 select OemLogo and REG_DWORD, with two data bytes to
            // follow.
            const char16_t* pwszName = kNames[r.U8() % (sizeof kNames / sizeof kNames[0])];
            const ULONG ulType = kTypes[r.U8() % (sizeof kTypes / sizeof kTypes[0])];
            // The length is a single byte, so a value holds at most 255 bytes.
            const std::vector<uint8_t> value = r.Bytes(r.U8());
            // The size comes from the vector returned, not from the length byte, so it matches the
            // buffer passed. A name that occurs again is simply set again.
            KsimRegSetValue(reinterpret_cast<PCWSTR>(strKey.c_str()), reinterpret_cast<PCWSTR>(pwszName),
                            ulType, value.data(), ULONG(value.size()));
        }
    };
    RunDriver(profile, run);
    // Zero tells libFuzzer that the input may be kept in the corpus.
    return 0;
}
