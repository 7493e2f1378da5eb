#include <cmath>

#include <fmt/format.h>

#include "Platform/ML/internal/Kernels.h"
#include "Platform/ML/internal/PageBuffer.h"
#include "Platform/ML/internal/Whisper.h"
#include "Platform/ML/internal/WhisperModels.h"

namespace ML::internal {

namespace {

// Log-mel front end: reflect padding of 200 samples, periodic Hann window of 400, hop 160,
// power spectrum by a DFT matrix product, mel filterbank, log10 with a floor of 1e-10, a
// dynamic range of 8 below the maximum, then (x + 4) / 4.
class WhisperMelModel final : public Model {
public:
    WhisperMelModel(const ModelFolder& folder, const ModelConfiguration& configuration, MelHyperparameters h)
        : Model(folder.manifest.description(), configuration), h_(h) {
        if (folder.weights && folder.weights->find("mel_filters"))
            filters_ = folder.weights->readFloat32("mel_filters", {h.melCount, frequencyBins});
        else
            filters_ = melFilterBank(h.melCount);
        // Basis [400 x 402]: the windowed cosines in columns 0..200, the sines in 201..401.
        basis_.assign(std::size_t(fftLength) * 2 * frequencyBins, 0.0f);
        for (int n = 0; n < fftLength; ++n) {
            const double window = 0.5 - 0.5 * std::cos(2.0 * M_PI * n / fftLength);
            for (int k = 0; k < frequencyBins; ++k) {
                const double angle = 2.0 * M_PI * double((std::int64_t(k) * n) % fftLength) / fftLength;
                basis_[std::size_t(n) * 2 * frequencyBins + k] = float(window * std::cos(angle));
                basis_[std::size_t(n) * 2 * frequencyBins + frequencyBins + k] =
                    float(-window * std::sin(angle));
            }
        }
    }

protected:
    DictionaryFeatureProvider predict(const Inputs& inputs) const override {
        ComputeTeam team(threadCount());
        const std::vector<float> audio = toFloat32(inputs.at("audio"));
        const int n = h_.sampleCount;
        const int frames = h_.frameCount();
        constexpr int pad = fftLength / 2;
        std::vector<float> padded(std::size_t(n) + 2 * pad);
        for (int i = 0; i < n; ++i) padded[std::size_t(i) + pad] = audio[std::size_t(i)];
        for (int i = 0; i < pad; ++i) {
            padded[std::size_t(i)] = audio[std::size_t(pad - i)];
            padded[std::size_t(n) + pad + i] = audio[std::size_t(n - 2 - i)];
        }
        PageBuffer<float> frameMatrix(std::size_t(frames) * fftLength);
        team.forBlocks(frames, [&](int begin, int end, int) {
            for (int t = begin; t < end; ++t)
                std::copy_n(padded.data() + std::size_t(t) * hopLength, fftLength,
                            frameMatrix.data() + std::size_t(t) * fftLength);
        });
        PageBuffer<float> spectrum(std::size_t(frames) * 2 * frequencyBins);
        matmul(frameMatrix.data(), basis_.data(), spectrum.data(), frames, 2 * frequencyBins, fftLength,
               &team);
        PageBuffer<float> power(std::size_t(frames) * frequencyBins);
        team.forBlocks(frames, [&](int begin, int end, int) {
            for (int t = begin; t < end; ++t) {
                const float* row = spectrum.data() + std::size_t(t) * 2 * frequencyBins;
                for (int k = 0; k < frequencyBins; ++k)
                    power[std::size_t(t) * frequencyBins + k] =
                        row[k] * row[k] + row[frequencyBins + k] * row[frequencyBins + k];
            }
        });
        // mel [melCount x frames] = filters [melCount x 201] * power^T
        std::vector<float> mel(std::size_t(h_.melCount) * frames);
        matmulTransposed(filters_.data(), power.data(), mel.data(), h_.melCount, frames, frequencyBins,
                         &team);
        float maximum = -INFINITY;
        for (float& value : mel) {
            value = std::log10(std::max(value, 1e-10f));
            maximum = std::max(maximum, value);
        }
        for (float& value : mel) value = (std::max(value, maximum - 8.0f) + 4.0f) / 4.0f;
        return DictionaryFeatureProvider(
            {{"melspectrogram_features", toFloat16(mel.data(), {1, h_.melCount, 1, frames})}});
    }

private:
    MelHyperparameters h_;
    std::vector<float> filters_;
    std::vector<float> basis_;
};

} // namespace

std::shared_ptr<Model> makeWhisperMel(const ModelFolder& folder, const ModelConfiguration& configuration) {
    const MelHyperparameters h = melHyperparameters(folder.manifest);
    checkFeatureTable(folder.manifest, melDescription(h));
    return std::make_shared<WhisperMelModel>(folder, configuration, h);
}

} // namespace ML::internal
