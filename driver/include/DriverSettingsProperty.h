// KSPROPSETID_DriverSettings: the private property set of the topology filter, its item ids and the records
// its items carry (all little-endian, packed, no pointers).
#pragma once

#include <portcls.h>

#include "EngineRecords.h"

// {5209FC32-1A3D-4519-85C2-ACF2D10A52D4}
DEFINE_GUID(KSPROPSETID_DriverSettings, 0x5209FC32, 0x1A3D, 0x4519, 0x85, 0xC2, 0xAC, 0xF2, 0xD1, 0x0A, 0x52,
            0xD4);

enum : ULONG
{
    KSPROPERTY_SETTINGS_DEVICE_INFO = 1,
    KSPROPERTY_SETTINGS_SPDIF_OUTPUT = 2,
    KSPROPERTY_SETTINGS_CHANNEL_VOLUMES = 3,
    KSPROPERTY_SETTINGS_SPEAKER_CONFIG = 4,
    KSPROPERTY_SETTINGS_REVERB = 5,
    KSPROPERTY_SETTINGS_APPLY_SPEAKER_CONFIG = 6,
    KSPROPERTY_SETTINGS_EQUALIZER = 9,
    KSPROPERTY_SETTINGS_VIRTUAL_3D = 10,
    KSPROPERTY_SETTINGS_CAPABILITIES = 11,
    KSPROPERTY_SETTINGS_PANEL_OPTIONS = 12,
    KSPROPERTY_SETTINGS_KARAOKE = 16,
    KSPROPERTY_SETTINGS_PEAK_LEVELS = 17,
    KSPROPERTY_SETTINGS_VOICE_EFFECT = 24,
    KSPROPERTY_SETTINGS_MATRIX_DECODER = 29,
    KSPROPERTY_SETTINGS_HEADPHONE_VIRTUALIZER = 30,
    KSPROPERTY_SETTINGS_VIRTUAL_SPEAKER = 31,
    KSPROPERTY_SETTINGS_BASS_MANAGEMENT = 32,
    KSPROPERTY_SETTINGS_LEVEL_METER = 33,
    KSPROPERTY_SETTINGS_MULTI_STREAMING = 34,
    KSPROPERTY_SETTINGS_OUTPUT_ROUTING = 35,
    KSPROPERTY_SETTINGS_SPEAKER_MANAGEMENT = 36,
    KSPROPERTY_SETTINGS_USER_VALUE = 37,
    KSPROPERTY_SETTINGS_UPMIX = 38,
    KSPROPERTY_SETTINGS_NODE_40 = 40,
    KSPROPERTY_SETTINGS_NODE_41 = 41,
    KSPROPERTY_SETTINGS_ALT_SETTING_LIST = 42,
    KSPROPERTY_SETTINGS_ALT_SETTING_LIST2 = 43,
    KSPROPERTY_SETTINGS_ALT_SETTING_SELECT = 44,
    KSPROPERTY_SETTINGS_NODE_45 = 45,
    KSPROPERTY_SETTINGS_VOICE_RECORDER = 47,
    KSPROPERTY_SETTINGS_VERSION_INFO = 48,
};

// Bit 31 of a selector item's first word: the set only stores the request for the next get.
#define SETTINGS_SELECT 0x80000000u

// One entry of the item table: its id, verbs (PCPROPERTY_ITEM_FLAG_GET / _SET) and the smallest value
// buffer it takes (0: routed to a registered node, which checks its own size).
struct DRIVER_SETTINGS_ITEM
{
    ULONG Id;
    ULONG Flags;
    ULONG MinimumSize;
};

// The set's items in table order, and the topology filter's automation table that carries them.
extern const DRIVER_SETTINGS_ITEM g_aDriverSettingsItems[];
extern const ULONG g_ulDriverSettingsItemCount;
const PCAUTOMATION_TABLE* DriverSettingsAutomationTable();

#pragma pack(push, 1)

// S/PDIF output: byte 0 the mode, byte 1 the modes the device does not take, bytes 5 and 9 0xFF.
struct SPDIF_OUTPUT_RECORD
{
    UCHAR Bytes[12];
};
static_assert(sizeof(SPDIF_OUTPUT_RECORD) == 12, "the S/PDIF record is 12 bytes");

struct OUTPUT_ROUTING_RECORD
{
    UCHAR HeadphoneLRXchg;
    UCHAR Dual2D;
    UCHAR MuteSubwoofer;
    UCHAR HeadphoneMuteRear;
    UCHAR SideRearXchg;
    UCHAR Reserved;
};
static_assert(sizeof(OUTPUT_ROUTING_RECORD) == 6, "the output routing record is 6 bytes");

