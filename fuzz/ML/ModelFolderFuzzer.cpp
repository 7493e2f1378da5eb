// Fuzzes the two readers of a model folder. The first byte chooses: even, the rest is a
// model.json manifest, checked against the hyperparameters and feature table of its kind;
// odd, the rest is a weights.safetensors file, opened and every tensor read as fp32.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "Platform/ML/ModelError.h"
#include "Platform/ML/ModelManifest.h"
#include "Platform/ML/SafeTensors.h"
#include "Platform/ML/internal/Whisper.h"
#include "Platform/ML/internal/WhisperModels.h"

namespace {

void manifest(std::string_view text) {
    namespace mi = ML::internal;
    const ML::ModelManifest m = ML::ModelManifest::parse(text, "fuzz/model.json");
    if (m.kind() == "whisper.mel") mi::checkFeatureTable(m, mi::melDescription(mi::melHyperparameters(m)));
    if (m.kind() == "whisper.encoder") {
        const auto h = mi::encoderHyperparameters(m);
        mi::checkFeatureTable(m, mi::encoderDescription(h));
        (void)mi::encoderTensors(h);
    }
    if (m.kind() == "whisper.decoder") {
        const auto h = mi::decoderHyperparameters(m);
        mi::checkFeatureTable(m, mi::decoderDescription(h));
        (void)mi::decoderTensors(h);
    }
    if (m.kind() == "whisper.prefill")
        mi::checkFeatureTable(m, mi::prefillDescription(mi::prefillHyperparameters(m)));
}

void weights(const std::uint8_t* data, std::size_t size) {
    const int fd = ::memfd_create("weights", MFD_CLOEXEC);
    if (fd < 0) return;
    if (::write(fd, data, size) != ssize_t(size)) {
        ::close(fd);
        return;
    }
    try {
        const auto file = ML::SafeTensors::open("/proc/self/fd/" + std::to_string(fd));
        for (const auto& [name, info] : file.tensors()) {
            if (info.dataType == ML::TensorDataType::Int32 || info.count() > (1u << 20)) continue;
            (void)file.readFloat32(name, info.shape);
        }
    } catch (const ML::ModelError&) {
    }
    ::close(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if (data[0] % 2 == 0) {
        try {
            manifest(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
        } catch (const ML::ModelError&) {
        }
    } else {
        weights(data + 1, size - 1);
    }
    return 0;
}
