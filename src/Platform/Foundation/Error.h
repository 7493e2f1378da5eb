#pragma once

#include <stdexcept>
#include <string>

namespace Platform {

// The common base of every error this system throws. Each area's error type derives from it,
// names its cases in a `Kind` enum and carries the case's English message.
class Error : public std::runtime_error {
public:
    explicit Error(std::string message) : std::runtime_error(std::move(message)) {}

    // The text shown to a person; areas whose description differs from the message override it.
    virtual std::string localizedDescription() const { return what(); }
};

// What to tell a person of any exception: its localized description where it is one of ours.
inline std::string describe(const std::exception& error) {
    if (const auto* platformError = dynamic_cast<const Error*>(&error))
        return platformError->localizedDescription();
    return error.what();
}

// An error type with a case enum beside its message: `CaseError<MyKind>`.
template <class KindT> class CaseError : public Error {
public:
    using Kind = KindT;
    CaseError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

} // namespace Platform
