// The built-in descriptor sets of the simulated handset, one or more per chip class.
//
// The driver tells the chip classes apart by the configuration descriptor's total length (and, for the other
// lengths, by string descriptor 50), so each set is padded with vendor-specific descriptors to its exact
// length. Small totals leave no room for a capture interface: those sets are playback-only variants.

#include "hvsim/Handset.h"

#include <cstdio>
#include <cstring>

#include <functional>

namespace hvsim
{

namespace
{

// Class and subclass codes as they stand in the interface descriptors: kAudio and kHid are
// classes, the other two are subclasses of kAudio. ParseConfiguration in SimHandset.cpp compares
// against the plain numbers 1 and 2, so the two places must agree.
constexpr uint8_t kAudio = 1, kAudioControl = 1, kAudioStreaming = 2, kHid = 3;
// Bits 0 and 1 hold the transfer type (01 is isochronous) and bits 2 and 3 the synchronisation:
// 0x09 is binary 10 01, 0x05 is 01 01. The bus derives its pipe type from the low two bits alone.
constexpr uint8_t kIsoAdaptiveOut = 0x09; // isochronous, adaptive
constexpr uint8_t kIsoAsyncIn = 0x05;     // isochronous, asynchronous

// The profiles in this document all take the default product ID, so the IDs cannot tell one chip
// class from another. The string indices 1 and 2 must stay in step with the keys that Strings()
// fills.
DeviceInfo Device(uint16_t productId = kHandsetProductId)
{
    DeviceInfo d;
    d.vendorId = kHandsetVendorId;
    d.productId = productId;
    d.iManufacturer = 1;
    d.iProduct = 2;
    return d;
}

// A streaming interface: alternate 0 without endpoints, then one alternate per format.
struct StreamFormat
{
    uint8_t channels;
    std::vector<uint32_t> rates;
    // When false, no class-specific endpoint descriptor follows the endpoint, and
    // SimHandset::ClassEndpoint then stalls sampling-frequency requests to it.
    bool csEndpoint = true;
};

// The alternates are numbered from 1 in the order of the formats and all carry the same endpoint
// address, so the order of the list decides which alternate setting selects which format.
void Streaming(ConfigurationBuilder& b, uint8_t number, uint8_t terminal, uint8_t endpoint,
               const std::vector<StreamFormat>& formats)
{
    b.Interface(number, 0, kAudio, kAudioStreaming);
    uint8_t alt = 1;
    for (const StreamFormat& f : formats)
    {
        bool in = endpoint & 0x80;
        // 49 is one sample frame more than 48 kHz needs in a millisecond. Stereo gives 2 * 2 * 49
        // = 196 bytes against 192 used, eight channels give 784 against 768. The bus rejects an
        // OUT packet above this size.
        uint16_t maxPacket = uint16_t(f.channels * 2 * 49); // room for 48 kHz and 44.1 kHz packets
        b.Interface(number, alt++, kAudio, kAudioStreaming)
            .AsGeneral(terminal)
            .FormatTypeI(f.channels, 2, 16, f.rates)
            .Endpoint(endpoint, in ? kIsoAsyncIn : kIsoAdaptiveOut, maxPacket, 1, true);
        // Must come right after its endpoint, because the parser applies this descriptor to the
        // endpoint it read last. It keeps bit 0 as the sampling-frequency control.
        if (f.csEndpoint)
            b.AsIsoEndpoint(0x01);
    }
}

void HidInterface(ConfigurationBuilder& b)
{
    // The number 3 is fixed: SimHandset::ClassInterface takes register reports on interface 3
    // only. It looks at the number and the profile's protocol, not at this descriptor, so the
    // playback-only sets accept such reports without having the interface. The endpoint is an
    // interrupt IN endpoint with 4-byte packets.
    b.Interface(3, 0, kHid, 0).Hid(52).Endpoint(0x83, 0x03, 4, 32);
}

std::map<uint8_t, Bytes> Strings(std::u16string product)
{
    // Index 0 is the list of languages and names US English alone. SimHandset::Standard relies on
    // this and answers the other indices for language 0x0409 only. Callers may add further
    // indices, such as 50, to the returned map.
    return {{0, BuildLanguageDescriptor({0x0409})},
            {1, BuildStringDescriptor(u"Halvora")},
            {2, BuildStringDescriptor(product)}};
}

using Maker = std::function<HandsetProfile()>;

// The capture path of the HID-register chips (microphone, line-in, record levels, record selector), which the
// playback-only descriptor sets leave out.
void HidChipCaptureUnits(HandsetProfile& p, bool microphoneBoost)
{
    // Each list starts with the control bits of the master channel, followed by one entry per
    // channel: {kFuMute, kFuVolume, kFuVolume} is a stereo unit with one common mute. The IDs and
    // controls repeat those in the full descriptor sets. The SimHandset constructor adds them
    // beside the units it parsed, and a unit found in the descriptor wins over one listed here.
    p.chipFeatureUnits = {{9, {kFuMute, kFuVolume, kFuVolume}},
                          {11, {kFuMute, kFuVolume, kFuVolume}},
                          {8, {uint16_t(microphoneBoost ? kFuAutomaticGain : 0), kFuVolume, kFuVolume}},
                          {15, {0, kFuVolume, kFuVolume}},
                          {2, {0, kFuVolume, kFuVolume}}};
    // Selector unit 7 has four inputs, so SET_CUR accepts the values 1 to 4.
    p.chipSelectorUnits = {{7, 4}};
}

// Stereo playback only: AC interface with one terminal chain, one streaming interface.
Bytes PlaybackOnly(uint8_t unit, uint8_t channels, const std::vector<uint32_t>& rates, uint8_t controlSize,
                   size_t total)
{
    // The master entry comes first, then a volume per channel: two channels give {mute, volume,
    // volume}, which the parser reads back as a unit of two channels.
    std::vector<uint16_t> controls{kFuMute};
    for (uint8_t c = 0; c < channels; ++c)
        controls.push_back(kFuVolume);
    // With more than two channels the master channel gets a volume as well, so eight channels give
    // nine entries, the first with both bits.
    if (channels > 2)
        controls[0] |= kFuVolume;
    ConfigurationBuilder b;
    // The chain runs from USB terminal 1 through the feature unit to speaker terminal 3. The mask
    // 0x063F has eight bits set, one per speaker position; any count other than 8 gets the two-bit
    // mask 0x0003, so pass 2 or 8 channels.
    b.Interface(0, 0, kAudio, kAudioControl)
        .AcHeader({1})
        .InputTerminal(1, kTerminalUsbStreaming, channels, channels == 8 ? 0x063F : 0x0003)
        .FeatureUnit(unit, 1, controls, controlSize)
        .OutputTerminal(3, kTerminalSpeaker, unit);
    Streaming(b, 1, 1, 0x01, {{channels, rates}});
    return b.PadTo(total).Build();
}

// The full set of its class: what the 119-byte variant can only supply through HidChipCaptureUnits
// is part of the descriptor here.
HandsetProfile T4A0_315()
{
    HandsetProfile p;
    p.name = "t4a0-315";
    p.description = "8-channel playback, stereo capture, HID register port (configuration 315 bytes)";
    p.expectedClass = "CDeviceT4A0";
    p.protocol = RegisterProtocol::HidReport;
    // Bounds the registers that a HID report may write, here 0 to 3. Register 9, preset below,
    // lies outside that range: the driver can read it back but cannot write it.
    p.registerCount = 4;
    p.deviceDescriptor = BuildDeviceDescriptor(Device());
    ConfigurationBuilder b;
    // Playback runs 1, 13, 3. The inputs of selector 7 are, in order, the microphone (4 through 9
    // and 8), line-in (5 through 11 and 15), the playback signal taken after unit 13 (through 2),
    // and terminal 4 directly. Selector value 3 therefore records what is being played. The result
    // leaves through terminal 6.
    b.Interface(0, 0, kAudio, kAudioControl)
        .AcHeader({1, 2})
        .InputTerminal(1, kTerminalUsbStreaming, 8, 0x063F)
        .FeatureUnit(13, 1, {kFuMute | kFuVolume, kFuVolume, kFuVolume, 0, 0, 0, 0, 0, 0})
        .OutputTerminal(3, kTerminalSpeaker, 13)
        .InputTerminal(4, kTerminalMicrophone, 2, 0x0003)
        .FeatureUnit(9, 4, {kFuMute, kFuVolume, kFuVolume})
        .InputTerminal(5, kTerminalLineConnector, 2, 0x0003)
        .FeatureUnit(11, 5, {kFuMute, kFuVolume, kFuVolume})
        .FeatureUnit(8, 9, {kFuAutomaticGain, kFuVolume, kFuVolume})
        .FeatureUnit(15, 11, {0, kFuVolume, kFuVolume})
        .FeatureUnit(2, 13, {0, kFuVolume, kFuVolume})
        .SelectorUnit(7, {8, 15, 2, 4})
        .OutputTerminal(6, kTerminalUsbStreaming, 7);
    Streaming(b, 1, 1, 0x01, {{8, {48000, 44100}}});
    // Terminal 6 ties this interface to the output of selector 7; bit 7 in 0x82 makes the endpoint
    // an IN endpoint.
    Streaming(b, 2, 6, 0x82, {{2, {48000, 44100}}});
    HidInterface(b);
    p.configuration = b.PadTo(315).Build();
    p.strings = Strings(u"USB Phone 7.1");
    p.registers[9] = 0x12;
    return p;
}

HandsetProfile T4A0_119()
{
    HandsetProfile p;
    p.name = "t4a0-119";
    p.description = "8-channel playback only, HID register port (configuration 119 bytes)";
    p.expectedClass = "CDeviceT4A0";
    p.protocol = RegisterProtocol::HidReport;
    p.registerCount = 4;
    p.deviceDescriptor = BuildDeviceDescriptor(Device());
    p.configuration = PlaybackOnly(13, 8, {48000, 44100}, 1, 119);
    // The descriptor has no capture units, yet the simulated chip still answers requests to them,
    // including the automatic gain on unit 8.
    HidChipCaptureUnits(p, true);
    p.strings = Strings(u"USB Phone 7.1");
    p.registers[9] = 0x12;
    return p;
}

HandsetProfile T4B0_110()
{
    HandsetProfile p;
    p.name = "t4b0-110";
    p.description = "stereo playback at 48 kHz, vendor register port 0x81/0x01 (configuration 110 bytes)";
    p.expectedClass = "CDeviceT4B0";
    p.protocol = RegisterProtocol::Vendor81_01;
    // For the vendor protocols the count bounds reads and writes alike: an index of 16 or more
    // stalls.
    p.registerCount = 16;
    p.deviceDescriptor = BuildDeviceDescriptor(Device());
    // With 48000 as the only listed rate, setting the endpoint to 44100 stalls.
    p.configuration = PlaybackOnly(13, 2, {48000}, 1, 110);
    p.strings = Strings(u"USB Phone");
    p.registers[2] = 0x10;
    p.registers[3] = 0x20;
    p.registers[9] = 0x02;
    return p;
}

// The two variants differ only in name, description and string 50, and both name the same expected
// class. Without the string, a request for index 50 stalls.
HandsetProfile T4D0_116(bool string50)
{
    HandsetProfile p;
    p.name = string50 ? "t4d0-116" : "t4d0-116-nostr50";
    // The std::string comes first because two character pointers cannot be joined with +.
    p.description = std::string("stereo playback, vendor register port 0x81/0x01, string 50 ") +
                    (string50 ? "present" : "absent") + " (configuration 116 bytes)";
    p.expectedClass = "CDeviceT4D0";
    p.protocol = RegisterProtocol::Vendor81_01;
    p.registerCount = 16;
    p.deviceDescriptor = BuildDeviceDescriptor(Device());
    // Control size 2 stores each channel's bits in two bytes. The feature unit's three entries
    // then take 6 bytes instead of 3, and the parser goes through its 16-bit branch.
    p.configuration = PlaybackOnly(13, 2, {48000, 44100}, 2, 116);
    p.strings = Strings(u"USB Phone");
    if (string50)
        p.strings[50] = BuildStringDescriptor(u"T4D");
    p.registers[9] = 0x00;
    return p;
}

// T4C0: stereo playback, mono microphone, vendor register port 0x00/0x08.
HandsetProfile T4C0(size_t total)
{
    HandsetProfile p;
    p.name = "t4c0-" + std::to_string(total);
    p.expectedClass = "CDeviceT4C0";
    p.protocol = RegisterProtocol::Vendor00_08;
    // Registers 0 to 28 can be read and written, which covers all those preset below.
    p.registerCount = 29;
    p.deviceDescriptor = BuildDeviceDescriptor(Device());
    p.strings = Strings(u"USB Phone Handset");
    // Only 113 takes this branch; any other total builds a capture path, with the extras from 228
    // bytes upwards.
    if (total == 113)
    {
        p.description = "stereo playback only, vendor register port 0x00/0x08 (configuration 113 bytes)";
        p.configuration = PlaybackOnly(9, 2, {48000, 44100}, 1, 113);
        p.registers[26] = 0x00;
        // The microphone path of the chip: boost and level on unit 10, record selector 8.
        p.chipFeatureUnits = {{10, {uint16_t(kFuAutomaticGain | kFuVolume), 0}}};
        // With a single input, 1 is the only value this selector accepts.
        p.chipSelectorUnits = {{8, 1}};
    }
    else
    {
        bool micVolume = total >= 228; // bonding bit 4: microphone volume and mute on unit 13
        p.description = std::string("stereo playback, mono microphone") + (micVolume ? " with volume" : "") +
                        ", vendor register port 0x00/0x08 (configuration " + std::to_string(total) +
                        " bytes)";
        ConfigurationBuilder b;
        // The microphone is mono: its control lists hold a master entry and one channel entry of
        // 0, so a request to channel 1 of unit 10 stalls while the master channel answers.
        b.Interface(0, 0, kAudio, kAudioControl)
            .AcHeader({1, 2})
            .InputTerminal(1, kTerminalUsbStreaming, 2, 0x0003)
            .FeatureUnit(9, 1, {kFuMute, kFuVolume, kFuVolume})
            .OutputTerminal(3, kTerminalSpeaker, 9)
            .InputTerminal(4, kTerminalMicrophone, 1, 0x0000)
            .FeatureUnit(10, 4, {kFuAutomaticGain | kFuVolume, 0});
        if (micVolume)
            b.FeatureUnit(13, 4, {kFuMute | kFuVolume, 0});
        b.SelectorUnit(8, {10}).OutputTerminal(6, kTerminalUsbStreaming, 8);
        // 199 bytes leave no room for the capture endpoint's class-specific descriptor, so that endpoint has
        // no sampling-frequency control.
        Streaming(b, 1, 1, 0x01,
                  {{2, micVolume ? std::vector<uint32_t>{48000, 44100} : std::vector<uint32_t>{48000}}});
        Streaming(b, 2, 6, 0x82, {{1, {48000}, micVolume}});
        p.configuration = b.PadTo(total).Build();
        // The two values differ in 0x10 alone, which is bit 4, so the register agrees with the
        // presence of unit 13.
        p.registers[26] = micVolume ? 0x16 : 0x06;
    }
    p.registers[12] = 0x98;
    p.registers[13] = 0x0D;
    // A register holds one byte on this port, so each 16-bit ID is spread over two registers, low
    // byte first.
    p.registers[16] = kHandsetVendorId & 0xFF;
    p.registers[17] = kHandsetVendorId >> 8;
    p.registers[18] = kHandsetProductId & 0xFF;
    p.registers[19] = kHandsetProductId >> 8;
    p.registers[22] = 0x0D;
    p.registers[27] = 0x20;
    return p;
}

// Signature units of string descriptor 50 that select the alternative T4A0 class.
const std::vector<uint16_t> kSignatureA{0x000A, 0x0021, 0x0059};
const std::vector<uint16_t> kSignatureB{0x000B, 0x0005, 0x0050};

// All sets built here have the same length of 120 bytes, so string 50 is what separates them. A
// null signature leaves the string out. A refused set carries an empty expected class.
HandsetProfile Alt120(const std::string& name, const std::string& what,
                      const std::vector<uint16_t>* signature, bool refused)
{
    HandsetProfile p;
    p.name = name;
    p.description = "stereo playback, HID register port, configuration 120 bytes, " + what;
    p.expectedClass = refused ? "" : "CDeviceT4A0Alt";
    p.protocol = RegisterProtocol::HidReport;
    p.registerCount = 6;
    p.deviceDescriptor = BuildDeviceDescriptor(Device());
    p.configuration = PlaybackOnly(13, 2, {48000, 44100}, 1, 120);
    HidChipCaptureUnits(p, false);
    p.strings = Strings(u"USB Phone");
    if (signature)
    {
        // A copy, because the caller's signature is shared between calls and must keep its three
        // units.
        std::vector<uint16_t> units = *signature;
        units.insert(units.end(), {0x0001, 0x0000}); // the rest of the record is not part of the signature
        p.strings[50] = BuildStringDescriptorUnits(units);
    }
    p.registers[9] = 0x00;
    return p;
}

HandsetProfile AltMulti()
{
    HandsetProfile p;
    p.name = "t4a0alt-440";
    p.description = "multichannel playback (2/4/6/8 channels), stereo capture, HID register port, string 50 "
                    "signature A (configuration 440 bytes)";
    p.expectedClass = "CDeviceT4A0Alt";
    p.protocol = RegisterProtocol::HidReport;
    p.registerCount = 6;
    p.deviceDescriptor = BuildDeviceDescriptor(Device());
    ConfigurationBuilder b;
    b.Interface(0, 0, kAudio, kAudioControl)
        .AcHeader({1, 2})
        .InputTerminal(1, kTerminalUsbStreaming, 8, 0x063F)
        .FeatureUnit(
            13, 1,
            {kFuMute, kFuVolume, kFuVolume, kFuVolume, kFuVolume, kFuVolume, kFuVolume, kFuVolume, kFuVolume})
        .OutputTerminal(3, kTerminalSpeaker, 13)
        .InputTerminal(4, kTerminalMicrophone, 2, 0x0003)
        .FeatureUnit(9, 4, {kFuMute, kFuVolume, kFuVolume})
        .InputTerminal(5, kTerminalLineConnector, 2, 0x0003)
        .FeatureUnit(11, 5, {kFuMute, kFuVolume, kFuVolume})
        .FeatureUnit(8, 9, {0, kFuVolume, kFuVolume})
        .FeatureUnit(15, 11, {0, kFuVolume, kFuVolume})
        .FeatureUnit(2, 13, {0, kFuVolume, kFuVolume})
        .SelectorUnit(7, {8, 15, 2, 4})
        .OutputTerminal(6, kTerminalUsbStreaming, 7);
    // The list order sets the alternate numbers: 1 has eight channels, 2 has two, 3 has four and 4
    // has six, with maximum packets of 784, 196, 392 and 588 bytes.
    Streaming(b, 1, 1, 0x01,
              {{8, {48000, 44100}}, {2, {48000, 44100}}, {4, {48000, 44100}}, {6, {48000, 44100}}});
    Streaming(b, 2, 6, 0x82, {{2, {48000, 44100}}});
    HidInterface(b);
    p.configuration = b.PadTo(440).Build();
    p.strings = Strings(u"USB Phone 7.1");
    std::vector<uint16_t> units = kSignatureA;
    units.insert(units.end(), {0x0001, 0x0000});
    p.strings[50] = BuildStringDescriptorUnits(units);
    p.registers[9] = 0x01; // multichannel bonding
    return p;
}

// The table is built on the first call. The first entry is the default profile. Each key must
// equal the name its maker stores in the profile, since lookups go by the key. Makers that need
// arguments are wrapped in lambdas.
const std::vector<std::pair<std::string, Maker>>& Makers()
{
    static const std::vector<std::pair<std::string, Maker>> makers = {
        {"t4a0-315", T4A0_315},
        {"t4a0-119", T4A0_119},
        {"t4b0-110", T4B0_110},
        {"t4c0-113", [] { return T4C0(113); }},
        {"t4c0-199", [] { return T4C0(199); }},
        {"t4c0-228", [] { return T4C0(228); }},
        {"t4d0-116", [] { return T4D0_116(true); }},
        {"t4d0-116-nostr50", [] { return T4D0_116(false); }},
        {"t4a0alt-120a", [] { return Alt120("t4a0alt-120a", "string 50 signature A", &kSignatureA, false); }},
        {"t4a0alt-120b", [] { return Alt120("t4a0alt-120b", "string 50 signature B", &kSignatureB, false); }},
        {"t4a0alt-440", AltMulti},
        {"unknown-120", [] { return Alt120("unknown-120", "no string 50 (refused)", nullptr, true); }},
        {"unknown-120-sig",
         [] {
             // Equal to signature A except for the last unit, so comparing only the first two
             // units would wrongly accept it.
             static const std::vector<uint16_t> other{0x000A, 0x0021, 0x005A};
             return Alt120("unknown-120-sig", "string 50 with another signature (refused)", &other, true);
         }},
    };
    return makers;
}

} // namespace

std::vector<std::string> HandsetProfileNames()
{
    std::vector<std::string> names;
    for (const auto& m : Makers())
        names.push_back(m.first);
    return names;
}

std::string DefaultHandsetProfileName()
{
    return Makers().front().first;
}

// Compares names exactly and builds a fresh profile on each call, so a caller may alter its copy.
// An unknown name yields nullopt.
std::optional<HandsetProfile> MakeHandsetProfile(std::string_view name)
{
    for (const auto& m : Makers())
        if (m.first == name)
            return m.second();
    return std::nullopt;
}

std::u16string HandsetHardwareId()
{
    // The formatted text is 27 characters long, well inside the buffer.
    char ascii[64];
    std::snprintf(ascii, sizeof ascii, "USB\\VID_%04X&PID_%04X&MI_00", kHandsetVendorId, kHandsetProductId);
    // Widening character by character is enough because the text is pure ASCII.
    return std::u16string(ascii, ascii + std::strlen(ascii));
}

} // namespace hvsim
