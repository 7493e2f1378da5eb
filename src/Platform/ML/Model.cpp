#include "Platform/ML/Model.h"

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

namespace ML {

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, Model::Factory> factories;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

// The kinds the runtime itself provides register here once.
void registerBuiltinKinds();

std::once_flag builtinsOnce;

std::string shapeText(const std::vector<int>& shape) {
    std::string text = "[";
    for (std::size_t k = 0; k < shape.size(); ++k) text += (k ? ", " : "") + std::to_string(shape[k]);
    return text + "]";
}

// A prediction's working memory (an encoder window's activations, say) is freed when it ends,
// but the allocator keeps it for reuse, resident, so it would sit beside the next model's: after
// a prediction during which the process touched more than this many fresh pages, the freed
// memory goes back to the system. Fresh pages rather than free bytes, since a prediction that
// reuses memory given back before leaves no more free bytes than it found but makes them
// resident again. The many small predictions (decoder steps) touch few and pay one system call.
constexpr long releasePages = 512;
std::atomic<long> pagesAtRelease{0};

long freshPages() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

void releaseFreedMemory() {
    if (freshPages() <= pagesAtRelease.load(std::memory_order_relaxed) + releasePages) return;
    ::malloc_trim(0);
    pagesAtRelease.store(freshPages(), std::memory_order_relaxed);
}

// Manifests are small; anything near this is not one.
constexpr std::uintmax_t maximumManifestSize = 16u << 20;

// Failures of a folder's files carry the file, so a caller can name it without reading the text.
ModelError fileError(const std::filesystem::path& file, std::string message) {
    return ModelError(ModelErrorKind::loadFailed, std::move(message), file);
}

// Runs `read`; a load failure that names no file is said to be about `file`.
template <class Read> auto naming(const std::filesystem::path& file, Read&& read) -> decltype(read()) {
    try {
        return read();
    } catch (const ModelError& failure) {
        if (failure.kind() != ModelErrorKind::loadFailed || !failure.file().empty()) throw;
        throw fileError(file, failure.what());
    }
}

} // namespace

void registerBuiltinKindsHook(); // defined with the kinds

namespace {
void registerBuiltinKinds() {
    registerBuiltinKindsHook();
}
} // namespace

namespace internal {
// Registration without the first-use hook, for the built-in kinds.
void addKind(const std::string& kind, Model::Factory factory) {
    std::lock_guard lock(registry().mutex);
    registry().factories[kind] = std::move(factory);
}
} // namespace internal

void Model::registerKind(const std::string& kind, Factory factory) {
    std::call_once(builtinsOnce, registerBuiltinKinds);
    internal::addKind(kind, std::move(factory));
}

namespace {
Model::Factory factoryOf(const std::string& kind) {
    std::call_once(builtinsOnce, registerBuiltinKinds);
    std::lock_guard lock(registry().mutex);
    auto found = registry().factories.find(kind);
    return found != registry().factories.end() ? found->second : Model::Factory();
}
} // namespace

ModelFolder Model::readFolder(const std::filesystem::path& folder) {
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error))
        throw loadError(fmt::format("{}: no model folder there", folder.string()));
    const std::filesystem::path manifestPath = folder / "model.json";
    if (!std::filesystem::is_regular_file(manifestPath, error))
        throw fileError(manifestPath, fmt::format("{}: missing or not a regular file", manifestPath.string()));
    const auto size = std::filesystem::file_size(manifestPath, error);
    if (error)
        throw fileError(manifestPath,
                        fmt::format("{}: cannot read: {}", manifestPath.string(), error.message()));
    if (size > maximumManifestSize)
        throw fileError(manifestPath, fmt::format("{}: too large for a manifest", manifestPath.string()));
    std::ifstream in(manifestPath, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in && !in.eof()) throw fileError(manifestPath, fmt::format("{}: cannot read", manifestPath.string()));

    ModelFolder source{folder,
                       naming(manifestPath, [&] { return ModelManifest::parse(text.str(), manifestPath.string()); }),
                       nullptr};
    const std::filesystem::path weightsPath = folder / "weights.safetensors";
    if (std::filesystem::exists(weightsPath, error))
        source.weights = naming(weightsPath, [&] {
            return std::make_shared<const SafeTensors>(SafeTensors::open(weightsPath));
        });

    if (!factoryOf(source.manifest.kind()))
        throw fileError(manifestPath, fmt::format("{}: model kind \"{}\" is not supported",
                                                  manifestPath.string(), source.manifest.kind()));
    return source;
}