struct CAPABILITIES_RECORD
{
    ULONG Words[2];
};
static_assert(sizeof(CAPABILITIES_RECORD) == 8, "the capabilities record is 8 bytes");

struct PANEL_OPTIONS_RECORD
{
    ULONG OemLogo;
    ULONG Flags; // bit 0 "DisableCPL", bit 1 "DisableAdvanced"
    ULONG Reserved;
};
static_assert(sizeof(PANEL_OPTIONS_RECORD) == 12, "the panel options record is 12 bytes");

struct PEAK_LEVELS_RECORD
{
    ULONG Count;
    SHORT Output[8];
    SHORT CaptureLeft;
    SHORT CaptureRight;
};
static_assert(sizeof(PEAK_LEVELS_RECORD) == 24, "the peak levels record is 24 bytes");

#define USER_VALUE_TEXT_BYTES 256
#define USER_VALUE_MAX_CHARS 250
struct USER_VALUE_RECORD
{
    CHAR Text[USER_VALUE_TEXT_BYTES];
    ULONG Value;
};
static_assert(sizeof(USER_VALUE_RECORD) == 260, "the user value record is 260 bytes");

struct VERSION_INFO_RECORD
{
    ULONG Item;
    UCHAR Data[64];
};
static_assert(sizeof(VERSION_INFO_RECORD) == 68, "the version record is 68 bytes");

struct MULTI_STREAMING_RECORD
{
    ULONG Value;
};
static_assert(sizeof(MULTI_STREAMING_RECORD) == 4, "the multi-streaming record is 4 bytes");

// Effect items.
struct REVERB_RECORD
{
    LONG Environment; // 0..27 presets, 28 off
    LONG RoomSize;    // 0 small, 1 medium, 2 large
};
static_assert(sizeof(REVERB_RECORD) == 8, "the reverb record is 8 bytes");

struct EQUALIZER_RECORD
{
    LONG Index; // 0..9 band, 10 enable
    LONG Value;
};
static_assert(sizeof(EQUALIZER_RECORD) == 8, "the equaliser record is 8 bytes");

struct VIRTUAL_3D_RECORD
{
    LONG Index; // 0..7 speaker, 8 global, 9 head
    LONG SubItem;
    UCHAR Data[12];
};
static_assert(sizeof(VIRTUAL_3D_RECORD) == 20, "the virtual 3D record is 20 bytes");

struct KARAOKE_RECORD
{
    LONG Selector; // 0 karaoke, 1 key shift, 2 key-shift level, 3 vocal cancel, 4 vocal-cancel level
    LONG Value;    // the switches in the low byte
};
static_assert(sizeof(KARAOKE_RECORD) == 8, "the karaoke record is 8 bytes");

struct VIRTUALIZER_RECORD
{
    UCHAR Enable;
    UCHAR Reserved[3];
    ULONG Value; // the headphone room or the virtual speaker mode
};
static_assert(sizeof(VIRTUALIZER_RECORD) == 8, "the virtualiser record is 8 bytes");

struct BASS_MANAGEMENT_RECORD
{
    ULONG BassManagement;
    ULONG One; // 1 on a get, ignored on a set
    ULONG BassCornerFrequency;
    ULONG Unused;
    LONG BassBasedBLevel;
};
static_assert(sizeof(BASS_MANAGEMENT_RECORD) == 20, "the bass management record is 20 bytes");

struct LEVEL_METER_RECORD
{
    LONG Levels[10]; // get: dB in 16.16; set: word 0 switches the meter
};
static_assert(sizeof(LEVEL_METER_RECORD) == 40, "the level meter record is 40 bytes");

// The virtual 3D speaker table ("VSpeakerPos", L, R, C, LFE, Ls, Rs, Lb, Rb) and the head ("HeadPos").
struct VSPEAKER_POSITION
{
    float X;
    float Y;
    float Z;
    UCHAR Enable;
    UCHAR Reserved[3];
};
static_assert(sizeof(VSPEAKER_POSITION) == 16, "a speaker entry is 16 bytes");
static_assert(sizeof(VSPEAKER_POSITION[8]) == 128, "VSpeakerPos is 128 bytes");

struct HEAD_POSITION
{
    float X;
    float Y;
    float Z;
    ULONG Spare;
};
static_assert(sizeof(HEAD_POSITION) == 16, "HeadPos is 16 bytes");

#pragma pack(pop)

// The default speaker table.
extern const VSPEAKER_POSITION g_aDefaultSpeakerPositions[8];

// The global reverb presets: three tables of 28 rows, for room size 1, 2 and 0 in this order.
#define GLOBAL_REVERB_PRESETS 28
#define GLOBAL_REVERB_OFF 28
extern const GlobalReverbParams g_aaGlobalReverbPresets[3][GLOBAL_REVERB_PRESETS];
