// The three register protocols as setup packets in the device log: read, full write, merged write; the cache
// flags; RestoreRegisters.

#include "ChipRegisters.h"

#include "../usb/HalFixture.h"

#include <ksim.h>

#include <gtest/gtest.h>

#include <vector>

namespace
{

// One control request with its setup fields and data, so a whole exchange can be compared with a
// literal list in a single check.
struct Wire
{
    uint8_t type, request;
    uint16_t value, index, length;
    std::vector<uint8_t> data;
    bool operator==(const Wire&) const = default;
};

// Lets the test framework print a readable list on a mismatch. The casts to int keep the
// byte-sized fields from being printed as characters.
std::ostream& operator<<(std::ostream& os, const Wire& s)
{
    os << std::hex << "{" << int(s.type) << " " << int(s.request) << " " << s.value << " " << s.index << " "
       << s.length << " [";
    for (auto b : s.data)
        os << " " << int(b);
    return os << " ]}";
}

class RegisterTest : public ::testing::Test
{
  protected:
    void SetUp() override { KsimReset(KsimDeterministic); }
    void TearDown() override
    {
        // The hal has to be gone before the check, or its own allocations would be reported.
        m_hal.reset();
        EXPECT_TRUE(KsimCheckClean()) << KsimViolationText() << KsimPoolReportText();
    }
    // The log is cleared after Init, so it starts with the first register access. count is the
    // number of registers: with 4, numbers 0 to 3 are valid.
    void Start(const char* profile, CHIP_REGISTER_PROTOCOL protocol, ULONG count)
    {
        m_hal = std::make_unique<HalFixture>(*hvsim::MakeHandsetProfile(profile));
        ASSERT_EQ(m_hal->Init(), STATUS_SUCCESS);
        m_hal->m_bus->ClearLog();
        m_regs.Initialize(m_hal->m_common, protocol, count);
    }
    // The control requests since the last call (vendor and class only).
    std::vector<Wire> Log()
    {
        std::vector<Wire> out;
        for (const auto& e : m_hal->m_bus->Log())
            if (e.hasSetup && (e.setup.bmRequestType & 0x60) != 0)
                out.push_back({e.setup.bmRequestType, e.setup.bRequest, e.setup.wValue, e.setup.wIndex,
                               e.setup.wLength, e.data});
        m_hal->m_bus->ClearLog();
        return out;
    }
    hvsim::SimHandset& Device() { return m_hal->m_handset; }