std::shared_ptr<Model> Model::load(const std::filesystem::path& folder,
                                   const ModelConfiguration& configuration) {
    const ModelFolder source = readFolder(folder);
    // The weights' own failures name their file; what else the build reads is the manifest's.
    std::shared_ptr<Model> model = naming(
        folder / "model.json", [&] { return factoryOf(source.manifest.kind())(source, configuration); });
    if (!model) throw loadError(fmt::format("{}: the model could not be built", folder.string()));
    return model;
}

int availableProcessorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

int resolvedThreadCount(const ModelConfiguration& configuration) {
    if (const char* text = std::getenv("PARLANDIO_THREADS")) {
        char* end = nullptr;
        const long count = std::strtol(text, &end, 10);
        if (end != text && *end == '\0' && count >= 1 && count <= 1024) return int(count);
    }
    return configuration.threadCount > 0 ? std::min(configuration.threadCount, 1024)
                                         : availableProcessorCount();
}

Model::Model(ModelDescription description, ModelConfiguration configuration)
    : description_(std::move(description)), configuration_(configuration),
      threads_(resolvedThreadCount(configuration_)) {}

DictionaryFeatureProvider Model::prediction(const FeatureProvider& input, const PredictionOptions&) const {
    return run(input, nullptr);
}

DictionaryFeatureProvider Model::prediction(const FeatureProvider& input, PredictionState& state,
                                            const PredictionOptions&) const {
    return run(input, &state);
}

std::shared_ptr<PredictionState> Model::makeState() const {
    throw ModelError(ModelErrorKind::invalidArgument, "The model keeps no state between predictions");
}

DictionaryFeatureProvider Model::predict(const Inputs&, PredictionState&) const {
    throw predictionError("The model keeps no state between predictions");
}

DictionaryFeatureProvider Model::run(const FeatureProvider& input, PredictionState* state) const {
    Inputs inputs;
    for (const auto& [name, feature] : description_.inputDescriptionsByName) {
        std::optional<FeatureValue> value = input.featureValue(name);
        if (!value) {
            if (feature.isOptional) continue;
            throw predictionError(fmt::format("Input feature \"{}\" is required but not given", name));
        }
        std::optional<MultiArray> array = value->multiArrayValue();
        if (!array)
            throw predictionError(fmt::format("Input feature \"{}\" must be a multi-array, not {}", name,
                                              featureTypeName(value->type())));
        const MultiArrayConstraint& constraint = *feature.multiArrayConstraint;
        if (array->dataType() != constraint.dataType)
            throw predictionError(fmt::format("Input feature \"{}\" must be of type {}, not {}", name,
                                              dataTypeName(constraint.dataType),
                                              dataTypeName(array->dataType())));
        if (array->shape() != constraint.shape)
            throw predictionError(fmt::format("Input feature \"{}\" must have shape {}, not {}", name,
                                              shapeText(constraint.shape), shapeText(array->shape())));
        inputs.emplace(name, std::move(*array));
    }
    try {
        DictionaryFeatureProvider output = state ? predict(inputs, *state) : predict(inputs);
        releaseFreedMemory();
        // An output that is present must match the feature table; one that is missing is left to
        // the caller, which knows which outputs it cannot do without and says so in its own terms.
        for (const auto& [name, feature] : description_.outputDescriptionsByName) {
            const std::optional<MultiArray> array = output.multiArray(name);
            if (!array) continue;
            if (array->dataType() != feature.multiArrayConstraint->dataType ||
                array->shape() != feature.multiArrayConstraint->shape)
                throw predictionError(fmt::format("The model produced output \"{}\" as {}{}, not as declared",
                                                  name, dataTypeName(array->dataType()),
                                                  shapeText(array->shape())));
        }
        return output;
    } catch (const ModelError& error) {
        if (error.kind() == ModelErrorKind::predictionFailed) throw;
        throw predictionError(error.what());
    } catch (const std::bad_alloc&) {
        throw predictionError("Not enough memory for the prediction");
    }
}

} // namespace ML
