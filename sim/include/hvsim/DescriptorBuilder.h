// Builds USB descriptors from a readable description.
//
// Lengths are never written by hand: the builder fills in bLength of every descriptor, wTotalLength and
// bNumInterfaces of the configuration, bNumEndpoints of every interface and the total length and interface
// collection of the audio-control header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hvsim
{

using Bytes = std::vector<uint8_t>;

struct DeviceInfo
{
    uint16_t bcdUSB = 0x0110;
    uint8_t deviceClass = 0;
    uint8_t deviceSubClass = 0;
    uint8_t deviceProtocol = 0;
    uint8_t maxPacketSize0 = 8;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t bcdDevice = 0x0100;
    uint8_t iManufacturer = 0;
    uint8_t iProduct = 0;
    uint8_t iSerialNumber = 0;
    uint8_t numConfigurations = 1;
};

Bytes BuildDeviceDescriptor(const DeviceInfo& info);

// A string descriptor from text (UTF-16LE), or from raw 16-bit code units.
Bytes BuildStringDescriptor(std::u16string_view text);
Bytes BuildStringDescriptorUnits(const std::vector<uint16_t>& units);
// String descriptor 0: the supported language ids.
Bytes BuildLanguageDescriptor(const std::vector<uint16_t>& languageIds);

// USB Audio Class 1.0 terminal types.
enum : uint16_t
{
    kTerminalUsbStreaming = 0x0101,
    kTerminalMicrophone = 0x0201,
    kTerminalHandset = 0x0401,
    kTerminalSpeaker = 0x0301,
    kTerminalHeadphones = 0x0302,
    kTerminalLineConnector = 0x0603,
    kTerminalSpdif = 0x0605,
};

// Feature-unit control bits (bmaControls).
enum : uint16_t
{
    kFuMute = 0x0001,
    kFuVolume = 0x0002,
    kFuBass = 0x0004,
    kFuAutomaticGain = 0x0040,
};

class ConfigurationBuilder
{
  public:
    explicit ConfigurationBuilder(uint8_t configurationValue = 1, uint8_t attributes = 0x80,
                                  uint8_t maxPower = 50);

    // Standard descriptors. Endpoints and class-specific descriptors belong to the last interface added.
    ConfigurationBuilder& Interface(uint8_t number, uint8_t alternate, uint8_t cls, uint8_t subClass,
                                    uint8_t protocol = 0, uint8_t iInterface = 0);
    // audio = true gives the 9-byte audio-class endpoint (bRefresh, bSynchAddress).
    ConfigurationBuilder& Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacketSize,
                                   uint8_t interval, bool audio = false, uint8_t refresh = 0,
                                   uint8_t synchAddress = 0);

    // Audio control interface (class 1, subclass 1).
    ConfigurationBuilder& AcHeader(const std::vector<uint8_t>& streamingInterfaces, uint16_t bcdADC = 0x0100);
    ConfigurationBuilder& InputTerminal(uint8_t id, uint16_t terminalType, uint8_t channels,
                                        uint16_t channelConfig, uint8_t assocTerminal = 0);
    ConfigurationBuilder& OutputTerminal(uint8_t id, uint16_t terminalType, uint8_t sourceId,
                                         uint8_t assocTerminal = 0);
    // controls[0] is the master channel, controls[n] logical channel n; controlSize 1 or 2 bytes each.
    ConfigurationBuilder& FeatureUnit(uint8_t id, uint8_t sourceId, const std::vector<uint16_t>& controls,
                                      uint8_t controlSize = 1);
    ConfigurationBuilder& SelectorUnit(uint8_t id, const std::vector<uint8_t>& sources);

    // Audio streaming interface (class 1, subclass 2).
    ConfigurationBuilder& AsGeneral(uint8_t terminalLink, uint16_t formatTag = 1, uint8_t delay = 1);
    ConfigurationBuilder& FormatTypeI(uint8_t channels, uint8_t subframeSize, uint8_t bitResolution,
                                      const std::vector<uint32_t>& rates);
    // bit 0 of attributes: the endpoint has a sampling-frequency control.
    ConfigurationBuilder& AsIsoEndpoint(uint8_t attributes = 0x01, uint8_t lockDelayUnits = 0,
                                        uint16_t lockDelay = 0);

    // HID class descriptor with one report descriptor.
    ConfigurationBuilder& Hid(uint16_t reportDescriptorLength, uint16_t bcdHID = 0x0110, uint8_t country = 0);

    // Any other descriptor: type and the bytes after bDescriptorType.
    ConfigurationBuilder& Raw(uint8_t descriptorType, const Bytes& body);
    // Vendor-specific descriptors (type 0xFF, zero bodies) that bring the configuration to exactly total
    // bytes.
    ConfigurationBuilder& PadTo(size_t total);

    size_t Size() const;
    Bytes Build() const;

  private:
    enum class Kind
    {
        Interface,
        Endpoint,
        AcHeader,
        Other
    };
    struct Item
    {
        Kind kind;
        Bytes bytes; // complete descriptor, bLength already set
    };
    void Add(Kind kind, uint8_t type, const Bytes& body);

    uint8_t m_configurationValue;
    uint8_t m_attributes;
    uint8_t m_maxPower;
    std::vector<Item> m_items;
};

// Renders a descriptor block (device or configuration) as indented text, one descriptor a line, for people.
// Never reads past bytes; a malformed descriptor ends the listing with a note.
std::string DescribeDescriptors(const Bytes& bytes);

} // namespace hvsim
