#pragma once

#include "Services/SpeechPipeline.h"

#include <memory>

namespace dz {
class DuduvizIze;
struct DuduvizIzeConfig;
struct DecodingOptions;
} // namespace dz

namespace Parlandio {

// The application's seam filled by the real speech pipeline: one DuduvizIze per loaded model, and
// its checkpoint installation for the model store. Requests go to the hub of the environment
// (HUB_ENDPOINT when set, else the public hub), so one variable points every request elsewhere.
class DuduvizIzePipelineProvider final : public SpeechPipelineProvider {
public:
    std::shared_ptr<SpeechPipeline> makePipeline(const PipelineConfig& config) override;
    std::filesystem::path install(const std::string& variant, const std::filesystem::path& store,
                                  std::function<void(ModelInstallPhase, double)> progress,
                                  std::stop_token stop) override;
    ModelSize size(const std::string& variant) override;

    // The pipeline's configuration for the application's one.
    static dz::DuduvizIzeConfig pipelineConfig(const PipelineConfig& config);
    // The pipeline's decoding options for the service's ones. Throws Platform::Error for a task or
    // chunking strategy the pipeline does not know.
    static dz::DecodingOptions decodingOptions(const TranscribeOptions& options);
};

// One loaded pipeline behind the application's interface.
class DuduvizIzePipeline final : public SpeechPipeline {
public:
    explicit DuduvizIzePipeline(std::shared_ptr<dz::DuduvizIze> pipeline);
    std::vector<std::string> transcribe(const std::vector<float>& audioArray,
                                        const TranscribeOptions& options) override;

    const std::shared_ptr<dz::DuduvizIze>& pipeline() const { return pipeline_; }

private:
    std::shared_ptr<dz::DuduvizIze> pipeline_;
};

} // namespace Parlandio
