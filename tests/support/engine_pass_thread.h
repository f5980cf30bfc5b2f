// Engine passes running free on a thread of their own at DISPATCH_LEVEL, as the timer DPC runs them (back to
// back, with a short rest between), for the stress tests that change the engine from other threads meanwhile.
#pragma once

#include "ISoundEngine.h"

#include <ntddk.h>

#include <atomic>
#include <chrono>
#include <thread>

class EnginePassThread
{
  public:
    explicit EnginePassThread(ISoundEngine* pEngine)
        : m_Thread([this, pEngine] {
              while (!m_bStop.load())
              {
                  KIRQL oldIrql;
                  KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
                  pEngine->Process();
                  KeLowerIrql(oldIrql);
                  m_ulPasses++;
                  // The timer leaves time between its passes; a pass right after a pass would starve the
                  // setters that wait for the render lock.
                  std::this_thread::sleep_for(std::chrono::microseconds(100));
              }
          })
    {
    }
    ~EnginePassThread() { Stop(); }

    // The passes run so far.
    ULONG Count() const { return m_ulPasses.load(); }
    // Waits until that many passes ran.
    void WaitUntil(ULONG ulPasses) const
    {
        while (m_ulPasses.load() < ulPasses)
            std::this_thread::yield();
    }
    // Ends the passes once the one running is done.
    void Stop()
    {
        m_bStop = true;
        if (m_Thread.joinable())
            m_Thread.join();
    }

  private:
    std::atomic<bool> m_bStop{false};
    std::atomic<ULONG> m_ulPasses{0};
    std::thread m_Thread; // last: it starts once the counters are there
};
