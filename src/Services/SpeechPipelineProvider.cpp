/*
 * Ties the provider interface to one implementation; each call creates a new shared instance.
 */
#include "Services/DuduvizIzePipeline.h"
#include "Services/SpeechPipeline.h"

namespace Parlandio {

std::shared_ptr<SpeechPipelineProvider> makeSpeechPipelineProvider() {
    return std::make_shared<DuduvizIzePipelineProvider>();
}

} // namespace Parlandio
