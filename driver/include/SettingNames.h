// Every registry value under the driver key's Settings subkey, with its stored size and preset.
// Names are UTF-16 texts for AccessSetting; presets are what a reader keeps when the value is absent.
#pragma once

#include <ntddk.h>

#ifndef SETTING_TEXT
#define SETTING_TEXT(s) u##s
#endif

#define SETTINGS_SUBKEY SETTING_TEXT("Settings")

// Settings file.
#define SETTING_INI_VERSION SETTING_TEXT("IniVersion") // 4 bytes, preset 0
#define SETTING_INI_VERSION_PRESET 0

// Control panel options.
#define SETTING_OEM_LOGO SETTING_TEXT("OemLogo")                 // 4, 0: panel options word 0
#define SETTING_DISABLE_CPL SETTING_TEXT("DisableCPL")           // 4, 0: panel options bit 0
#define SETTING_DISABLE_ADVANCED SETTING_TEXT("DisableAdvanced") // 4, 0: panel options bit 1
#define SETTING_PANEL_PRESET 0
#define SETTING_MAXIMUM_DEVICE SETTING_TEXT("MaximumDevice") // 4, 1: multi-streaming allowed when at least 2
#define SETTING_MAXIMUM_DEVICE_PRESET 1
#define SETTING_MULTI_STREAMING SETTING_TEXT("MultiStreaming") // 4, written only: 1 or 0 as last requested
#define SETTING_USER_PREFIX SETTING_TEXT("User_")              // 4: "User_" followed by a text

// Output modes and routing.
#define SETTING_SP_DIGITAL_OUT SETTING_TEXT("SpDigitalOut") // 4: 1 with the S/PDIF output line switch, else 0
#define SETTING_DUAL_2D SETTING_TEXT("Dual2D")              // 4, 1
#define SETTING_DUAL_2D_PRESET 1
#define SETTING_MUTE_SUBWOOFER SETTING_TEXT("MuteSubwoofer")          // 4, 0
#define SETTING_HEADPHONE_LR_XCHG SETTING_TEXT("HeadphoneLRXchg")     // 4, 0
#define SETTING_SIDE_REAR_XCHG SETTING_TEXT("SideRearXchg")           // 4, 0
#define SETTING_HEADPHONE_MUTE_REAR SETTING_TEXT("HeadphoneMuteRear") // 4, 1
#define SETTING_HEADPHONE_MUTE_REAR_PRESET 1

// Topology pin names.
#define SETTING_AUX_LINE_IN1_NAME_AUX SETTING_TEXT("AuxLineIn1NameAux") // 4, 0
#define SETTING_TV_TUNER_NAME_CD SETTING_TEXT("TvTunerNameCD")          // 4, 0
#define SETTING_AUX_IN_NAME_CD SETTING_TEXT("AuxInNameCD")              // 4, 0
#define SETTING_LINE_IN_NAME_CD SETTING_TEXT("LineInNameCD")            // 4, 0
#define SETTING_HIDE_CENTER_BASS SETTING_TEXT("HideCenterBass")         // 4, 0
#define SETTING_CUT_MS_SPEAKER SETTING_TEXT("CutMsSpeaker")             // 4, 1 (low byte)
#define SETTING_CUT_MS_SPEAKER_PRESET 1

// Speaker configuration.
#define SETTING_LISTENER_MODE SETTING_TEXT("ListenerMode") // 4, 1
#define SETTING_LISTENER_MODE_PRESET 1
#define SETTING_SPEAKER_CONFIG SETTING_TEXT("SpeakerConfig") // 4, 4
#define SETTING_SPEAKER_CONFIG_PRESET 4
#define SETTING_CENTER_BASS_XCHG SETTING_TEXT("CenterBassXchg")     // 4, 0 (low byte)
#define SETTING_FRONT_REAR_XCHG SETTING_TEXT("FrontRearXchg")       // 4, 0 (low byte)
#define SETTING_HEADPHONES_AS_REAR SETTING_TEXT("HeadphonesAsRear") // 4, 0 (low byte)

// Reverb and equaliser.
#define SETTING_GLOBAL_REVERB SETTING_TEXT("GlobalReverb") // 8, {28, 0}
#define SETTING_GLOBAL_REVERB_PRESET_ENVIRONMENT 28
#define SETTING_GLOBAL_REVERB_PRESET_SIZE 0
#define SETTING_ROOM_SIZE SETTING_TEXT("RoomSize") // 4, 1
#define SETTING_ROOM_SIZE_PRESET 1
#define SETTING_EQ_ENABLE SETTING_TEXT("EqEnable") // 1, 0
#define SETTING_EQ_GAIN SETTING_TEXT("EqGain")     // 40, zeros: ten band gains
#define SETTING_EQ_BANDS 10

