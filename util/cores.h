// How many threads a run can keep busy.
#ifndef REELWICK_UTIL_CORES_H_
#define REELWICK_UTIL_CORES_H_

namespace reelwick {

// The cores the process may run on: those of its affinity mask, no more than
// a container's CPU quota allows; at least 1.
int usable_cores();

}  // namespace reelwick

#endif  // REELWICK_UTIL_CORES_H_
