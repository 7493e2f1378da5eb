#pragma once

#include <string>

#include "Platform/Foundation/Error.h"

namespace ZuvudiDedi {

enum class ZuvudiDediErrorKind { invalidConfiguration };

// The support module's own error; its description is its message, unchanged.
class ZuvudiDediError : public Platform::CaseError<ZuvudiDediErrorKind> {
public:
    using Platform::CaseError<ZuvudiDediErrorKind>::CaseError;

    static ZuvudiDediError invalidConfiguration(std::string message) {
        return ZuvudiDediError(Kind::invalidConfiguration, std::move(message));
    }
};

} // namespace ZuvudiDedi