// Virtual 3D geometry.
#define SETTING_ENABLE_SONVIA_3D SETTING_TEXT("EnableSonvia3D") // 4, 0
#define SETTING_VSPEAKER_POS SETTING_TEXT("VSpeakerPos")        // 128, the default speaker table
#define SETTING_HEAD_POS SETTING_TEXT("HeadPos")                // 16, zeros
#define SETTING_SONVIA_DIST_0DB SETTING_TEXT("SonviaDist0dB")   // 4, 3/7 as a float
#define SETTING_SONVIA_DIST_0DB_PRESET (3.0f / 7.0f)

// Karaoke.
#define SETTING_KARAOKE_SUPPORT SETTING_TEXT("KaraokeSupport")        // 4, 0
#define SETTING_ENABLE_KARAOKE SETTING_TEXT("EnableKaraoke")          // 4, 0
#define SETTING_KEY_SHIFT_LEVEL SETTING_TEXT("KeyShiftLevel")         // 4, 0
#define SETTING_ENABLE_KEY_SHIFT SETTING_TEXT("EnableKeyShift")       // 4, 0
#define SETTING_VOCAL_CANCEL_LEVEL SETTING_TEXT("VocalCancelLevel")   // 4, 0
#define SETTING_ENABLE_VOCAL_CANCEL SETTING_TEXT("EnableVocalCancel") // 4, 0

// Matrix decoder, headphone virtualiser, virtual speaker.
#define SETTING_PL2X_PARAM SETTING_TEXT("Pl2xParam") // 20, {0, 2, 7, 3, 0}
#define SETTING_PL2X_PARAM_PRESET                                                                            \
    {                                                                                                        \
        0, 2, 7, 3, 0                                                                                        \
    }
#define SETTING_DH_ENABLE SETTING_TEXT("DHEnable") // 4, 0
#define SETTING_DH_ROOM SETTING_TEXT("DHRoom")     // 4, 1
#define SETTING_DH_ROOM_PRESET 1
#define SETTING_DVS_ENABLE SETTING_TEXT("DVSEnable") // 4, 0
#define SETTING_DVS_MODE SETTING_TEXT("DVSMode")     // 4, 5
#define SETTING_DVS_MODE_PRESET 5

// Bass management: the main miniport and the speaker management object use different presets.
#define SETTING_BASS_MANAGEMENT SETTING_TEXT("BassManagement") // 4
#define SETTING_BASS_MANAGEMENT_PRESET_MINIPORT 0
#define SETTING_BASS_MANAGEMENT_PRESET_SPEAKERS 1
#define SETTING_BASS_CORNER_FREQUENCY SETTING_TEXT("BassCornerFrequency") // 4, in Hz
#define SETTING_BASS_CORNER_FREQUENCY_PRESET_MINIPORT 120
#define SETTING_BASS_CORNER_FREQUENCY_PRESET_SPEAKERS 100
#define SETTING_BASS_BASED_B_LEVEL SETTING_TEXT("BassBasedBLevel") // 4
#define SETTING_BASS_ENHANCEMENT SETTING_TEXT("BassEnhancement")   // 4, 0

// Speaker configurations and engine options.
#define SETTING_DISABLE_SONVIA_SPK SETTING_TEXT("DisableSonviaSpk") // 1, 0x30
#define SETTING_DISABLE_COMM_SPK SETTING_TEXT("DisableCommSpk")     // 1, 0x30
#define SETTING_DISABLE_SPK_PRESET 0x30
#define SETTING_MAX_SONVIA_CHANNELS SETTING_TEXT("MaxSonviaChannels") // 4, 8
#define SETTING_MAX_SONVIA_CHANNELS_PRESET 8
#define SETTING_ENABLE_DOLBY_DOWNMIX SETTING_TEXT("EnableDolbyDownmix")    // 4, 0
#define SETTING_ENABLE_DOLBY_BOOST_3DB SETTING_TEXT("EnableDolbyBoost3dB") // 4, 0
#define SETTING_CONTROL_FLAGS SETTING_TEXT("ControlFlags")                 // 4, 0: wave filter shape
#define SETTING_DISABLE_REMOVE_DC SETTING_TEXT("DisabeRemoveDc") // 4, 0 (the stored name is spelt so)

