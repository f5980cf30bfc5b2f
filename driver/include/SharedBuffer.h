// The shared capture buffer: a ring of captured microphone audio mapped into the user-mode process that
// opened it (device-control code IOCTL_DRIVER_SHARED_BUFFER), filled as capture client slot 1.
#pragma once

#include "PoolTag.h"

#include <ntddk.h>

struct ADAPTER_EXTENSION;
struct ICaptureProcessor;

#define SHARED_BUFFER_TAG PoolTag("ASIO")

// The shared ring as the process sees it: 16-bit stereo frames at 48000 Hz, little-endian, left first.
#define SHARED_RING_DATA_BYTES 8192
#pragma pack(push, 1)
struct SHARED_RING
{
    ULONG DataSize;   // 8192
    ULONG WriteIndex; // byte offset in Data of the next byte the driver writes; 0 after a stop
    UCHAR Data[SHARED_RING_DATA_BYTES];
};
#pragma pack(pop)
static_assert(sizeof(SHARED_RING) == 8200, "the shared ring is 8200 bytes");

// Commands and run states of SHARED_BUFFER_REQUEST.
enum : ULONG
{
    SHARED_BUFFER_OPEN = 1,
    SHARED_BUFFER_CLOSE = 2,
    SHARED_BUFFER_GET_FORMAT = 3,
    SHARED_BUFFER_GET_BUFFER = 4,
    SHARED_BUFFER_RUN_STATE = 5,
    SHARED_BUFFER_RUN_STATE_GET = 1,
    SHARED_BUFFER_RUN_STATE_SET = 2,
    SHARED_BUFFER_STOPPED = 1,
    SHARED_BUFFER_RUNNING = 2,
};

// The request in the device-control system buffer, both directions.
#pragma pack(push, 1)
struct SHARED_BUFFER_REQUEST
{
    ULONG Opened; // 1 after a successful open; commands 2 to 5 require it
    ULONG Command;
    ULONG SubCommand; // command 3: 1; command 5: 1 get, 2 set
    ULONG Size;       // the request's size as the caller gives it
    union {
        struct
        {
            UCHAR Enable; // in: non-zero
            UCHAR Reserved[3];
            ULONG Rate; // out: 48000 twice, 2 channels twice, 16 bits twice
            ULONG Rate2;
            USHORT Channels;
            USHORT Channels2;
            USHORT Bits;
            USHORT Bits2;
        } Open;
        struct
        {
            USHORT FormatTag;
            USHORT Channels;
            ULONG Rate;
            UCHAR Reserved[6];
            USHORT Bits;
        } Format;
        struct
        {
            ULONG RingSize;    // 8200
            ULONG UserAddress; // the ring in the caller's (32-bit) address space
        } Buffer;
        struct
        {
            ULONG State; // 1 stopped, 2 running
        } RunState;
    };
};
#pragma pack(pop)
static_assert(sizeof(SHARED_BUFFER_REQUEST) == 36, "the largest request is the open's");
// The bytes each reply fills (from the start of the request).
#define SHARED_BUFFER_HEADER_BYTES 16
#define SHARED_BUFFER_OPEN_REPLY_BYTES 36
#define SHARED_BUFFER_FORMAT_REPLY_BYTES 32
#define SHARED_BUFFER_BUFFER_REPLY_BYTES 24
#define SHARED_BUFFER_RUN_STATE_BYTES 20

// Creates the device's shared buffer and registers its hooks in the extension. The object stays registered
// when its Init fails (its commands are then refused); DeleteSharedBuffer removes it.
NTSTATUS CreateSharedBuffer(ADAPTER_EXTENSION* pExtension, ICaptureProcessor* pCaptureProcessor);
// Ends an open session and deletes the device's shared buffer, if any; clears the hooks.
VOID DeleteSharedBuffer(ADAPTER_EXTENSION* pExtension);
