// Matrix decoder of the upmix sources: the wrapper around the core keeps the parameters and packs them into
// the core's control words, converts the planes, delays the surround and back outputs and takes the bass
// below 80 Hz out of the surround planes. The primary decoder turns the stereo bus into the layout's
// planes; the secondary decoder (multichannel bus of a 7.1 output) turns the surround pair into sides and
// backs.
#pragma once

#include "output/AllPassCrossover.h"
#include "MatrixDecoderCore.h"
#include "UpmixEffects.h"

class CEngineSettings;

enum : ULONG
{
    MATRIX_BLOCK = 128,
    MATRIX_MAX_MODE = 10,
    MATRIX_MAX_CONTROL_A = 14,
    MATRIX_MAX_CONTROL_B = 7,
};

// Plane scale of the outputs: 16-bit full scale, +3 dB with the engine's boost switch.
inline constexpr double kMatrixScale = 32768.0;
inline constexpr double kMatrixBoostScale = 46286.0;

class CMatrixDecoder final : public IMatrixDecoderUnit
{
  public:
    // The settings default to the engine's (tests give their own).
    CMatrixDecoder(CSoundEngine* pEngine, CEngineSettings* pSettings);
    ~CMatrixDecoder();

    static void* operator new(size_t cb) noexcept;
    static void operator delete(void* p) noexcept;

    // (speaker code, channel code 6, 7 or 9, secondary flag, ignored word, sample rate): 1, or 0 when
    // the crossovers, the scratch plane or the delay rings cannot be allocated.
    ULONG Init(ULONG ulLayout, ULONG ulChannelCode, ULONG ulSecondary, ULONG ulIgnored,
               ULONG ulRate) override;
    void SetEnable(ULONG ulOn) override;
    void SetMode(ULONG ulMode) override;
    void SetControlA(ULONG ulValue) override;
    void SetControlB(ULONG ulValue) override;
    void SetControlFlag(ULONG ulValue) override;
    void SetHostFlag(ULONG ulValue) override;
    // n a multiple of 8 up to 128 (else 0 and nothing is written); 1 otherwise.
    ULONG Process(const float* pIn0, const float* pIn1, float* const* ppPlanes, ULONG ulFrames,
                  ULONG ulSecondary) override;
    void Destroy() override { delete this; }
    MATRIX_COMMAND_RESULT Command(ULONG ulCommand, const MATRIX_CORE_PARAMS* pParams);
    void Release();

    ULONG Mode() const { return m_ulMode; }
    ULONG ControlA() const { return m_ulControlA; }
    ULONG ControlB() const { return m_ulControlB; }
    ULONG CrossoverCount() const { return m_ulCrossovers; }
    // Delay of the surround pair and of the back pair in samples for the current mode.
    ULONG SurroundDelay() const;
    ULONG BackDelay() const;
    const CMatrixDecoderCore& Core() const { return m_Core; }

  private:
    void ClearHistory();
    // Plane = scale x slot, through the delay ring r (or straight with no delay).
    void WriteSlot(float* pPlane, ULONG ulSlot, double dScale, ULONG ulFrames, ULONG ulRing, ULONG ulDelay,
                   BOOL bAdd);

    CSoundEngine* m_pEngine;
    CEngineSettings* m_pSettings;
    CAllPassCrossover* m_pCrossovers;
    float* m_pScratch;
    double* m_pRings; // four rings: planes 2, 3, 6, 7
    ULONG m_ulRingLength;
    ULONG m_aulRingWrite[4];
    ULONG m_ulCrossovers;

    ULONG m_ulEnable;
    ULONG m_ulMode;
    ULONG m_ulControlA;
    ULONG m_ulControlB;
    ULONG m_ulControlFlag;
    ULONG m_ulHostFlag;
    ULONG m_ulExtraBits; // three further control bits (always 0)
    ULONG m_ulLayoutValue;
    ULONG m_ulChannelCode;
    ULONG m_ulSecondary;
    ULONG m_ulRate;
    ULONG m_ulRateCode;
    double m_dGain;

    double m_adIn[2][MATRIX_BLOCK];
    double m_adSlots[MATRIX_SLOTS][MATRIX_BLOCK];
    MATRIX_CORE_PARAMS m_Params;
    CMatrixDecoderCore m_Core;
};

IMatrixDecoderUnit* CreateMatrixDecoder(CSoundEngine* pEngine);
