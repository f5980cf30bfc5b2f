/*
 * Builds USB descriptors as raw bytes and turns such bytes back into readable text. Each builder
 * function assembles a body and hands it to one shared helper that prepends length and type. The
 * configuration builder appends finished descriptors to a list in call order, and that order is
 * meaningful: endpoints and class-specific descriptors belong to the interface added before them.
 * Counts and totals that depend on later additions are patched when the configuration is built.
 * The describing half walks a byte buffer by the length bytes and remembers the current
 * interface's class, because class-specific subtypes mean different things under audio control and
 * audio streaming.
 */
#include "hvsim/DescriptorBuilder.h"

#include <cstdio>
#include <set>
#include <stdexcept>

namespace hvsim
{

namespace
{

// USB multi-byte fields are little-endian, so the low byte goes first whatever the host's byte
// order: 0x0110 becomes 10 01.
void Put16(Bytes& b, uint16_t v)
{
    b.push_back(uint8_t(v & 0xFF));
    b.push_back(uint8_t(v >> 8));
}

// Used for sample rates, which take three bytes: 48000 (0xBB80) becomes 80 bb 00. Bits above the
// 24th are dropped, so values must stay below 0x1000000.
void Put24(Bytes& b, uint32_t v)
{
    b.push_back(uint8_t(v & 0xFF));
    b.push_back(uint8_t((v >> 8) & 0xFF));
    b.push_back(uint8_t((v >> 16) & 0xFF));
}

// The length byte counts itself and the type byte, so a body may hold at most 253 bytes. The check
// also covers the one-byte list counts written by the callers: a list too long for its count byte
// cannot fit in a descriptor, so it throws here and no truncated count gets out.
Bytes Descriptor(uint8_t type, const Bytes& body)
{
    if (body.size() + 2 > 255)
        throw std::length_error("descriptor longer than 255 bytes");
    Bytes d;
    d.push_back(uint8_t(body.size() + 2));
    d.push_back(type);
    d.insert(d.end(), body.begin(), body.end());
    return d;
}

constexpr uint8_t kCsInterface = 0x24;
constexpr uint8_t kCsEndpoint = 0x25;

} // namespace

// The body is 16 bytes, which gives the standard 18-byte descriptor. The fields are positional, so
// the order of the pushes is the wire format.
Bytes BuildDeviceDescriptor(const DeviceInfo& i)
{
    Bytes b;
    Put16(b, i.bcdUSB);
    b.push_back(i.deviceClass);
    b.push_back(i.deviceSubClass);
    b.push_back(i.deviceProtocol);
    b.push_back(i.maxPacketSize0);
    Put16(b, i.vendorId);
    Put16(b, i.productId);
    Put16(b, i.bcdDevice);
    b.push_back(i.iManufacturer);
    b.push_back(i.iProduct);
    b.push_back(i.iSerialNumber);
    b.push_back(i.numConfigurations);
    return Descriptor(1, b);
}

// No terminator is written; a reader derives the number of units from the length byte. At most 126
// units fit (254 bytes in all), and 127 would need 256 and throws. An empty list gives the two
// bytes 02 03.
Bytes BuildStringDescriptorUnits(const std::vector<uint16_t>& units)
{
    Bytes b;
    for (uint16_t u : units)
        Put16(b, u);
    return Descriptor(3, b);
}

// The UTF-16 units are copied as they are, so a character outside the basic plane takes two of the
// 126 available units.
Bytes BuildStringDescriptor(std::u16string_view text)
{
    return BuildStringDescriptorUnits(std::vector<uint16_t>(text.begin(), text.end()));
}

// The language list has the same layout as a string, with a 16-bit language ID in place of each
// text unit.
Bytes BuildLanguageDescriptor(const std::vector<uint16_t>& languageIds)
{
    return BuildStringDescriptorUnits(languageIds);
}

ConfigurationBuilder::ConfigurationBuilder(uint8_t configurationValue, uint8_t attributes, uint8_t maxPower)
    : m_configurationValue(configurationValue), m_attributes(attributes), m_maxPower(maxPower)
{
}

// Items hold the complete descriptor including length and type, so the offsets used in Build count
// from the length byte. The kind, not the type byte, decides what Build treats as an interface,
// endpoint or audio control header.
void ConfigurationBuilder::Add(Kind kind, uint8_t type, const Bytes& body)
{
    m_items.push_back({kind, Descriptor(type, body)});
}

ConfigurationBuilder& ConfigurationBuilder::Interface(uint8_t number, uint8_t alternate, uint8_t cls,
                                                      uint8_t subClass, uint8_t protocol, uint8_t iInterface)
{
    // bNumEndpoints (offset 4) is filled in by Build.
    Add(Kind::Interface, 4, {number, alternate, 0, cls, subClass, protocol, iInterface});
    return *this;
}

// Audio class 1.0 endpoints carry two extra bytes, making the descriptor 9 bytes long, where a
// plain endpoint has 7. Without the audio flag, refresh and synchAddress are ignored.
ConfigurationBuilder& ConfigurationBuilder::Endpoint(uint8_t address, uint8_t attributes,
                                                     uint16_t maxPacketSize, uint8_t interval, bool audio,
                                                     uint8_t refresh, uint8_t synchAddress)
{
    Bytes b{address, attributes};
    Put16(b, maxPacketSize);
    b.push_back(interval);
    if (audio)
    {
        b.push_back(refresh);
        b.push_back(synchAddress);
    }
    Add(Kind::Endpoint, 5, b);
    return *this;
}

// The placeholder lands at offsets 5 and 6 of the finished descriptor, after length, type, subtype
// and the two bcdADC bytes. Build writes to exactly those offsets, so fields in front of it must
// not move.
ConfigurationBuilder& ConfigurationBuilder::AcHeader(const std::vector<uint8_t>& streamingInterfaces,
                                                     uint16_t bcdADC)
{
    Bytes b{0x01};
    Put16(b, bcdADC);
    Put16(b, 0); // wTotalLength, filled in by Build
    b.push_back(uint8_t(streamingInterfaces.size()));
    b.insert(b.end(), streamingInterfaces.begin(), streamingInterfaces.end());
    Add(Kind::AcHeader, kCsInterface, b);
    return *this;
}

ConfigurationBuilder& ConfigurationBuilder::InputTerminal(uint8_t id, uint16_t terminalType, uint8_t channels,
                                                          uint16_t channelConfig, uint8_t assocTerminal)
{
    Bytes b{0x02, id};
    Put16(b, terminalType);
    b.push_back(assocTerminal);
    b.push_back(channels);
    Put16(b, channelConfig);
    b.push_back(0); // iChannelNames
    b.push_back(0); // iTerminal
    Add(Kind::Other, kCsInterface, b);
    return *this;
}

ConfigurationBuilder& ConfigurationBuilder::OutputTerminal(uint8_t id, uint16_t terminalType,
                                                           uint8_t sourceId, uint8_t assocTerminal)
{
    Bytes b{0x03, id};
    Put16(b, terminalType);
    b.push_back(assocTerminal);
    b.push_back(sourceId);
    b.push_back(0); // iTerminal
    Add(Kind::Other, kCsInterface, b);
    return *this;
}

// Each entry in controls is one bitmap; by the audio class layout the first is for the master
// channel and the rest for the logical channels. With a control size of 1 only the low byte is
// kept. Three entries of size 1 give a 10-byte descriptor: six bytes up to the size field, three
// bitmaps and the string index.
ConfigurationBuilder& ConfigurationBuilder::FeatureUnit(uint8_t id, uint8_t sourceId,
                                                        const std::vector<uint16_t>& controls,
                                                        uint8_t controlSize)
{
    if (controlSize != 1 && controlSize != 2)
        throw std::invalid_argument("feature unit control size must be 1 or 2");
    Bytes b{0x06, id, sourceId, controlSize};
    for (uint16_t c : controls)
    {
        b.push_back(uint8_t(c & 0xFF));
        if (controlSize == 2)
            b.push_back(uint8_t(c >> 8));
    }
    b.push_back(0); // iFeature
    Add(Kind::Other, kCsInterface, b);
    return *this;
}

ConfigurationBuilder& ConfigurationBuilder::SelectorUnit(uint8_t id, const std::vector<uint8_t>& sources)
{
    Bytes b{0x05, id, uint8_t(sources.size())};
    b.insert(b.end(), sources.begin(), sources.end());
    b.push_back(0); // iSelector
    Add(Kind::Other, kCsInterface, b);
    return *this;
}

ConfigurationBuilder& ConfigurationBuilder::AsGeneral(uint8_t terminalLink, uint16_t formatTag, uint8_t delay)
{
    Bytes b{0x01, terminalLink, delay};
    Put16(b, formatTag);
    Add(Kind::Other, kCsInterface, b);
    return *this;
}

// Each rate is a discrete 3-byte value after an 8-byte fixed part, so two rates make a 14-byte
// descriptor. At most 82 rates fit before the length check throws.
ConfigurationBuilder& ConfigurationBuilder::FormatTypeI(uint8_t channels, uint8_t subframeSize,
                                                        uint8_t bitResolution,
                                                        const std::vector<uint32_t>& rates)
{
    Bytes b{0x02, 0x01, channels, subframeSize, bitResolution, uint8_t(rates.size())};
    for (uint32_t r : rates)
        Put24(b, r);
    Add(Kind::Other, kCsInterface, b);
    return *this;
}

// Uses the class-specific endpoint type, which keeps it out of the audio control header's total.
// Call it right after the Endpoint it describes, since only its position ties the two together.
ConfigurationBuilder& ConfigurationBuilder::AsIsoEndpoint(uint8_t attributes, uint8_t lockDelayUnits,
                                                          uint16_t lockDelay)
{
    Bytes b{0x01, attributes, lockDelayUnits};
    Put16(b, lockDelay);
    Add(Kind::Other, kCsEndpoint, b);
    return *this;
}

// Only the report descriptor's length goes in here; the report descriptor itself is not part of
// the configuration bytes.
ConfigurationBuilder& ConfigurationBuilder::Hid(uint16_t reportDescriptorLength, uint16_t bcdHID,
                                                uint8_t country)
{
    Bytes b;
    Put16(b, bcdHID);
    b.push_back(country);
    b.push_back(1);    // bNumDescriptors
    b.push_back(0x22); // report descriptor
    Put16(b, reportDescriptorLength);
    Add(Kind::Other, 0x21, b);
    return *this;
}

// The item is stored as Other whatever its type. A raw endpoint or interface descriptor is
// therefore not counted by Build, while a raw one of type 0x24 does add to a preceding audio
// control header's total, because that sum looks at the type byte.
ConfigurationBuilder& ConfigurationBuilder::Raw(uint8_t descriptorType, const Bytes& body)
{
    Add(Kind::Other, descriptorType, body);
    return *this;
}

// Fills up with zeroed descriptors of type 0xFF until Size equals total. A target equal to the
// current size adds nothing; a smaller one, or one a single byte larger, throws before anything is
// added.
ConfigurationBuilder& ConfigurationBuilder::PadTo(size_t total)
{
    size_t now = Size();
    if (total < now)
        throw std::length_error("configuration is already longer than the padding target");
    size_t need = total - now;
    while (need > 0)
    {
        // A descriptor is at least 2 bytes: never leave a 1-byte remainder.
        size_t take = need > 255 ? (need - 255 == 1 ? 254 : 255) : need;
        if (take < 2)
            throw std::length_error("cannot pad by a single byte");
        Add(Kind::Other, 0xFF, Bytes(take - 2, 0));
        need -= take;
    }
    return *this;
}

size_t ConfigurationBuilder::Size() const
{
    // The configuration descriptor's own 9 bytes are not in the list; Build writes them in front.
    size_t n = 9;
    for (const Item& i : m_items)
        n += i.bytes.size();
    return n;
}

Bytes ConfigurationBuilder::Build() const
{
    // Patching a copy leaves the stored items untouched, so more descriptors can be added after a
    // Build and the next call recomputes every count.
    std::vector<Item> items = m_items;
    std::set<uint8_t> interfaces;
    for (size_t k = 0; k < items.size(); ++k)
    {
        if (items[k].kind == Kind::Interface)
        {
            // Offset 2 is the interface number. Alternate settings share it, and the set makes
            // them count once in the configuration's interface count.
            interfaces.insert(items[k].bytes[2]);
            uint8_t endpoints = 0;
            // Endpoints up to the next interface item belong to this one, so each alternate
            // setting gets its own count.
            for (size_t j = k + 1; j < items.size() && items[j].kind != Kind::Interface; ++j)
                endpoints += items[j].kind == Kind::Endpoint;
            items[k].bytes[4] = endpoints;
        }
        else if (items[k].kind == Kind::AcHeader)
        {
            // The header's total covers itself and the class-specific descriptors up to the next interface.
            size_t total = 0;
            // Standard and class-specific endpoint descriptors are skipped. A header naming two
            // streaming interfaces (10 bytes) with one input terminal (12) and one output terminal
            // (9) gives 31.
            for (size_t j = k; j < items.size() && items[j].kind != Kind::Interface; ++j)
                if (items[j].bytes[1] == kCsInterface || j == k)
                    total += items[j].bytes.size();
            items[k].bytes[5] = uint8_t(total & 0xFF);
            items[k].bytes[6] = uint8_t(total >> 8);
        }
    }
    // Size reads the unpatched items, which is fine because patching changes values and not
    // lengths. The limit exists because the total length field is 16 bits wide.
    size_t total = Size();
    if (total > 0xFFFF)
        throw std::length_error("configuration longer than 65535 bytes");
    Bytes out{9,
              2,
              uint8_t(total & 0xFF),
              uint8_t(total >> 8),
              uint8_t(interfaces.size()),
              m_configurationValue,
              0,
              m_attributes,
              m_maxPower};
    for (const Item& i : items)
        out.insert(out.end(), i.bytes.begin(), i.bytes.end());
    return out;
}

namespace
{

std::string Hex(const uint8_t* p, size_t n)
{
    std::string s;
    // Exactly enough for a separating space, two digits and the terminator.
    char buf[4];
    for (size_t i = 0; i < n; ++i)
    {
        std::snprintf(buf, sizeof buf, "%s%02x", i ? " " : "", p[i]);
        s += buf;
    }
    return s;
}

// Reads two bytes without a check, so callers test the descriptor length first.
unsigned U16(const uint8_t* p)
{
    return unsigned(p[0]) | unsigned(p[1]) << 8;
}

// Expects a descriptor whose length byte has been checked against the buffer. Each case needs a
// minimum length for the fields it prints; a shorter or unknown descriptor breaks out to the hex
// dump at the end. The two flags tell which kind of audio interface the descriptor sits under.
std::string DescribeOne(const uint8_t* d, bool inAudioControl, bool inAudioStreaming)
{
    char buf[200];
    uint8_t len = d[0], type = d[1];
    switch (type)
    {
    case 1:
        if (len >= 18)
        {
            // Version fields are binary-coded decimal, so hex formatting shows them correctly:
            // 0x0110 prints as 1.10.
            std::snprintf(
                buf, sizeof buf,
                "device: USB %x.%02x, vendor %04x, product %04x, release %x.%02x, %u configuration(s)",
                U16(d + 2) >> 8, U16(d + 2) & 0xFF, U16(d + 8), U16(d + 10), U16(d + 12) >> 8,
                U16(d + 12) & 0xFF, d[17]);
            return buf;
        }
        break;
    case 2:
        if (len >= 9)
        {
            // The power field is in units of 2 mA, so 50 prints as 100 mA.
            std::snprintf(buf, sizeof buf,
                          "configuration %u: total length %u, %u interface(s), attributes %02x, %u mA", d[5],
                          U16(d + 2), d[4], d[7], d[8] * 2u);
            return buf;
        }
        break;
    case 4:
        if (len >= 9)
        {
            const char* what = d[5] == 1   ? (d[6] == 1   ? "audio control"
                                              : d[6] == 2 ? "audio streaming"
                                                          : "audio")
                               : d[5] == 3 ? "HID"
                                           : "other";
            std::snprintf(buf, sizeof buf, "  interface %u alt %u: %s, %u endpoint(s)", d[2], d[3], what,
                          d[4]);
            return buf;
        }
        break;
    case 5:
        if (len >= 7)
        {
            // The low two bits of the attributes select the transfer type. Masking keeps the index
            // within the table and ignores the synchronisation bits: 0x09 gives isochronous.
            static const char* kinds[] = {"control", "isochronous", "bulk", "interrupt"};
            std::snprintf(buf, sizeof buf, "    endpoint %02x (%s) %s, max packet %u, interval %u", d[2],
                          d[2] & 0x80 ? "in" : "out", kinds[d[3] & 3], U16(d + 4), d[6]);
            return buf;
        }
        break;
    case 0x24:
        // Subtypes 1 and 2 are header and input terminal here but general and format type under a
        // streaming interface. With neither flag set, the descriptor is dumped as hex.
        if (len >= 3 && inAudioControl)
        {
            switch (d[2])
            {
            case 1:
                if (len >= 8)
                {
                    std::snprintf(buf, sizeof buf, "    AC header: class-specific length %u", U16(d + 5));
                    return buf;
                }
                break;
            case 2:
                if (len >= 12)
                {
                    std::snprintf(buf, sizeof buf, "    input terminal %u: type %04x, %u channel(s)", d[3],
                                  U16(d + 4), d[7]);
                    return buf;
                }
                break;
            case 3:
                if (len >= 9)
                {
                    std::snprintf(buf, sizeof buf, "    output terminal %u: type %04x, from %u", d[3],
                                  U16(d + 4), d[7]);
                    return buf;
                }
                break;
            case 5:
                if (len >= 5)
                {
                    std::snprintf(buf, sizeof buf, "    selector unit %u: %u input(s)", d[3], d[4]);
                    return buf;
                }
                break;
            case 6:
                if (len >= 7)
                {
                    // The bitmaps start at offset 6 and the last byte is the string index, so len
                    // - 7 bytes remain: 3 for a 10-byte unit, none for a 7-byte one.
                    std::snprintf(buf, sizeof buf, "    feature unit %u: from %u, controls %s", d[3], d[4],
                                  Hex(d + 6, len - 7u).c_str());
                    return buf;
                }
                break;
            }
        }
        if (len >= 3 && inAudioStreaming)
        {
            if (d[2] == 1 && len >= 7)
            {
                std::snprintf(buf, sizeof buf, "    AS general: terminal %u, format tag %u", d[3],
                              U16(d + 5));
                return buf;
            }
            if (d[2] == 2 && len >= 8)
            {
                std::string rates;
                // Stops at the stated count or at the end of the descriptor, whichever comes
                // first, so a count that is too large does not read beyond it. In a 14-byte
                // descriptor the second rate ends exactly at 14 and is still printed.
                for (unsigned r = 0; r < d[7] && 8u + 3 * r + 3 <= len; ++r)
                {
                    const uint8_t* p = d + 8 + 3 * r;
                    rates += (r ? ", " : "") + std::to_string(unsigned(p[0]) | p[1] << 8 | p[2] << 16);
                }
                std::snprintf(buf, sizeof buf, "    format type %u: %u channel(s), %u bits, rates %s", d[3],
                              d[4], d[6], rates.c_str());
                return buf;
            }
        }
        break;
    case 0x25:
        if (len >= 4)
        {
            std::snprintf(buf, sizeof buf, "      iso endpoint: attributes %02x", d[3]);
            return buf;
        }
        break;
    case 0x21:
        if (len >= 6)
        {
            std::snprintf(buf, sizeof buf, "    HID %x.%02x", U16(d + 2) >> 8, U16(d + 2) & 0xFF);
            return buf;
        }
        break;
    case 0xFF:
        std::snprintf(buf, sizeof buf, "    vendor-specific, %u bytes", len);
        return buf;
    }
    // The dump includes the length and type bytes. The buffer bounds the text, so a long
    // descriptor is cut after roughly 55 bytes.
    std::snprintf(buf, sizeof buf, "    descriptor type %02x, %u bytes: %s", type, len, Hex(d, len).c_str());
    return buf;
}

} // namespace

// Prints one line per descriptor. A configuration header is stepped over by its own length, not
// its total length, so the descriptors inside it get lines too. Empty input gives an empty string.
std::string DescribeDescriptors(const Bytes& bytes)
{
    std::string out;
    size_t pos = 0;
    bool ac = false, as = false;
    while (pos < bytes.size())
    {
        size_t left = bytes.size() - pos;
        const uint8_t* d = bytes.data() + pos;
        // A length below 2 could not hold the header, and 0 would keep the loop in place for ever.
        // Once a length is wrong the next descriptor cannot be located, so the walk ends here.
        if (left < 2 || d[0] < 2 || d[0] > left)
        {
            out += "  (malformed descriptor at byte " + std::to_string(pos) + ")\n";
            break;
        }
        // The flags hold until the next interface descriptor, so they apply to all that follows
        // this one. They are set before the call below and are never both true.
        if (d[1] == 4 && d[0] >= 9)
        {
            ac = d[5] == 1 && d[6] == 1;
            as = d[5] == 1 && d[6] == 2;
        }
        out += DescribeOne(d, ac, as) + "\n";
        pos += d[0];
    }
    return out;
}

} // namespace hvsim
