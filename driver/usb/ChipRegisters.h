// The chip registers of the handset family: a cache with read-once, restore and volatile entries, and the
// three ways the chips are reached (HID output report, vendor requests with the register in Index, vendor
// requests with the address in Value).
#pragma once

#include <portcls.h>
#include <usbdlib.h>

#include "IHalUsb.h"

// Cache entry flags.
#define CHIP_REG_READ_ONCE 0x0001 // fetched from the chip once; cleared by a successful read or write
#define CHIP_REG_RESTORE 0x0002   // RestoreRegisters writes it back
#define CHIP_REG_VOLATILE 0x0004  // always fetched from the chip

// The most registers a chip has (addresses 0-28 of the T4C0 chips).
#define CHIP_MAX_REGISTERS 29

// Register 9: the bonding register of the HID chips and of the vendor-register chips.
#define CHIP_BONDING_REGISTER 9

// Vendor requests.
#define CHIP_VENDOR_READ_INDEX 0x81  // read, register in Index
#define CHIP_VENDOR_WRITE_INDEX 0x01 // write, new byte in Value, register in Index
#define CHIP_VENDOR_READ_VALUE 0x00  // read, address in Value
#define CHIP_VENDOR_WRITE_VALUE 0x08 // write, address in Value, one data byte

// HID output report that carries a register write: {0x20, value low, value high, register}.
#define CHIP_HID_SET_REPORT 0x09
#define CHIP_HID_OUTPUT_REPORT 0x0200
#define CHIP_HID_INTERFACE 3
#define CHIP_HID_REPORT_TAG 0x20

typedef enum _CHIP_REGISTER_PROTOCOL
{
    CHIP_REGISTERS_HID = 1,      // 16-bit registers written by SET_REPORT, never read back
    CHIP_REGISTERS_VENDOR_INDEX, // 8-bit registers, vendor 0x81 / 0x01
    CHIP_REGISTERS_VENDOR_VALUE, // 8-bit registers, vendor 0x00 / 0x08
} CHIP_REGISTER_PROTOCOL;

typedef struct _CHIP_REGISTER
{
    USHORT Value; // 8-bit registers use the low byte
    USHORT Flags;
} CHIP_REGISTER;

// One initial cache entry.
typedef struct _CHIP_REGISTER_INIT
{
    UCHAR Register;
    USHORT Value;
    USHORT Flags;
} CHIP_REGISTER_INIT;

// One control request on the default pipe through the URB pool (PASSIVE_LEVEL). In: Length bytes come back
// into Data; out: Length bytes of Data go to the device. At most 4 data bytes (they travel in the holder's
// own word). STATUS_UNSUCCESSFUL when no URB holder is free or the hal has no IHalUsb.
NTSTATUS ChipControlRequest(PUNKNOWN Hal, USHORT Function, BOOLEAN In, UCHAR Request, USHORT Value,
                            USHORT Index, PVOID Data, ULONG Length);

class CChipRegisters
{
  public:
    // Count registers (0 .. Count-1) over the hal (CHalUsb's unknown, no reference). The cache starts {0,
    // none}.
    void Initialize(PUNKNOWN Hal, CHIP_REGISTER_PROTOCOL Protocol, ULONG Count);
    void SetEntries(const CHIP_REGISTER_INIT* Entries, ULONG Count);

    // Vendor-register chips: the cached byte unless the entry is read-once or volatile, else the chip's. The
    // caller's byte and the cache stay unchanged when the transfer fails, and the failure is returned. The
    // HID chips are never read back: their cached value is returned.
    NTSTATUS ReadRegister(ULONG Register, PUCHAR Value);
    // Mask 0 does nothing; a full mask writes the value as given; any other mask merges with the current
    // value (the HID chips' cache; the vendor chips' read, and a failed read writes nothing).
    NTSTATUS WriteRegister(ULONG Register, USHORT Value, USHORT Mask);
    // The cached value; 0 for a register the chip does not have.
    USHORT GetCachedRegister(ULONG Register) const;
    // Writes back every entry flagged restore, in order, with the full mask; stops at the first failure.
    NTSTATUS RestoreRegisters();

    // A vendor read of one byte (request 0x81, Index = register) that bypasses the cache: the HID chips
    // answer it for their bonding register only.
    NTSTATUS ReadChipByte(ULONG Register, PUCHAR Value);

    ULONG Count() const { return m_ulCount; }
    USHORT Flags(ULONG Register) const { return Register < m_ulCount ? m_aEntries[Register].Flags : 0; }

  private:
    USHORT FullMask() const { return m_Protocol == CHIP_REGISTERS_HID ? 0xFFFF : 0x00FF; }
    NTSTATUS Send(ULONG Register, USHORT Value);

    PUNKNOWN m_pHal;
    CHIP_REGISTER_PROTOCOL m_Protocol;
    ULONG m_ulCount;
    CHIP_REGISTER m_aEntries[CHIP_MAX_REGISTERS];
};
