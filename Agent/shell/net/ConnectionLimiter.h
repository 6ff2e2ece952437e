#pragma once
// Bandwidth shaping of one direction of a connection: counts the bytes that cross the socket,
// measures the speed over the last minute in 5-second slots, and tells the connection's thread
// how long to hold off so the average stays under a limit. All times are monotonic seconds of
// the process clock (platform::Clock), so tests drive it with virtual time.
#include <cstdint>
#include <string>

namespace velko {

class CConnectionLimiter {
public:
    static constexpr int kSlotCount = 12;
    static constexpr int64_t kSlotSeconds = 5;
    static constexpr uint32_t kInitialPeak = 100000;
    // Shorter holds are not worth a separate poll.
    static constexpr double kMinimumHoldMs = 100.0;

    struct SSpeed {
        uint32_t actual = 0;
        uint32_t peak = 0;
    };

    explicit CConnectionLimiter(std::string name) : m_Name(std::move(name)) {}

    const std::string& Name() const { return m_Name; }
    uint32_t Limit() const { return m_Limit; }
    // Bytes per second, 0 for none.
    void SetLimit(uint32_t limit) { m_Limit = limit; }

    // Counts n bytes that crossed the socket now.
    void AddBytesTransfered(uint32_t n);
    void AddBytesTransfered(uint32_t n, double now);
    // Speed over the minute before `now` (whole seconds); raises the peak.
    void ComputeSpeed(int64_t now);
    // Current speed and peak; recomputed when the current slot has ended, so an idle direction
    // falls to 0 within a minute.
    SSpeed ActualSpeed();
    SSpeed ActualSpeed(double now);
    // Milliseconds to hold off the next transfer (0: go ahead).
    double LimitTransfer();
    double LimitTransfer(double now);

private:
    std::string m_Name;
    uint32_t m_Limit = 0;
    uint32_t m_WindowBytes = 0;
    uint32_t m_ActualSpeed = 0;
    uint32_t m_PeakSpeed = kInitialPeak;
    double m_WindowStart = 0;
    int m_CurrentSlot = 0;
    int64_t m_SlotEnd[kSlotCount] = {};
    uint64_t m_SlotBytes[kSlotCount] = {};
};

}  // namespace velko
