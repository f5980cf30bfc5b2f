/*
 * Models the handset's side of the USB connection: it turns a configuration descriptor into
 * interfaces, endpoints and audio units, and answers control requests and isochronous packets from
 * that model. The constructor parses the profile once, adds the units listed outside the
 * descriptor and gives the controls their start values. Control() then sorts requests by type:
 * standard ones reach descriptors and alternate settings, class ones unit values and sampling
 * rates, vendor ones the registers. IsoIn delivers data only once a configuration and an alternate
 * setting with that endpoint are selected. Nothing here takes a lock, so callers must serialise
 * their calls.
 */
#include "hvsim/Handset.h"

#include <algorithm>
#include <cstring>

namespace hvsim
{

namespace
{

// Reads two bytes, low byte first; the caller must have checked that both exist.
unsigned U16(const uint8_t* p)
{
    return unsigned(p[0]) | unsigned(p[1]) << 8;
}

// One byte for each part, so keys cannot collide: volume (2) of channel 1 on unit 13 is 0x0D0201.
// Selector units use selector and channel 0, so unit 7 has the key 0x070000.
uint32_t UnitKey(uint8_t unit, uint8_t selector, uint8_t channel)
{
    return uint32_t(unit) << 16 | uint32_t(selector) << 8 | channel;
}

// Feature-unit control selectors and the data bytes of their CUR attribute.
unsigned ControlBytes(uint8_t selector)
{
    // A result of 0 means that the selector is not supported, and ClassInterface turns it into a
    // stall. Selector 6 falls there.
    switch (selector)
    {
    case 2: // volume
        return 2;
    case 1: // mute
    case 3: // bass
    case 4: // mid
    case 5: // treble
    case 7: // automatic gain
    case 8: // delay is 2, but no set of ours offers it
    case 9:
    case 10:
        return 1;
    default:
        return 0;
    }
}

// A stall with no bytes moved. A default ControlResult is the opposite: success without data.
constexpr ControlResult kStall{true, 0};

} // namespace

// The result points into the interfaces vector and stays valid as long as that vector is
// unchanged. It is null when this pair of number and alternate does not exist.
const InterfaceInfo* ConfigurationInfo::Find(uint8_t number, uint8_t alternate) const
{
    for (const InterfaceInfo& i : interfaces)
        if (i.number == number && i.alternateSetting == alternate)
            return &i;
    return nullptr;
}

// Walks the descriptors once from front to back. Their meaning depends on what came before: an
// endpoint belongs to the last interface, and a format to the endpoints that follow it in the same
// alternate setting. Malformed input ends the walk, and what was read up to then is kept.
ConfigurationInfo ParseConfiguration(const Bytes& c)
{
    ConfigurationInfo info;
    if (c.size() >= 9)
        info.value = c[5];
    // The walk starts behind the configuration descriptor, whose first byte is its own length.
    // Input too short for one starts at the end, so the loop does not run.
    size_t pos = c.size() >= 9 ? c[0] : c.size();
    InterfaceInfo* iface = nullptr;
    uint8_t fmtChannels = 0, fmtSubframe = 0;
    std::vector<uint32_t> fmtRates;
    while (pos + 2 <= c.size())
    {
        const uint8_t* d = c.data() + pos;
        uint8_t len = d[0];
        // A length below 2 could not cover its own header, and 0 would keep the loop in place for
        // ever. A descriptor reaching past the end is not read.
        if (len < 2 || pos + len > c.size())
            break;
        if (d[1] == 4 && len >= 9)
        {
            info.interfaces.push_back({d[2], d[3], d[5], d[6], d[7], {}});
            // Taken anew after each push_back, which may move the elements. The format is cleared
            // with it, so that one alternate's rates do not leak into the next.
            iface = &info.interfaces.back();
            fmtChannels = fmtSubframe = 0;
            fmtRates.clear();
        }
        else if (d[1] == 5 && len >= 7 && iface)
        {
            EndpointInfo e;
            e.address = d[2];
            e.interfaceNumber = iface->number;
            e.alternateSetting = iface->alternateSetting;
            e.attributes = d[3];
            e.maxPacketSize = uint16_t(U16(d + 4));
            e.interval = d[6];
            // The format descriptor precedes the endpoint in an alternate setting. Where there was
            // none, channels stays 0 and IsoIn delivers nothing.
            e.channels = fmtChannels;
            e.subframeSize = fmtSubframe;
            e.rates = fmtRates;
            iface->endpoints.push_back(e);
        }
        else if (d[1] == 0x25 && len >= 4 && iface && !iface->endpoints.empty())
        {
            iface->endpoints.back().samplingControl = d[3] & 1;
        }
        else if (d[1] == 0x24 && len >= 3 && iface && iface->cls == 1)
        {
            // The check on d[5] keeps a control size of 0 out of the division below.
            if (iface->subClass == 1 && d[2] == 6 && len >= 7 && d[5] > 0)
            {
                FeatureUnitInfo fu;
                fu.id = d[3];
                unsigned size = d[5];
                // Seven bytes are not controls: six in front and the string index at the end. A
                // unit of 10 bytes with size 1, or of 13 bytes with size 2, gives 3 entries: the
                // master and two channels.
                unsigned n = (len - 7u) / size;
                for (unsigned k = 0; k < n; ++k)
                    fu.controls.push_back(uint16_t(size == 1 ? d[6 + k] : U16(d + 6 + 2 * k)));
                // A control size that leaves no room for the master channel describes no unit.
                if (n > 0)
                {
                    fu.channels = uint8_t(n - 1);
                    info.featureUnits[fu.id] = fu;
                }
            }
            else if (iface->subClass == 1 && d[2] == 5 && len >= 5)
            {
                // Only the number of inputs is kept; it is the upper bound for SET_CUR.
                info.selectorUnits[d[3]] = d[4];
            }
            else if (iface->subClass == 2 && d[2] == 2 && len >= 8 && d[3] == 1)
            {
                fmtChannels = d[4];
                fmtSubframe = d[5];
                fmtRates.clear();
                // Bounded by the declared count and by the descriptor's real length, so an
                // exaggerated count cannot read past it. Each rate takes three bytes, low byte
                // first: 80 BB 00 is 48000.
                for (unsigned r = 0; r < d[7] && 8u + 3 * r + 3 <= len; ++r)
                {
                    const uint8_t* p = d + 8 + 3 * r;
                    fmtRates.push_back(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16);
                }
            }
        }
        // Types that are not handled, such as the vendor-specific padding, are stepped over by
        // their length.
        pos += len;
    }
    return info;
}

// Members are initialised in the order of their declaration, and both m_config and m_registers
// read m_profile, so m_profile has to be declared before them.
SimHandset::SimHandset(HandsetProfile profile)
    : m_profile(std::move(profile)), m_config(ParseConfiguration(m_profile.configuration)),
      m_registers(m_profile.registers)
{
    // The descriptor takes precedence over the profile's list. An empty list is skipped because
    // size() - 1 would wrap around.
    for (const auto& [id, controls] : m_profile.chipFeatureUnits)
        if (!m_config.featureUnits.count(id) && !controls.empty())
            m_config.featureUnits[id] = FeatureUnitInfo{id, uint8_t(controls.size() - 1), controls};
    for (const auto& [id, inputs] : m_profile.chipSelectorUnits)
        if (!m_config.selectorUnits.count(id))
            m_config.selectorUnits[id] = inputs;
    // Entries are made only for controls that exist, which is how UnitValue can tell a missing
    // control from one set to 0.
    for (const auto& [id, fu] : m_config.featureUnits)
        for (uint8_t ch = 0; ch <= fu.channels; ++ch)
        {
            if (fu.controls[ch] & kFuMute)
                m_unitValues[UnitKey(id, 1, ch)] = 0;
            if (fu.controls[ch] & kFuVolume)
                m_unitValues[UnitKey(id, 2, ch)] = 0;
            if (fu.controls[ch] & kFuAutomaticGain)
                m_unitValues[UnitKey(id, 7, ch)] = 0;
        }
    // Inputs count from 1, so 1 is the first valid selection.
    for (const auto& [id, inputs] : m_config.selectorUnits)
        m_unitValues[UnitKey(id, 0, 0)] = 1;
}

// Bits 5 and 6 of bmRequestType hold the type and the low five bits the recipient: 0x21 is a class
// request to an interface, 0x22 one to an endpoint. Class requests to other recipients stall,
// while for vendor requests the recipient is not looked at.
ControlResult SimHandset::Control(const SetupPacket& s, uint8_t* data, uint32_t capacity)
{
    switch ((s.bmRequestType >> 5) & 3)
    {
    case 0:
        return Standard(s, data, capacity);
    case 1:
        if ((s.bmRequestType & 0x1F) == 1)
            return ClassInterface(s, data, capacity);
        if ((s.bmRequestType & 0x1F) == 2)
            return ClassEndpoint(s, data, capacity);
        return kStall;
    case 2:
        return Vendor(s, data, capacity);
    default:
        return kStall;
    }
}

ControlResult SimHandset::Standard(const SetupPacket& s, uint8_t* data, uint32_t capacity)
{
    bool in = s.bmRequestType & 0x80;
    if (in && s.bRequest == 6) // GET_DESCRIPTOR
    {
        const Bytes* d = nullptr;
        uint8_t type = uint8_t(s.wValue >> 8), index = uint8_t(s.wValue & 0xFF);
        if (type == 1 && index == 0)
            d = &m_profile.deviceDescriptor;
        else if (type == 2 && index == 0)
            d = &m_profile.configuration;
        else if (type == 3)
        {
            auto it = m_profile.strings.find(index);
            // Strings other than the language list exist in US English only.
            if (it != m_profile.strings.end() && (index == 0 || s.wIndex == 0x0409))
                d = &it->second;
        }
        if (!d)
            return kStall;
        // Asking for less than the whole is normal: a 9-byte read of a 315-byte configuration
        // returns 9 bytes.
        uint32_t n = std::min<uint32_t>({uint32_t(d->size()), s.wLength, capacity});
        // With nothing to copy, data may be null, and memcpy must not be given a null pointer.
        if (n)
            std::memcpy(data, d->data(), n);
        return {false, n};
    }
    if (!in && s.bRequest == 9) // SET_CONFIGURATION
        return SetConfiguration(uint8_t(s.wValue)) ? ControlResult{} : kStall;
    if (!in && s.bRequest == 11) // SET_INTERFACE
        return SetInterface(uint8_t(s.wIndex), uint8_t(s.wValue)) ? ControlResult{} : kStall;
    // Accepted without any effect here: the halted state of an endpoint is kept by the bus, in its
    // pipes.
    if (!in && (s.bRequest == 1 || s.bRequest == 3)) // CLEAR_FEATURE / SET_FEATURE (endpoint halt)
        return ControlResult{};
    if (in && s.bRequest == 0 && capacity >= 2) // GET_STATUS
    {
        data[0] = 0;
        data[1] = 0;
        return {false, 2};
    }
    return kStall;
}

// Value 0 unconfigures the device. Any accepted value, even the current one, puts all interfaces
// back to alternate setting 0.
bool SimHandset::SetConfiguration(uint8_t value)
{
    if (value != 0 && value != m_config.value)
        return false;
    m_configured = value;
    m_alternate.clear();
    return true;
}

// Stalls before a configuration is selected and for a pair of numbers the descriptor does not
// contain.
bool SimHandset::SetInterface(uint8_t number, uint8_t alternate)
{
    if (!m_configured || !m_config.Find(number, alternate))
        return false;
    m_alternate[number] = alternate;
    return true;
}

uint8_t SimHandset::AlternateSetting(uint8_t number) const
{
    auto it = m_alternate.find(number);
    return it == m_alternate.end() ? 0 : it->second;
}

// The same address can occur in several alternates with different formats; only the one in its
// interface's current alternate counts. In alternate 0 of a streaming interface there is none, so
// the result is null.
const EndpointInfo* SimHandset::ActiveEndpoint(uint8_t address) const
{
    if (!m_configured)
        return nullptr;
    for (const InterfaceInfo& i : m_config.interfaces)
    {
        if (i.alternateSetting != AlternateSetting(i.number))
            continue;
        for (const EndpointInfo& e : i.endpoints)
            if (e.address == address)
                return &e;
    }
    return nullptr;
}

ControlResult SimHandset::ClassInterface(const SetupPacket& s, uint8_t* data, uint32_t capacity)
{
    bool in = s.bmRequestType & 0x80;
    // The low byte of wIndex names the interface, the high byte the audio unit.
    uint8_t iface = uint8_t(s.wIndex & 0xFF), entity = uint8_t(s.wIndex >> 8);

    // HID output report carrying a register write: {0x20, value low, value high, register}.
    if (!in && iface == 3 && s.bRequest == 9 && m_profile.protocol == RegisterProtocol::HidReport)
    {
        // The length is tested before the bytes are read, so a short report never has data[3]
        // accessed. The report {0x20, 0x34, 0x12, 2} stores 0x1234 in register 2. The wValue
        // stands for an output report with ID 0.
        if (s.wValue != 0x0200 || s.wLength != 4 || data[0] != 0x20 || data[3] >= m_profile.registerCount)
            return kStall;
        m_registers[data[3]] = uint16_t(data[1] | data[2] << 8);
        return {false, 4};
    }
    if (iface != 0)
        return kStall;

    uint8_t selector = uint8_t(s.wValue >> 8), channel = uint8_t(s.wValue & 0xFF);
    unsigned bytes = 0;
    if (auto fu = m_config.featureUnits.find(entity); fu != m_config.featureUnits.end())
    {
        // Selector 0 must be excluded before the shift by selector - 1, and the channel before it
        // indexes controls.
        if (channel > fu->second.channels || selector == 0 || selector > 10)
            return kStall;
        // Selector n owns bit n - 1 of the channel's controls: mute (1) is bit 0, volume (2) bit
        // 1, automatic gain (7) bit 6.
        if (!(fu->second.controls[channel] & (1u << (selector - 1))))
            return kStall;
        bytes = ControlBytes(selector);
    }
    else if (auto su = m_config.selectorUnits.find(entity); su != m_config.selectorUnits.end())
    {
        // This forces selector and channel to 0, the key under which the constructor stored the
        // input.
        if (s.wValue != 0)
            return kStall;
        bytes = 1;
    }
    else
        return kStall;
    if (bytes == 0 || s.wLength != bytes)
        return kStall;

    uint32_t key = UnitKey(entity, selector, channel);
    if (!in && s.bRequest == 0x01) // SET_CUR
    {
        // Volumes are signed: the bytes 00 FF become -256, which is -1 dB in units of 1/256 dB.
        // One-byte values stay unsigned.
        int32_t v = bytes == 2 ? int16_t(U16(data)) : data[0];
        if (m_config.selectorUnits.count(entity) && (v < 1 || v > m_config.selectorUnits[entity]))
            return kStall;
        m_unitValues[key] = v;
        return {false, bytes};
    }
    if (in && capacity >= bytes && s.bRequest >= 0x81 && s.bRequest <= 0x84) // GET_CUR/MIN/MAX/RES
    {
        int32_t v = 0;
        if (s.bRequest == 0x81)
            v = m_unitValues[key];
        else if (selector == 2)
            v = s.bRequest == 0x82 ? -0x2E80 : s.bRequest == 0x83 ? 0x0000 : 0x0040; // -46.5 dB .. 0, 1/4 dB
        else
            v = s.bRequest == 0x82 ? 0 : 1;
        // Low byte first in two's complement: the minimum volume -0x2E80 goes out as 80 D1.
        data[0] = uint8_t(v & 0xFF);
        if (bytes == 2)
            data[1] = uint8_t((v >> 8) & 0xFF);
        return {false, bytes};
    }
    return kStall;
}

ControlResult SimHandset::ClassEndpoint(const SetupPacket& s, uint8_t* data, uint32_t capacity)
{
    bool in = s.bmRequestType & 0x80;
    uint8_t address = uint8_t(s.wIndex & 0xFF);
    const EndpointInfo* e = nullptr;
    // Looks through all alternates, not only the active one, so a rate can be set before or after
    // the alternate is selected. If several match, the last one supplies the list of rates.
    for (const InterfaceInfo& i : m_config.interfaces)
        for (const EndpointInfo& x : i.endpoints)
            if (x.address == address && x.samplingControl)
                e = &x;
    if (!e || s.wValue != 0x0100 || s.wLength != 3)
        return kStall;
    if (!in && s.bRequest == 0x01)
    {
        uint32_t rate = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16;
        // Only listed rates are taken; there is no rounding to the nearest.
        if (std::find(e->rates.begin(), e->rates.end(), rate) == e->rates.end())
            return kStall;
        // Stored by endpoint address, so the rate outlives a change of the alternate setting.
        m_samplingFrequency[address] = rate;
        return {false, 3};
    }
    if (in && s.bRequest == 0x81 && capacity >= 3)
    {
        uint32_t rate = SamplingFrequency(address);
        data[0] = uint8_t(rate);
        data[1] = uint8_t(rate >> 8);
        data[2] = uint8_t(rate >> 16);
        return {false, 3};
    }
    return kStall;
}

// The three protocols place the register number and the value differently in the setup packet.
// Reads return the low byte of a register in each of them.
ControlResult SimHandset::Vendor(const SetupPacket& s, uint8_t* data, uint32_t capacity)
{
    bool in = s.bmRequestType & 0x80;
    switch (m_profile.protocol)
    {
    case RegisterProtocol::HidReport:
        // Only the bonding register can be read back.
        if (in && s.bRequest == 0x81 && s.wIndex == 9 && s.wLength == 1 && capacity >= 1)
        {
            data[0] = uint8_t(m_registers[9]);
            return {false, 1};
        }
        return kStall;
    case RegisterProtocol::Vendor81_01:
        // Here wIndex is the register, and a write carries its value in wValue without a data
        // stage.
        if (s.wIndex >= m_profile.registerCount)
            return kStall;
        if (in && s.bRequest == 0x81 && s.wLength == 1 && capacity >= 1)
        {
            data[0] = uint8_t(m_registers[s.wIndex]);
            return {false, 1};
        }
        if (!in && s.bRequest == 0x01 && s.wLength == 0)
        {
            m_registers[s.wIndex] = uint8_t(s.wValue);
            return {};
        }
        return kStall;
    case RegisterProtocol::Vendor00_08:
        // Here wValue is the register and wIndex must be 0; a write brings its value as one data
        // byte.
        if (s.wValue >= m_profile.registerCount || s.wIndex != 0)
            return kStall;
        if (in && s.bRequest == 0x00 && s.wLength == 1 && capacity >= 1)
        {
            data[0] = uint8_t(m_registers[s.wValue]);
            return {false, 1};
        }
        if (!in && s.bRequest == 0x08 && s.wLength == 1)
        {
            m_registers[s.wValue] = data[0];
            return {false, 1};
        }
        return kStall;
    }
    return kStall;
}

// Prefers the rate that was set, then the first rate listed for the address, then 48000. IsoIn
// sizes its packets by the result.
uint32_t SimHandset::SamplingFrequency(uint8_t endpoint) const
{
    auto it = m_samplingFrequency.find(endpoint);
    if (it != m_samplingFrequency.end())
        return it->second;
    for (const InterfaceInfo& i : m_config.interfaces)
        for (const EndpointInfo& e : i.endpoints)
            if (e.address == endpoint && !e.rates.empty())
                return e.rates.front();
    return 48000;
}

// Bounded by the storage, not by registerCount, so it also reaches registers the driver cannot
// write. An index beyond the storage is ignored.
void SimHandset::SetRegister(unsigned index, uint16_t value)
{
    if (index < m_registers.size())
        m_registers[index] = value;
}

std::optional<int32_t> SimHandset::UnitValue(uint8_t unit, uint8_t selector, uint8_t channel) const
{
    auto it = m_unitValues.find(UnitKey(unit, selector, channel));
    if (it == m_unitValues.end())
        return std::nullopt;
    return it->second;
}

// Packets are appended without gaps in the order of the calls, so the buffer reads as one
// continuous stream. The alternate setting is not checked here.
void SimHandset::IsoOut(uint8_t endpoint, const uint8_t* data, uint32_t length)
{
    Bytes& r = m_received[endpoint];
    r.insert(r.end(), data, data + length);
}

uint32_t SimHandset::IsoIn(uint8_t endpoint, uint8_t* data, uint32_t capacity)
{
    const EndpointInfo* e = ActiveEndpoint(endpoint);
    // An endpoint without a format has 0 channels, which would become a division by zero below.
    if (!e || !e->channels)
        return 0;
    uint32_t rate = SamplingFrequency(endpoint);
    // Counted for each endpoint and each call, which stands for one millisecond, so the pattern of
    // long and short packets carries on across requests.
    uint32_t frame = m_inFrameCount[endpoint]++;
    // Samples of this 1 ms frame: 48 at 48 kHz; at 44.1 kHz nine frames of 44 and one of 45 per 10 ms.
    uint32_t frames = rate / 1000 + ((rate % 1000) && ((frame % 10) == 9) ? 1 : 0);
    uint32_t frameBytes = uint32_t(e->channels) * 2;
    // Only whole sample frames are delivered: with 4 bytes per frame, a capacity of 195 is cut to
    // 192.
    uint32_t bytes = std::min(frames * frameBytes, capacity - capacity % frameBytes);
    for (uint32_t k = 0; k < bytes / 2; ++k)
    {
        int16_t v = 0;
        if (m_generator)
        {
            // The generator receives a running frame number and a channel: in stereo, k = 5 is
            // frame 2, channel 1 of this packet. The base advances only after the loop, by whole
            // frames.
            v = m_generator(m_microphoneFrames + k / e->channels, k % e->channels);
        }
        else if (!m_microphone.empty())
        {
            // The stored samples repeat endlessly and are taken one by one, so for stereo they
            // must be interleaved. The position carries over from packet to packet.
            v = m_microphone[m_microphonePos];
            m_microphonePos = (m_microphonePos + 1) % m_microphone.size();
        }
        data[2 * k] = uint8_t(uint16_t(v) & 0xFF);
        data[2 * k + 1] = uint8_t(uint16_t(v) >> 8);
    }
    m_microphoneFrames += bytes / frameBytes;
    return bytes;
}

// An endpoint that never received anything yields a shared empty buffer, so the returned reference
// is valid in either case.
const Bytes& SimHandset::Received(uint8_t endpoint) const
{
    static const Bytes empty;
    auto it = m_received.find(endpoint);
    return it == m_received.end() ? empty : it->second;
}

void SimHandset::ClearReceived()
{
    // Emptied, not freed: the next packets go into the same storage.
    for (auto& [endpoint, bytes] : m_received)
        bytes.clear();
}

// Drops the generator, which would otherwise take precedence over these samples in IsoIn.
void SimHandset::SetMicrophone(std::vector<int16_t> samples)
{
    m_microphone = std::move(samples);
    m_microphonePos = 0;
    m_generator = nullptr;
}

// Frame numbers start again at 0. The stored samples are kept and are used again if an empty
// generator is set.
void SimHandset::SetMicrophoneGenerator(MicrophoneGenerator generator)
{
    m_generator = std::move(generator);
    m_microphoneFrames = 0;
}

} // namespace hvsim
