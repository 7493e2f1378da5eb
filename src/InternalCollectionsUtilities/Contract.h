#pragma once

#include <cstdio>
#include <cstdlib>

namespace InternalCollectionsUtilities {

// A broken contract (an offset out of range, a size that does not fit, a broken uniqueness
// promise) or a corrupted table stops the process: carrying on would hand out wrong data.
[[noreturn]] inline void contractFailure(const char* message, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: %s\n", file, line, message);
    std::fflush(stderr);
    std::abort();
}

} // namespace InternalCollectionsUtilities

#define COLLECTIONS_PRECONDITION(condition, message)                                                         \
    do {                                                                                                     \
        if (!(condition)) [[unlikely]]                                                                       \
            ::InternalCollectionsUtilities::contractFailure(message, __FILE__, __LINE__);                    \
    } while (false)

#define COLLECTIONS_FATAL(message)                                                                           \
    ::InternalCollectionsUtilities::contractFailure(message, __FILE__, __LINE__)
