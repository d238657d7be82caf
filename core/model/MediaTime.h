#pragma once
// Rational media time: a 64-bit value over a 32-bit timescale (units per second), with validity
// flags and an epoch, and a time range made of a start and a duration.
//
// Ranges that the program builds itself use `kProgramTimescale` (600 per second):
//   MediaTimeRange r{MediaTime::fromSeconds(30.0), MediaTime::fromSeconds(5.0)};
//   r.start.seconds();   // 30.0
//   r.end().seconds();   // 35.0
//
// Plain value; thread-safe to copy.

#include <cmath>
#include <cstdint>

namespace uvo {

inline constexpr int32_t kProgramTimescale = 600;

struct MediaTime {
    enum Flags : uint32_t { Valid = 1u << 0 };

    int64_t value = 0;
    int32_t timescale = 0;  // 0 marks an invalid time
    uint32_t flags = 0;
    int64_t epoch = 0;

    static constexpr MediaTime make(int64_t value, int32_t timescale)
    {
        return MediaTime{value, timescale, Valid, 0};
    }
    static constexpr MediaTime zero() { return make(0, 1); }
    static constexpr MediaTime invalid() { return MediaTime{}; }

    // Rounds to the nearest unit of `timescale`, as the platform's seconds constructor does.
    static MediaTime fromSeconds(double seconds, int32_t timescale = kProgramTimescale)
    {
        return make(static_cast<int64_t>(std::llround(seconds * timescale)), timescale);
    }

    bool isValid() const { return (flags & Valid) != 0 && timescale > 0; }
    // value / timescale; not-a-number for an invalid time.
    double seconds() const
    {
        return isValid() ? static_cast<double>(value) / static_cast<double>(timescale) : std::nan("");
    }

    friend bool operator==(const MediaTime& a, const MediaTime& b)
    {
        if (!a.isValid() || !b.isValid()) return a.isValid() == b.isValid();
        // Compare as rationals without overflow for the timescales the program uses.
        return static_cast<__int128>(a.value) * b.timescale == static_cast<__int128>(b.value) * a.timescale;
    }
};

inline MediaTime operator+(const MediaTime& a, const MediaTime& b)
{
    if (!a.isValid() || !b.isValid()) return MediaTime::invalid();
    if (a.timescale == b.timescale) return MediaTime::make(a.value + b.value, a.timescale);
    const int32_t ts = a.timescale > b.timescale ? a.timescale : b.timescale;
    return MediaTime::fromSeconds(a.seconds() + b.seconds(), ts);
}

struct MediaTimeRange {
    MediaTime start = MediaTime::zero();
    MediaTime duration = MediaTime::zero();

    MediaTime end() const { return start + duration; }
    friend bool operator==(const MediaTimeRange&, const MediaTimeRange&) = default;
};

}  // namespace uvo
