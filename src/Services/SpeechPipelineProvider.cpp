#include "Services/SpeechPipeline.h"

#include "Platform/Foundation/Error.h"

namespace Parlandio {

namespace {

// Stands in until the speech pipeline is linked into the application: every load and download
// fails with a clear message, so the application shows its German load error and never invents text.
class UnavailableSpeechPipelineProvider final : public SpeechPipelineProvider {
public:
    std::shared_ptr<SpeechPipeline> makePipeline(const PipelineConfig&) override {
        throw Platform::Error("The speech pipeline is not part of this build.");
    }
    std::filesystem::path download(const std::string&, const std::string&, const std::optional<std::string>&,
                                   std::function<void(double)>) override {
        throw Platform::Error("The speech pipeline is not part of this build.");
    }
};

} // namespace

std::shared_ptr<SpeechPipelineProvider> makeSpeechPipelineProvider() {
    return std::make_shared<UnavailableSpeechPipelineProvider>();
}

} // namespace Parlandio
