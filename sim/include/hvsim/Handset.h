// The simulated handset: descriptor sets per chip class and the device model behind the control and
// isochronous endpoints. Everything here works on the wire level (setup packets and packet bytes); the
// simulated host controller turns URBs into these calls.
#pragma once

#include "hvsim/DescriptorBuilder.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hvsim
{

// How the chip's registers are reached.
enum class RegisterProtocol
{
    HidReport,   // HID SET_REPORT to interface 3 (write only); register 9 answers the vendor read 0x81
    Vendor81_01, // vendor read 0x81 / write 0x01, Index = register
    Vendor00_08, // vendor read 0x00 / write 0x08, Value = address
};

// The vendor id that the handsets of this package carry (also the settings file's device key).
constexpr uint16_t kHandsetVendorId = 0xABCD;
constexpr uint16_t kHandsetProductId = 0x000E;

// The hardware id the bus reports for the handset's audio interface: USB\VID_xxxx&PID_xxxx&MI_00.
std::u16string HandsetHardwareId();

struct HandsetProfile
{
    std::string name;          // e.g. "t4a0-315"
    std::string description;   // one line for people
    std::string expectedClass; // the chip class the driver must choose; empty: the driver must refuse it
    RegisterProtocol protocol = RegisterProtocol::Vendor81_01;
    unsigned registerCount = 16; // registers the protocol addresses (0 .. registerCount - 1)
    Bytes deviceDescriptor;
    Bytes configuration;
    std::map<uint8_t, Bytes> strings;     // index -> string descriptor (language 0x0409); 0: language list
    std::array<uint16_t, 32> registers{}; // initial register file
    // Audio units of the chip that its descriptors do not describe (the playback-only descriptor sets leave
    // the capture path out, but the chip still has it): feature units as bmaControls per channel (0 =
    // master), selector units as their number of inputs.
    std::map<uint8_t, std::vector<uint16_t>> chipFeatureUnits;
    std::map<uint8_t, uint8_t> chipSelectorUnits;
};

// Names of every built-in profile, in a stable order; the default comes first.
std::vector<std::string> HandsetProfileNames();
std::string DefaultHandsetProfileName();
// A built-in profile by name, or none.
std::optional<HandsetProfile> MakeHandsetProfile(std::string_view name);

struct SetupPacket
{
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
};

struct ControlResult
{
    bool stalled = false;
    uint32_t length = 0; // bytes moved in the data stage
};

// Audio-control entities and streaming endpoints found in the configuration descriptor.
struct FeatureUnitInfo
{
    uint8_t id = 0;
    uint8_t channels = 0;           // logical channels (controls has channels + 1 entries)
    std::vector<uint16_t> controls; // bmaControls per channel, 0 = master
};

struct EndpointInfo
{
    uint8_t address = 0;
    uint8_t interfaceNumber = 0;
    uint8_t alternateSetting = 0;
    uint8_t attributes = 0;
    uint16_t maxPacketSize = 0;
    uint8_t interval = 0;
    bool samplingControl = false; // has a class-specific endpoint with the sampling-frequency control
    uint8_t channels = 0;         // from the format type descriptor of its alternate setting
    uint8_t subframeSize = 0;
    std::vector<uint32_t> rates;
};

struct InterfaceInfo
{
    uint8_t number = 0;
    uint8_t alternateSetting = 0;
    uint8_t cls = 0, subClass = 0, protocol = 0;
    std::vector<EndpointInfo> endpoints;
};

// Parses a configuration descriptor the handset itself serves (trusted, built by ConfigurationBuilder).
struct ConfigurationInfo
{
    uint8_t value = 1;
    std::vector<InterfaceInfo> interfaces; // every (interface, alternate) pair
    std::map<uint8_t, FeatureUnitInfo> featureUnits;
    std::map<uint8_t, uint8_t> selectorUnits; // id -> number of inputs
    const InterfaceInfo* Find(uint8_t number, uint8_t alternate) const;
};
ConfigurationInfo ParseConfiguration(const Bytes& configuration);

class SimHandset
{
  public:
    explicit SimHandset(HandsetProfile profile);

    const HandsetProfile& Profile() const { return m_profile; }
    const ConfigurationInfo& Configuration() const { return m_config; }

    // A control transfer on the default pipe. data holds the OUT data (wLength bytes) or receives the IN data
    // (at most dataCapacity bytes).
    ControlResult Control(const SetupPacket& setup, uint8_t* data, uint32_t dataCapacity);

    // Configuration state, as SELECT_CONFIGURATION and SELECT_INTERFACE set it.
    bool SetConfiguration(uint8_t value); // 0: unconfigured
    bool SetInterface(uint8_t number, uint8_t alternate);
    uint8_t ConfigurationValue() const { return m_configured; }
    uint8_t AlternateSetting(uint8_t number) const;
    // The endpoint of the currently selected alternate settings, or none.
    const EndpointInfo* ActiveEndpoint(uint8_t address) const;

    // One isochronous packet for the frame. OUT: the bytes are recorded. IN: fills up to capacity bytes from
    // the microphone and returns the count.
    void IsoOut(uint8_t endpoint, const uint8_t* data, uint32_t length);
    uint32_t IsoIn(uint8_t endpoint, uint8_t* data, uint32_t capacity);

    // The sampling frequency last set on an endpoint (or the first rate of its format).
    uint32_t SamplingFrequency(uint8_t endpoint) const;

    // Chip registers.
    uint16_t Register(unsigned index) const { return index < m_registers.size() ? m_registers[index] : 0; }
    void SetRegister(unsigned index, uint16_t value);

    // Current value of a feature-unit control (selector, channel), or of a selector unit (selector 0).
    std::optional<int32_t> UnitValue(uint8_t unit, uint8_t selector, uint8_t channel) const;

    // What the device received on an OUT endpoint, as it arrived.
    const Bytes& Received(uint8_t endpoint) const;
    void ClearReceived();

    // The microphone: interleaved 16-bit samples at the endpoint's channel count, played in a loop. Empty
    // (the default) gives silence.
    void SetMicrophone(std::vector<int16_t> samples);
    // A generated microphone instead: sample(frame, channel) for every frame the endpoint serves, counted
    // from 0 across rate switches. An empty function goes back to the sample loop.
    using MicrophoneGenerator = std::function<int16_t(uint64_t frame, unsigned channel)>;
    void SetMicrophoneGenerator(MicrophoneGenerator generator);
    // Frames the microphone has served so far.
    uint64_t MicrophoneFrames() const { return m_microphoneFrames; }

  private:
    ControlResult Standard(const SetupPacket& s, uint8_t* data, uint32_t capacity);
    ControlResult ClassInterface(const SetupPacket& s, uint8_t* data, uint32_t capacity);
    ControlResult ClassEndpoint(const SetupPacket& s, uint8_t* data, uint32_t capacity);
    ControlResult Vendor(const SetupPacket& s, uint8_t* data, uint32_t capacity);

    HandsetProfile m_profile;
    ConfigurationInfo m_config;
    uint8_t m_configured = 0;
    std::map<uint8_t, uint8_t> m_alternate;
    std::array<uint16_t, 32> m_registers{};
    std::map<uint32_t, int32_t> m_unitValues; // (unit << 16 | selector << 8 | channel) -> value
    std::map<uint8_t, uint32_t> m_samplingFrequency;
    std::map<uint8_t, Bytes> m_received;
    std::map<uint8_t, uint32_t> m_inFrameCount; // frames served per IN endpoint, for 44.1 kHz packet sizes
    std::vector<int16_t> m_microphone;
    size_t m_microphonePos = 0;
    MicrophoneGenerator m_generator;
    uint64_t m_microphoneFrames = 0;
};

} // namespace hvsim
