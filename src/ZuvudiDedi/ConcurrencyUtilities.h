#pragma once

namespace ZuvudiDedi {

struct ConcurrencyUtilities {
    // The processors this process may run on now (its CPU affinity), read anew at each call;
    // at least 1.
    static int activeProcessorCount();
};

} // namespace ZuvudiDedi
