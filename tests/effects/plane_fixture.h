// Engine settings and eight 128-frame planes for the effect tests; the engine pool must be clean after.
#pragma once

#include <gtest/gtest.h>

#include <ksim.h>

#include <vector>

#include "EngineObject.h"
#include "EngineSettings.h"

class EffectPlanesTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        KsimReset(KsimDeterministic);
        m_pSettings = CEngineSettings::Create(nullptr);
        ASSERT_NE(m_pSettings, nullptr);
        for (int i = 0; i < 8; i++)
            m_apPlanes[i] = m_Data.data() + 128 * i;
    }
    // Fixtures destroy their effects first, then call this.
    void TearDown() override
    {
        CEngineSettings::Destroy(m_pSettings);
        EXPECT_EQ(KsimPoolOutstandingBlocks(kEnginePoolTag), 0u);
    }
    CEngineSettings* m_pSettings = nullptr;
    std::vector<float> m_Data = std::vector<float>(8 * 128);
    float* m_apPlanes[8] = {};
};
