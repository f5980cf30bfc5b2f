// The nodes that bind the capture stages to the record controls: the volume-select binding (first volume
// stage), the record-level binding (second volume stage) and the DC selector (DC blocker). Each wraps one
// stage, referenced.
#pragma once

#include "ProcessingNodeBase.h"

// Record-input indexes the volume-select binding keeps a level pair for.
#define RECORD_INPUTS 9
// Record-input indexes that switch the DC blocker off.
#define RECORD_INPUT_NO_DC_A 7
#define RECORD_INPUT_NO_DC_B 8
// A level that silences a channel.
#define CAPTURE_LEVEL_SILENCE ((LONG)0x80000000)

class CStageBinding : public CProcessingNode
{
  public:
    CStageBinding(IProcessingNode* pStage);
    ~CStageBinding() override;
    NTSTATUS Init(PVOID pBlock, ULONG cbBlock) override;
    IProcessingNode* Stage() const { return m_pStage; }

  protected:
    IProcessingNode* m_pStage;
};

class CVolumeSelectBinding : public CStageBinding
{
  public:
    using CStageBinding::CStageBinding;
    NTSTATUS SetParam(PLONG plLeft, PLONG plRight, ULONG ulControlType) override;

  private:
    LONG m_lSelected = 0;
    LONG m_alLeft[RECORD_INPUTS + 1] = {}; // by record-input index; 0 unused
    LONG m_alRight[RECORD_INPUTS + 1] = {};
};

class CRecordLevelBinding : public CStageBinding
{
  public:
    using CStageBinding::CStageBinding;
    NTSTATUS Init(PVOID, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS SetParam(PLONG plLeft, PLONG plRight, ULONG ulControlType) override;

  private:
    LONG m_alLevelA[2] = {};
    LONG m_alLevelB[2] = {};
    LONG m_alMute[2] = {};
};

class CDcBinding : public CStageBinding
{
  public:
    using CStageBinding::CStageBinding;
    NTSTATUS SetParam(PLONG plLeft, PLONG plRight, ULONG ulControlType) override;
    NTSTATUS Process(PVOID pBuffer, ULONG ulFrames) override;
    NTSTATUS Reset() override;
    BOOLEAN IsEnabled() const { return m_bEnabled; }

  private:
    volatile BOOLEAN m_bEnabled = FALSE;
};

// Kinds for CreateStageBinding.
enum STAGE_BINDING_KIND
{
    STAGE_BINDING_VOLUME_SELECT,
    STAGE_BINDING_RECORD_LEVEL,
    STAGE_BINDING_DC,
};

// A binding with one reference around the stage (which it references), or null.
IProcessingNode* CreateStageBinding(STAGE_BINDING_KIND Kind, IProcessingNode* pStage);