// Voice effect.
#define SETTING_TARVEL_SUPPORT SETTING_TEXT("TarvelSupport")      // 4, 0
#define SETTING_MIC_EFFECT_MODE SETTING_TEXT("MicEffectMode")     // 4, 0
#define SETTING_TARVEL_MODE SETTING_TEXT("TarvelMode")            // 4, 0
#define SETTING_MIC_ECHO_GAIN SETTING_TEXT("MicEchoGain")         // 4, 0
#define SETTING_ENABLE_TARVEL SETTING_TEXT("EnableTarvel")        // read as 4 bytes, written as 1; preset 0
#define SETTING_ENABLE_MIC_ECHO SETTING_TEXT("EnableMicEcho")     // read as 4 bytes, written as 1; preset 0
#define SETTING_ENABLE_MIC_EFFECT SETTING_TEXT("EnableMicEffect") // read as 4 bytes, written as 1; preset 0

// Speaker management.
#define SETTING_SPEAKER_SIZE SETTING_TEXT("SpeakerSize")                 // 4, 0
#define SETTING_SPEAKER_COMPENSATION SETTING_TEXT("SpeakerCompensation") // 4, 0
#define SETTING_CENTER_DELAY SETTING_TEXT("CenterDelay")                 // 4, 5
#define SETTING_CENTER_DELAY_PRESET 5
#define SETTING_LS_RS_DELAY SETTING_TEXT("LsRsDelay") // 4, 15
#define SETTING_LS_RS_DELAY_PRESET 15
#define SETTING_LB_RB_DELAY SETTING_TEXT("LbRbDelay") // 4, 15
#define SETTING_LB_RB_DELAY_PRESET 15

// Upmixer.
#define SETTING_NEO_PARAM SETTING_TEXT("NeoParam") // 16, {0, 1, 0.5 as a float, 7}

// Channel levels.
#define SETTING_WAVE_OUT_VOL_L SETTING_TEXT("WaveOutVolL") // 4, 0
#define SETTING_WAVE_OUT_VOL_R SETTING_TEXT("WaveOutVolR") // 4, 0
#define SETTING_REAR_VOL_L SETTING_TEXT("RearVolL")        // 4, 0
#define SETTING_REAR_VOL_R SETTING_TEXT("RearVolR")        // 4, 0
#define SETTING_SIDE_VOL_L SETTING_TEXT("SideVolL")        // 4, 0
#define SETTING_SIDE_VOL_R SETTING_TEXT("SideVolR")        // 4, 0
#define SETTING_CENTRE_VOL SETTING_TEXT("CentreVol")       // 4, 0
#define SETTING_LFE_VOL SETTING_TEXT("LfeVol")             // 4, 0

// Voice recorders.
#define SETTING_VM_RECORD SETTING_TEXT("VmRecord")     // 4, 0
#define SETTING_VM_PLAYBACK SETTING_TEXT("VmPlayback") // 4, 0
#define SETTING_VM_MIXTURE SETTING_TEXT("VmMixture")   // 4, 0

// Switches of the USB device layer (4 bytes each; a present 0 switches on, any other present value off).
#define SETTING_NEED_MUTE_LED SETTING_TEXT("NeedMuteLED")
#define SETTING_REVERSE_MUTE_LED SETTING_TEXT("ReverseMuteLED")
#define SETTING_SET_GPIO0_HIGH SETTING_TEXT("SetGPIO0ToHighWhenDriverInit")
#define SETTING_HIDE_EXTEND_FUNCTION SETTING_TEXT("HideExtendFunction")
#define SETTING_SEND_SURROUND_TO_BACK SETTING_TEXT("SendSurroundToBackIn6ChannelMode")
#define SETTING_DISABLE_SURROUND SETTING_TEXT("DisableSurround")
#define SETTING_DISABLE_CENTER_LFE SETTING_TEXT("DisableCenterLfe")
#define SETTING_DISABLE_BACK SETTING_TEXT("DisableBack")
#define SETTING_DISABLE_MIC SETTING_TEXT("DisableMic")
#define SETTING_DISABLE_LINE_IN SETTING_TEXT("DisableLineIn")
#define SETTING_DISABLE_STEREO_MIX SETTING_TEXT("DisableStereoMix")
#define SETTING_DISABLE_SPDIF_OUT SETTING_TEXT("DisableSpdifOut")
#define SETTING_DISABLE_SPDIF_IN SETTING_TEXT("DisableSpdifIn")
#define SETTING_DISABLE_MIC_BOOST SETTING_TEXT("DisableMicBoost")
#define SETTING_DISABLE_SPDIF_OUT_0 SETTING_TEXT("DisableSpdifOut_0")
