// The simulated handset on the wire level: descriptor sets, register protocols, audio-class units and the
// isochronous packet sizes.

#include "hvsim/Handset.h"

#include <gtest/gtest.h>

#include <set>

namespace
{

using namespace hvsim;

SimHandset Make(const char* name)
{
    auto p = MakeHandsetProfile(name);
    EXPECT_TRUE(p) << name;
    return SimHandset(*p);
}

TEST(HandsetProfiles, EveryProfileIsWellFormedAndHasItsNamedLength)
{
    std::set<std::string> seen;
    for (const std::string& name : HandsetProfileNames())
    {
        auto p = MakeHandsetProfile(name);
        ASSERT_TRUE(p) << name;
        EXPECT_TRUE(seen.insert(name).second) << name;
        const Bytes& c = p->configuration;
        ASSERT_GE(c.size(), 9u) << name;
        EXPECT_EQ(size_t(c[2] | c[3] << 8), c.size()) << name;
        // The length is part of the name.
        EXPECT_NE(name.find(std::to_string(c.size())), std::string::npos) << name;
        // Every descriptor chains to exactly the end.
        size_t pos = 0;
        while (pos < c.size())
        {
            ASSERT_GE(c[pos], 2) << name << " at " << pos;
            pos += c[pos];
        }
        EXPECT_EQ(pos, c.size()) << name;
        ConfigurationInfo info = ParseConfiguration(c);
        std::set<uint8_t> numbers;
        for (const InterfaceInfo& i : info.interfaces)
            numbers.insert(i.number);
        EXPECT_EQ(numbers.size(), c[4]) << name;
        EXPECT_EQ(p->deviceDescriptor.size(), 18u);
    }
    EXPECT_EQ(DefaultHandsetProfileName(), HandsetProfileNames().front());
    EXPECT_FALSE(MakeHandsetProfile("t9z0-1"));
}

ControlResult Send(SimHandset& h, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                   std::vector<uint8_t> data, uint16_t length = 0xFFFF)
{
    SetupPacket s{type, request, value, index, length == 0xFFFF ? uint16_t(data.size()) : length};
    data.resize(std::max<size_t>(data.size(), 64));
    return h.Control(s, data.data(), uint32_t(data.size()));
}

// One table per register protocol: reads and writes that reach the register file, and ones the chip stalls.
TEST(HandsetRegisters, ProtocolsReachTheRegisterFile)
{
    {
        SimHandset h = Make("t4a0-315");
        EXPECT_FALSE(Send(h, 0x21, 9, 0x0200, 3, {0x20, 0x34, 0x12, 2}).stalled);
        EXPECT_EQ(h.Register(2), 0x1234);
        EXPECT_TRUE(Send(h, 0x21, 9, 0x0200, 3, {0x20, 0x34, 0x12, 4}).stalled); // register 4 does not exist
        EXPECT_TRUE(Send(h, 0x21, 9, 0x0200, 3, {0x21, 0x34, 0x12, 1}).stalled); // wrong report tag
        SetupPacket read9{0xC0, 0x81, 0, 9, 1};
        uint8_t b = 0;
        ControlResult r = h.Control(read9, &b, 1);
        EXPECT_FALSE(r.stalled);
        EXPECT_EQ(b, 0x12);
    }
    {
        SimHandset h = Make("t4b0-110");
        EXPECT_FALSE(Send(h, 0x40, 0x01, 0x5A, 3, {}).stalled);
        EXPECT_EQ(h.Register(3), 0x5A);
        uint8_t b = 0;
        EXPECT_FALSE(h.Control({0xC0, 0x81, 0, 3, 1}, &b, 1).stalled);
        EXPECT_EQ(b, 0x5A);
        EXPECT_TRUE(h.Control({0xC0, 0x81, 0, 16, 1}, &b, 1).stalled);
        // Recipient "other" reaches the same registers.
        EXPECT_FALSE(Send(h, 0x43, 0x01, 0x11, 2, {}).stalled);
        EXPECT_EQ(h.Register(2), 0x11);
    }
    {
        SimHandset h = Make("t4c0-228");
        EXPECT_FALSE(Send(h, 0x40, 0x08, 27, 0, {0x62}).stalled);
        EXPECT_EQ(h.Register(27), 0x62);
        uint8_t b = 0;
        EXPECT_FALSE(h.Control({0xC0, 0x00, 26, 0, 1}, &b, 1).stalled);
        EXPECT_EQ(b, 0x16);
        EXPECT_TRUE(h.Control({0xC0, 0x00, 29, 0, 1}, &b, 1).stalled);
    }
}

TEST(HandsetUnits, SetCurReachesDescribedControlsOnly)
{
    SimHandset h = Make("t4a0-315");
    EXPECT_FALSE(Send(h, 0x21, 1, 0x0201, 0x0900, {0x00, 0x1F}).stalled); // MicVol left
    EXPECT_EQ(h.UnitValue(9, 2, 1), 0x1F00);
    EXPECT_FALSE(Send(h, 0x21, 1, 0x0100, 0x0D00, {1}).stalled); // MasterMute
    EXPECT_EQ(h.UnitValue(13, 1, 0), 1);
    EXPECT_FALSE(Send(h, 0x21, 1, 0x0000, 0x0700, {3}).stalled); // RecordSel input 3
    EXPECT_EQ(h.UnitValue(7, 0, 0), 3);

    EXPECT_TRUE(Send(h, 0x21, 1, 0x0000, 0x0700, {5}).stalled);          // selector has 4 inputs
    EXPECT_TRUE(Send(h, 0x21, 1, 0x0101, 0x0D00, {1}).stalled);          // no mute on channel 1
    EXPECT_TRUE(Send(h, 0x21, 1, 0x0201, 0x0900, {0x00}).stalled);       // volume needs 2 bytes
    EXPECT_TRUE(Send(h, 0x21, 1, 0x0201, 0x2A00, {0x00, 0x00}).stalled); // no unit 42
    EXPECT_TRUE(Send(h, 0x21, 1, 0x0203, 0x0900, {0x00, 0x00}).stalled); // channel 3 of a stereo unit
}

// A feature unit whose control size leaves no room for a single control: the handset has no such unit
// (every request to it stalls) instead of reading a control list it never made.
TEST(HandsetUnits, AFeatureUnitWithoutRoomForItsControlsIsNoUnit)
{
    auto p = MakeHandsetProfile("t4a0-315");
    ASSERT_TRUE(p);
    bool bSpoiled = false;
    for (size_t pos = p->configuration[0]; pos + 7 <= p->configuration.size(); pos += p->configuration[pos])
    {
        uint8_t* d = &p->configuration[pos];
        if (d[1] == 0x24 && d[2] == 6 && d[3] == 13)
        {
            d[5] = uint8_t(d[0]); // more bytes a control than the descriptor holds
            bSpoiled = true;
        }
        if (!d[0])
            break;
    }
    ASSERT_TRUE(bSpoiled);
    SimHandset h(*p);
    EXPECT_TRUE(Send(h, 0x21, 1, 0x0100, 0x0D00, {1}).stalled);
    EXPECT_FALSE(Send(h, 0x21, 1, 0x0201, 0x0900, {0x00, 0x1F}).stalled) << "the other units stay";
}

TEST(HandsetStreaming, SamplingFrequencyAndPacketSizes)
{
    SimHandset h = Make("t4a0-315");
    ASSERT_TRUE(h.SetConfiguration(1));
    ASSERT_TRUE(h.SetInterface(2, 1));
    EXPECT_FALSE(Send(h, 0x22, 1, 0x0100, 0x82, {0x44, 0xAC, 0x00}).stalled); // 44100 Hz
    EXPECT_TRUE(Send(h, 0x22, 1, 0x0100, 0x82, {0x40, 0x1F, 0x00}).stalled);  // 8000 Hz is not offered
    EXPECT_EQ(h.SamplingFrequency(0x82), 44100u);
    std::vector<uint8_t> buf(200);
    unsigned total = 0;
    for (int k = 0; k < 10; ++k)
        total += h.IsoIn(0x82, buf.data(), 200);
    EXPECT_EQ(total, 441u * 4);

    // Mono microphone of the T4C0 sets: 96 bytes a millisecond at 48 kHz, played from the given signal.
    SimHandset m = Make("t4c0-199");
    ASSERT_TRUE(m.SetConfiguration(1));
    ASSERT_TRUE(m.SetInterface(2, 1));
    m.SetMicrophone({100, -100});
    ASSERT_EQ(m.IsoIn(0x82, buf.data(), 200), 96u);
    EXPECT_EQ(int16_t(buf[0] | buf[1] << 8), 100);
    EXPECT_EQ(int16_t(buf[2] | buf[3] << 8), -100);
    // Without the selected alternate setting nothing flows.
    ASSERT_TRUE(m.SetInterface(2, 0));
    EXPECT_EQ(m.IsoIn(0x82, buf.data(), 200), 0u);
}

TEST(HandsetDescriptors, StringsAndDescriptorRequests)
{
    SimHandset h = Make("t4a0alt-120b");
    std::vector<uint8_t> buf(104);
    ControlResult r = h.Control({0x80, 6, 0x0332, 0x0409, 104}, buf.data(), 104);
    ASSERT_FALSE(r.stalled);
    ASSERT_GE(r.length, 8u);
    EXPECT_EQ(buf[2] | buf[3] << 8, 0x000B);
    EXPECT_EQ(buf[4] | buf[5] << 8, 0x0005);
    EXPECT_EQ(buf[6] | buf[7] << 8, 0x0050);
    EXPECT_TRUE(h.Control({0x80, 6, 0x0332, 0x0407, 104}, buf.data(), 104).stalled);
    // A short read of the configuration gives the first wLength bytes.
    r = h.Control({0x80, 6, 0x0200, 0, 9}, buf.data(), 104);
    EXPECT_EQ(r.length, 9u);
    EXPECT_EQ(buf[2], 120);
    EXPECT_TRUE(Make("unknown-120").Control({0x80, 6, 0x0332, 0x0409, 104}, buf.data(), 104).stalled);
}

} // namespace
