/*
 * A snapshot is due before the first one, or DIRECTIONS_SEEN_MS minus one period after the last.
 */
#include "sample_plan.h"

namespace zr4::didod {

bool Sample_Plan::Snapshot_Due(Millis now, int period_ms) const
{
    return !read_ || now - last_ >= DIRECTIONS_SEEN_MS - period_ms;
}

void Sample_Plan::Snapshot_Read(Millis now)
{
    read_ = true;
    last_ = now;
}

} // namespace zr4::didod