    std::unique_ptr<HalFixture> m_hal;
    CChipRegisters m_regs;
};

TEST_F(RegisterTest, HidReportWritesAndMergesFromTheCache)
{
    Start("t4a0-315", CHIP_REGISTERS_HID, 4);
    const CHIP_REGISTER_INIT init[] = {{1, 0xB000, CHIP_REG_RESTORE}};
    m_regs.SetEntries(init, 1);
    UCHAR b = 0;
    // Never read back: the cached value, no request.
    EXPECT_EQ(m_regs.ReadRegister(1, &b), STATUS_SUCCESS);
    // The read delivers a byte, here the low half of the cached 0xB000. GetCachedRegister below
    // returns the full 16 bits.
    EXPECT_EQ(b, 0x00);
    EXPECT_TRUE(Log().empty());
    // Full write.
    EXPECT_EQ(m_regs.WriteRegister(1, 0x1234, 0xFFFF), STATUS_SUCCESS);
    // The payload is a fixed 0x20, the low byte, the high byte and the register number, so 0x1234
    // travels as 0x34, 0x12.
    EXPECT_EQ(Log(), (std::vector<Wire>{{0x21, 0x09, 0x0200, 0x0003, 4, {0x20, 0x34, 0x12, 0x01}}}));
    // Merged write: (cached & ~mask) | (value & mask), no read.
    EXPECT_EQ(m_regs.WriteRegister(1, 0x0030, 0x0030), STATUS_SUCCESS);
    // The bits of 0x0030 are already set in 0x1234, so the merge changes nothing, but the write is
    // sent all the same.
    EXPECT_EQ(Log(), (std::vector<Wire>{{0x21, 0x09, 0x0200, 0x0003, 4, {0x20, 0x34, 0x12, 0x01}}}));
    EXPECT_EQ(m_regs.WriteRegister(1, 0x0000, 0x1200), STATUS_SUCCESS);
    // 0x1234 & ~0x1200 leaves 0x0034, so the high byte becomes 0.
    EXPECT_EQ(Log(), (std::vector<Wire>{{0x21, 0x09, 0x0200, 0x0003, 4, {0x20, 0x34, 0x00, 0x01}}}));
    EXPECT_EQ(Device().Register(1), 0x0034);
    EXPECT_EQ(m_regs.GetCachedRegister(1), 0x0034);
    // Mask 0 and registers the chip does not have.
    EXPECT_EQ(m_regs.WriteRegister(1, 0xFFFF, 0), STATUS_SUCCESS);
    EXPECT_EQ(m_regs.WriteRegister(4, 1, 0xFFFF), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(m_regs.GetCachedRegister(40), 0);
    EXPECT_TRUE(Log().empty());
    // The bonding register is read with the vendor read, outside the cache.
    EXPECT_EQ(m_regs.ReadChipByte(9, &b), STATUS_SUCCESS);
    EXPECT_EQ(b, 0x12);
    EXPECT_EQ(Log(), (std::vector<Wire>{{0xC3, 0x81, 0x0000, 0x0009, 1, {0x12}}}));
}

TEST_F(RegisterTest, VendorIndexProtocol)
{
    Start("t4b0-110", CHIP_REGISTERS_VENDOR_INDEX, 16);
    const CHIP_REGISTER_INIT init[] = {{0, 0x00, CHIP_REG_VOLATILE},
                                       {2, 0x10, CHIP_REG_RESTORE},
                                       {9, 0x00, CHIP_REG_READ_ONCE | CHIP_REG_RESTORE}};
    m_regs.SetEntries(init, 3);
    // The handset's value differs from the cached 0x00, so reading 0x5A later proves that the byte
    // came from the device.
    Device().SetRegister(0, 0x5A);
    UCHAR b = 0;
    // Read-once: fetched once, then cached.
    EXPECT_EQ(m_regs.ReadRegister(9, &b), STATUS_SUCCESS);
    EXPECT_EQ(b, 0x02);
    EXPECT_EQ(m_regs.ReadRegister(9, &b), STATUS_SUCCESS);
    EXPECT_EQ(Log(), (std::vector<Wire>{{0xC3, 0x81, 0x0000, 0x0009, 1, {0x02}}}));
    // The first fetch used up the read-once flag and left the restore flag in place.
    EXPECT_EQ(m_regs.Flags(9), CHIP_REG_RESTORE);
    // Volatile: always fetched.
    EXPECT_EQ(m_regs.ReadRegister(0, &b), STATUS_SUCCESS);
    EXPECT_EQ(m_regs.ReadRegister(0, &b), STATUS_SUCCESS);
    EXPECT_EQ(b, 0x5A);
    EXPECT_EQ(Log().size(), 2u);
    // Full write: the byte in Value, no data stage.
    EXPECT_EQ(m_regs.WriteRegister(3, 0xA5, 0xFF), STATUS_SUCCESS);
    // Register 3 has no entry in the table above, yet it can be written because it lies below the
    // count of 16.
    EXPECT_EQ(Log(), (std::vector<Wire>{{0x43, 0x01, 0x00A5, 0x0003, 0, {}}}));
    // Merged write on a cached register: no read, the cache merges.
    EXPECT_EQ(m_regs.WriteRegister(2, 0x02, 0x02), STATUS_SUCCESS);
    EXPECT_EQ(Log(), (std::vector<Wire>{{0x43, 0x01, 0x0012, 0x0002, 0, {}}}));
    // Merged write on a volatile register: read first.
    EXPECT_EQ(m_regs.WriteRegister(0, 0x00, 0x0F), STATUS_SUCCESS);
    // The merge works on the byte just read: (0x5A & ~0x0F) | 0x00 = 0x50.
    EXPECT_EQ(Log(), (std::vector<Wire>{{0xC3, 0x81, 0x0000, 0x0000, 1, {0x5A}},
                                        {0x43, 0x01, 0x0050, 0x0000, 0, {}}}));
    EXPECT_EQ(Device().Register(0), 0x50);
    EXPECT_EQ(m_regs.ReadRegister(16, &b), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(m_regs.WriteRegister(16, 0, 0xFF), STATUS_UNSUCCESSFUL);
}

TEST_F(RegisterTest, VendorValueProtocol)
{
    Start("t4c0-199", CHIP_REGISTERS_VENDOR_VALUE, 29);
    // The table says 0x0D for register 26 while the handset holds 0x06, so the value read below
    // shows that read-once prefers the device to the initial entry.
    const CHIP_REGISTER_INIT init[] = {{26, 0x0D, CHIP_REG_READ_ONCE}, {27, 0x20, CHIP_REG_RESTORE}};
    m_regs.SetEntries(init, 2);
    UCHAR b = 0;
    EXPECT_EQ(m_regs.ReadRegister(26, &b), STATUS_SUCCESS);
    EXPECT_EQ(b, 0x06);
    // This protocol puts the register number into Value (0x1A is 26) and leaves Index at 0. Writes
    // carry the byte in a data stage.
    EXPECT_EQ(Log(), (std::vector<Wire>{{0xC3, 0x00, 0x001A, 0x0000, 1, {0x06}}}));
    EXPECT_EQ(m_regs.WriteRegister(28, 0x77, 0xFF), STATUS_SUCCESS);
    EXPECT_EQ(Log(), (std::vector<Wire>{{0x43, 0x08, 0x001C, 0x0000, 1, {0x77}}}));
    EXPECT_EQ(m_regs.WriteRegister(27, 0x12, 0x12), STATUS_SUCCESS);
    // Merged from the cache without a read: (0x20 & ~0x12) | 0x12 = 0x32.
    EXPECT_EQ(Log(), (std::vector<Wire>{{0x43, 0x08, 0x001B, 0x0000, 1, {0x32}}}));
    EXPECT_EQ(Device().Register(27), 0x32);
    EXPECT_EQ(Device().Register(28), 0x77);
    EXPECT_EQ(m_regs.WriteRegister(29, 0, 0xFF), STATUS_UNSUCCESSFUL);
}

TEST_F(RegisterTest, FailedReadIsReportedAndAMergeWritesNothing)
{
    Start("t4b0-110", CHIP_REGISTERS_VENDOR_INDEX, 16);
    const CHIP_REGISTER_INIT init[] = {{8, 0x44, CHIP_REG_VOLATILE}};
    m_regs.SetEntries(init, 1);
    hvsim::SimUsbBus::FaultRule fault;
    fault.bRequest = CHIP_VENDOR_READ_INDEX;
    // One failure is meant for the plain read and one for the read that the merged write makes
    // first.
    fault.count = 2;
    m_hal->m_bus->AddFault(fault);
    UCHAR b = 0x99;
    EXPECT_NE(m_regs.ReadRegister(8, &b), STATUS_SUCCESS);
    EXPECT_EQ(b, 0x99); // the caller's byte and the cache stay
    EXPECT_EQ(m_regs.GetCachedRegister(8), 0x44);
    EXPECT_NE(m_regs.WriteRegister(8, 0x01, 0x01), STATUS_SUCCESS);
    // With the current value unknown, nothing may be sent. A merge on the stale cached 0x44 would
    // have written 0x45.
    for (const Wire& s : Log())
        EXPECT_NE(s.request, CHIP_VENDOR_WRITE_INDEX) << s;
}

TEST_F(RegisterTest, RestoreWritesFlaggedRegistersInOrderAndStopsAtAFailure)
{
    Start("t4b0-110", CHIP_REGISTERS_VENDOR_INDEX, 16);
    const CHIP_REGISTER_INIT init[] = {{0, 0x00, CHIP_REG_VOLATILE},
                                       {2, 0x10, CHIP_REG_RESTORE},
                                       {3, 0x20, CHIP_REG_RESTORE},
                                       {8, 0x00, CHIP_REG_VOLATILE},
                                       {9, 0x02, CHIP_REG_READ_ONCE | CHIP_REG_RESTORE}};
    m_regs.SetEntries(init, 5);
    // Differs from the 0x02 in the table, to show which of the two values is restored.
    Device().SetRegister(9, 0x03);
    EXPECT_EQ(m_regs.RestoreRegisters(), STATUS_SUCCESS);
    // The volatile registers 0 and 8 are skipped. Register 9 has not been read yet, so it is
    // fetched first and then written back as 0x03, not as the 0x02 from the table.
    EXPECT_EQ(Log(), (std::vector<Wire>{{0x43, 0x01, 0x0010, 0x0002, 0, {}},
                                        {0x43, 0x01, 0x0020, 0x0003, 0, {}},
                                        {0xC3, 0x81, 0x0000, 0x0009, 1, {0x03}},
                                        {0x43, 0x01, 0x0003, 0x0009, 0, {}}}));
    hvsim::SimUsbBus::FaultRule fault;
    fault.bRequest = CHIP_VENDOR_WRITE_INDEX;
    // Matches the write of register 3 by its value, so register 2 before it still succeeds.
    fault.wValue = 0x0020;
    m_hal->m_bus->AddFault(fault);
    EXPECT_NE(m_regs.RestoreRegisters(), STATUS_SUCCESS);
    // The refused write is in the log as well: one entry for register 2 and one for register 3.
    EXPECT_EQ(Log().size(), 2u); // register 9 is not reached
}

} // namespace
