/*
 * Plays a capture client against the driver: Open creates a process, opens a handle and sends the
 * ring commands through Command, Poll copies out new bytes, and Close undoes all of it. m_ring,
 * taken from the reply to command 4, marks a session with a ring; without it Poll returns at once.
 * The write index sits at byte 4 of the ring and the data starts at byte 8, so m_read chases that
 * index modulo 8192.
 */
#include "SharedRing.h"

#include "Adapter.h"

#include <ksim.h>
#include <pcsim.h>

#include <cstring>

namespace hvhost
{
namespace
{

const uint32_t kDataBytes = 8192;
const uint32_t kRequestBytes = 36;

uint32_t Word(const volatile uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The reader acts as its process while it talks to the driver or reads the ring.
class AsProcess
{
  public:
    explicit AsProcess(PEPROCESS process) { KsimAttachProcess(process); }
    ~AsProcess() { KsimAttachProcess(nullptr); }
};

} // namespace

NTSTATUS SharedRingReader::Command(uint32_t command, uint32_t sub, uint32_t size, uint32_t word16,
                                   uint8_t* reply)
{
    uint8_t request[kRequestBytes] = {};
    const uint32_t words[5] = {command == 1 ? 0u : 1u, command, sub, size, word16};
    std::memcpy(request, words, sizeof(words));
    const pcsim::DeviceControlResult r = pcsim::DeviceControl(
        m_fdo, IOCTL_DRIVER_SHARED_BUFFER, request, kRequestBytes, reply, kRequestBytes, UserMode, m_handle);
    return r.Status;
}

NTSTATUS SharedRingReader::Open(PDEVICE_OBJECT fdo)
{
    Close();
    m_fdo = fdo;
    m_process = KsimCreateUserProcess();
    AsProcess as(m_process);
    m_handle = pcsim::OpenDevice(fdo);
    if (!m_handle)
        return STATUS_UNSUCCESSFUL;
    uint8_t reply[kRequestBytes] = {};
    NTSTATUS status = Command(1, 0, 20, 1, reply);
    if (NT_SUCCESS(status))
        status = Command(4, 0, 8, 0, reply);
    if (!NT_SUCCESS(status))
        return status;
    m_ring = reinterpret_cast<const volatile uint8_t*>(uintptr_t(Word(reply + 20)));
    // Starting at the current write index skips what the ring already holds.
    m_read = Word(m_ring + 4) % kDataBytes;
    m_data.clear();
    return Command(5, 2, 20, 2, reply);
}

void SharedRingReader::Poll()
{
    if (!m_ring)
        return;
    const uint32_t write = Word(m_ring + 4);
    // An index outside the data area could never equal m_read, and the loop below would not end.
    if (write >= kDataBytes)
        return;
    std::vector<uint8_t>& out = m_sink ? m_block : m_data;
    if (m_sink)
        m_block.clear();
    while (m_read != write)
    {
        out.push_back(uint8_t(m_ring[8 + m_read]));
        // With m_read at 8190 and write at 2, this takes bytes 8190, 8191, 0 and 1.
        m_read = (m_read + 1) % kDataBytes;
    }
    if (m_sink && !m_block.empty())
        m_sink(m_block.data(), m_block.size());
}

void SharedRingReader::Close()
{
    if (!m_process)
        return;
    {
        // This scope ends the attachment before the process is deleted below.
        AsProcess as(m_process);
        uint8_t reply[kRequestBytes] = {};
        if (m_ring)
        {
            Command(5, 2, 20, 1, reply);
            Command(2, 0, 16, 0, reply);
        }
        pcsim::CloseDevice(m_handle);
    }
    KsimDeleteUserProcess(m_process);
    m_process = nullptr;
    m_handle = nullptr;
    m_ring = nullptr;
}

} // namespace hvhost
