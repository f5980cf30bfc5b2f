// Chip register cache and the three register protocols.

#include "ChipRegisters.h"

// Sends control requests to the chip over USB and keeps a cache of its registers on top of them.
// Register reads and writes that reach the chip end in ChipControlRequest, which borrows a URB
// holder from the HAL, moves up to four bytes through the holder's own word and gives the holder
// back. Initialize sets the protocol and clears the cache, so it comes first; SetEntries then
// fills in starting values and flags. WriteRegister merges a masked value with the current one,
// hands it to Send and updates the cache once the transfer has succeeded. RestoreRegisters replays
// flagged entries through the same path.
NTSTATUS ChipControlRequest(PUNKNOWN Hal, USHORT Function, BOOLEAN In, UCHAR Request, USHORT Value,
                            USHORT Index, PVOID Data, ULONG Length)
{
    PAGED_CODE();
    if (!Hal || Length > sizeof(ULONG) || (Length && !Data))
        return STATUS_UNSUCCESSFUL;
    PHALUSB pHal = NULL;
    if (!NT_SUCCESS(Hal->QueryInterface(IID_IHalUsb, (PVOID*)&pHal)) || !pHal)
        return STATUS_UNSUCCESSFUL;
    // The chips and their pipe threads live inside the HAL and call here: a reference held across the
    // request could make a pipe thread run the HAL's last release and wait for itself. The HAL outlives
    // what it holds, so the pointer stays good without one.
    pHal->Release();
    NTSTATUS ntStatus = STATUS_UNSUCCESSFUL;
    PURB_HOLDER pHolder = pHal->AllocateUrb();
    if (pHolder)
    {
        RtlZeroMemory(pHolder->Urb, sizeof(URB));
        pHolder->Data = 0;
        // The transfer uses the holder's word and not the caller's buffer, so an in request that
        // fails leaves Data untouched.
        if (Length && !In)
            RtlCopyMemory(&pHolder->Data, Data, Length);
        // USBD_SHORT_TRANSFER_OK lets a short answer complete without an error, which is why the
        // received length is compared with Length further down.
        UsbBuildVendorRequest(pHolder->Urb, Function, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                              In ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK)
                                 : USBD_TRANSFER_DIRECTION_OUT,
                              0, Request, Value, Index, Length ? &pHolder->Data : NULL, NULL, Length, NULL);
        ntStatus = pHal->CallUSBD(pHolder->Urb);
        if (NT_SUCCESS(ntStatus) && In && Length)
        {
            // A short answer is a failure: the caller's bytes would otherwise be partly stale.
            if (pHolder->Urb->UrbControlVendorClassRequest.TransferBufferLength < Length)
                ntStatus = STATUS_UNSUCCESSFUL;
            else
                RtlCopyMemory(Data, &pHolder->Data, Length);
        }
        // FreeUrb only moves the holder back to its free list (always 0).
        pHal->FreeUrb(pHolder);
    }
    return ntStatus;
}

void CChipRegisters::Initialize(PUNKNOWN Hal, CHIP_REGISTER_PROTOCOL Protocol, ULONG Count)
{
    m_pHal = Hal;
    m_Protocol = Protocol;
    // The clamp keeps the bounds checks against m_ulCount valid for m_aEntries, which has
    // CHIP_MAX_REGISTERS slots.
    m_ulCount = Count < CHIP_MAX_REGISTERS ? Count : CHIP_MAX_REGISTERS;
    RtlZeroMemory(m_aEntries, sizeof(m_aEntries));
}

void CChipRegisters::SetEntries(const CHIP_REGISTER_INIT* Entries, ULONG Count)
{
    for (ULONG i = 0; i < Count; ++i)
    {
        // Entries past the count are skipped silently; when a register is listed twice, the later
        // entry wins.
        if (Entries[i].Register < m_ulCount)
        {
            m_aEntries[Entries[i].Register].Value = Entries[i].Value;
            m_aEntries[Entries[i].Register].Flags = Entries[i].Flags;
        }
    }
}

USHORT CChipRegisters::GetCachedRegister(ULONG Register) const
{
    return Register < m_ulCount ? m_aEntries[Register].Value : 0;
}

NTSTATUS CChipRegisters::ReadChipByte(ULONG Register, PUCHAR Value)
{
    PAGED_CODE();
    if (!Value)
        return STATUS_INVALID_PARAMETER;
    UCHAR b = 0;
    NTSTATUS ntStatus;
    if (m_Protocol == CHIP_REGISTERS_VENDOR_VALUE)
        ntStatus = ChipControlRequest(m_pHal, URB_FUNCTION_VENDOR_OTHER, TRUE, CHIP_VENDOR_READ_VALUE,
                                      (USHORT)Register, 0, &b, 1);
    else
        ntStatus = ChipControlRequest(m_pHal, URB_FUNCTION_VENDOR_OTHER, TRUE, CHIP_VENDOR_READ_INDEX, 0,
                                      (USHORT)Register, &b, 1);
    if (NT_SUCCESS(ntStatus))
        *Value = b;
    return ntStatus;
}

