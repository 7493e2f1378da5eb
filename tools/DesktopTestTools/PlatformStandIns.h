#pragma once

#include "Platform/Desktop/ClipboardBackend.h"
#include "Platform/Desktop/KeystrokeSink.h"

#include <cstdint>
#include <functional>
#include <string>

namespace ParlandioTest {

// Keys for tests that never insert text: nothing is sent.
class NoKeys : public Platform::Desktop::KeystrokeSink {
public:
    void sendPaste(PasteKeys, std::function<void(bool)> sent) override { sent(false); }
    Platform::Desktop::InsertionRoad road() const override {
        return Platform::Desktop::InsertionRoad::xtestPaste;
    }
};

// A clipboard for tests that never insert text: empty, and it keeps nothing.
class NoClipboard : public Platform::Desktop::ClipboardBackend {
public:
    Platform::Desktop::ClipboardSnapshot snapshot() override { return {}; }
    void putText(const std::string&, const std::string&, OnServed, bool) override {}
    bool holdsToken(const std::string&) override { return false; }
    void restore(const Platform::Desktop::ClipboardSnapshot&) override {}
};

} // namespace ParlandioTest
