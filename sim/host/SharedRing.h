// A user-mode program that takes the microphone through the driver's shared capture ring instead of the
// capture pin: its own process and handle on the device, the ring's commands, and a read index of its own.
#pragma once

#include <ntddk.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace hvhost
{

class SharedRingReader
{
  public:
    SharedRingReader() = default;
    SharedRingReader(const SharedRingReader&) = delete;
    SharedRingReader& operator=(const SharedRingReader&) = delete;
    ~SharedRingReader() { Close(); }

    // Opens a session on the started adapter (fdo) and sets it running; the driver's status on a refusal
    // (STATUS_INSUFFICIENT_RESOURCES while the capture pin holds the slot).
    NTSTATUS Open(PDEVICE_OBJECT fdo);
    // Takes what the driver wrote since the last call (call at least every 40 ms of device time): into
    // Data(), or to the sink when one is set.
    void Poll();
    void SetSink(std::function<void(const uint8_t*, size_t)> sink) { m_sink = std::move(sink); }
    // Stops and closes the session, the handle and the process.
    void Close();

    bool IsOpen() const { return m_ring != nullptr; }
    // 16-bit stereo at 48000 Hz.
    const std::vector<uint8_t>& Data() const { return m_data; }

  private:
    NTSTATUS Command(uint32_t command, uint32_t sub, uint32_t size, uint32_t word16, uint8_t* reply);

    PDEVICE_OBJECT m_fdo = nullptr;
    PEPROCESS m_process = nullptr;
    PFILE_OBJECT m_handle = nullptr;
    const volatile uint8_t* m_ring = nullptr; // the ring as the process sees it
    uint32_t m_read = 0;
    std::vector<uint8_t> m_data;
    std::vector<uint8_t> m_block; // one poll's bytes on their way to the sink
    std::function<void(const uint8_t*, size_t)> m_sink;
};

} // namespace hvhost