NTSTATUS CChipRegisters::ReadRegister(ULONG Register, PUCHAR Value)
{
    PAGED_CODE();
    if (Register >= m_ulCount || !Value)
        return STATUS_UNSUCCESSFUL;
    CHIP_REGISTER& entry = m_aEntries[Register];
    // A HID register has 16 bits but a byte is returned, so the caller gets the low half;
    // GetCachedRegister gives the whole value.
    if (m_Protocol == CHIP_REGISTERS_HID || !(entry.Flags & (CHIP_REG_READ_ONCE | CHIP_REG_VOLATILE)))
    {
        *Value = (UCHAR)entry.Value;
        return STATUS_SUCCESS;
    }
    UCHAR b = 0;
    NTSTATUS ntStatus = ReadChipByte(Register, &b);
    if (NT_SUCCESS(ntStatus))
    {
        entry.Value = b;
        // The volatile flag stays, so such a register is fetched again next time, while one that
        // was merely read-once is served from the cache from here on.
        entry.Flags &= ~CHIP_REG_READ_ONCE;
        *Value = b;
    }
    return ntStatus;
}

NTSTATUS CChipRegisters::Send(ULONG Register, USHORT Value)
{
    PAGED_CODE();
    switch (m_Protocol)
    {
    case CHIP_REGISTERS_HID: {
        // Register 5 with 0x1234 goes out as {0x20, 0x34, 0x12, 0x05}.
        UCHAR report[4] = {CHIP_HID_REPORT_TAG, (UCHAR)(Value & 0xFF), (UCHAR)(Value >> 8), (UCHAR)Register};
        return ChipControlRequest(m_pHal, URB_FUNCTION_CLASS_INTERFACE, FALSE, CHIP_HID_SET_REPORT,
                                  CHIP_HID_OUTPUT_REPORT, CHIP_HID_INTERFACE, report, sizeof(report));
    }
    case CHIP_REGISTERS_VENDOR_INDEX:
        return ChipControlRequest(m_pHal, URB_FUNCTION_VENDOR_OTHER, FALSE, CHIP_VENDOR_WRITE_INDEX,
                                  Value & 0xFF, (USHORT)Register, NULL, 0);
    case CHIP_REGISTERS_VENDOR_VALUE: {
        UCHAR b = (UCHAR)Value;
        return ChipControlRequest(m_pHal, URB_FUNCTION_VENDOR_OTHER, FALSE, CHIP_VENDOR_WRITE_VALUE,
                                  (USHORT)Register, 0, &b, 1);
    }
    }
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS CChipRegisters::WriteRegister(ULONG Register, USHORT Value, USHORT Mask)
{
    PAGED_CODE();
    if (Register >= m_ulCount)
        return STATUS_UNSUCCESSFUL;
    // With 8-bit registers the upper half is cut off first, so a mask of 0xFF00 becomes 0 and the
    // call succeeds without a transfer.
    Mask &= FullMask();
    Value &= FullMask();
    if (!Mask)
        return STATUS_SUCCESS;
    USHORT newValue = Value;
    if (Mask != FullMask())
    {
        USHORT current = m_aEntries[Register].Value;
        if (m_Protocol != CHIP_REGISTERS_HID)
        {
            UCHAR b = 0;
            NTSTATUS ntStatus = ReadRegister(Register, &b);
            if (!NT_SUCCESS(ntStatus))
                return ntStatus; // merging with stale bits would write a wrong value
            current = b;
        }
        // With current 0xA5, value 0x03 and mask 0x0F this gives 0xA0 | 0x03 = 0xA3.
        newValue = (USHORT)((current & ~Mask) | (Value & Mask));
    }
    NTSTATUS ntStatus = Send(Register, newValue);
    if (NT_SUCCESS(ntStatus))
    {
        // Updating after the transfer keeps a refused value out of the cache. Clearing read-once
        // stops a later read from fetching what was just written.
        m_aEntries[Register].Value = newValue;
        m_aEntries[Register].Flags &= ~CHIP_REG_READ_ONCE;
    }
    return ntStatus;
}

NTSTATUS CChipRegisters::RestoreRegisters()
{
    PAGED_CODE();
    for (ULONG i = 0; i < m_ulCount; ++i)
    {
        if (!(m_aEntries[i].Flags & CHIP_REG_RESTORE))
            continue;
        USHORT value = m_aEntries[i].Value;
        // ReadRegister serves the cached byte for ordinary entries, but fetches one that is
        // volatile or still read-once, whose cached value may not be what the chip holds.
        if (m_Protocol != CHIP_REGISTERS_HID)
        {
            UCHAR b = 0;
            NTSTATUS ntStatus = ReadRegister(i, &b);
            if (!NT_SUCCESS(ntStatus))
                return ntStatus;
            value = b;
        }
        NTSTATUS ntStatus = WriteRegister(i, value, FullMask());
        if (!NT_SUCCESS(ntStatus))
            return ntStatus;
    }
    return STATUS_SUCCESS;
}
