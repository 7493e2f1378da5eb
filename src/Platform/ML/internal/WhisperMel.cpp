#include <algorithm>
#include <cmath>
#include <mutex>
#include <span>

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
            filters_.full = folder.weights->readFloat32("mel_filters", {h.melCount, frequencyBins});
        else
            filters_.full = melFilterBank(h.melCount);
        // Packed once for the own product kernels, wherever this processor has them; the plain
        // basis is then made only if a lower level is forced.
        if (supportedInstructionSet() == InstructionSet::avx512) {
            const Weights basis = dftBasis();
            const int spectrumWidth = 2 * frequencyBins, basisPanels = productPanels(spectrumWidth),
                      filterPanels = productPanels(h.melCount);
            packedBasis_.resize(std::size_t(basisPanels) * productPanelWidth * fftLength);
            for (int panel = 0; panel < basisPanels; ++panel)
                packWeightPanel(basis, spectrumWidth, fftLength, panel, packedBasis_.data());
            packedFilters_.resize(std::size_t(filterPanels) * productPanelWidth * frequencyBins);
            for (int panel = 0; panel < filterPanels; ++panel)
                packWeightPanel(filters_, h.melCount, frequencyBins, panel, packedFilters_.data());
        } else {
            plainBasis();
        }
    }

protected:
    DictionaryFeatureProvider predict(const Inputs& inputs) const override {
        ComputeTeam team(threadCount());
        const int n = h_.sampleCount;
        const int frames = h_.frameCount();
        constexpr int pad = fftLength / 2;
        // The audio read straight into place between its reflected ends. Its pages and the mel's
        // are faulted in at once: faulted one by one on this thread, they and the logarithms there
        // made a prediction on eight threads take as long as on one.
        PageBuffer<float> padded(std::size_t(n) + 2 * pad);
        padded.faultIn(0, padded.size());
        toFloat32(inputs.at("audio"), padded.data() + pad);
        for (int i = 0; i < pad; ++i) {
            padded[std::size_t(i)] = padded[std::size_t(2 * pad - i)];
            padded[std::size_t(n) + pad + i] = padded[std::size_t(n) + pad - 2 - i];
        }
        // Blocks of frames of a fixed size, each through its own products on one thread: the
        // arrays of a block stay small (those of the whole window were most of the audio
        // models' memory), and a block's values do not depend on the thread that computes it.
        // mel [melCount x frames] = filters [melCount x 201] * power^T.
        // With the own product kernels, sgemm is not called on the team's threads at all: each
        // thread calling it keeps a buffer of several hundred kilobytes of OpenBLAS's resident
        // for the rest of the process.
        constexpr int blockFrames = 64;
        const int mels = h_.melCount, spectrumWidth = 2 * frequencyBins;
        const bool ownProducts = hasProductKernel();
        const std::size_t ownSize =
            std::size_t(blockFrames) * (fftLength + 3 * frequencyBins + (ownProducts ? mels : 0));
        const int basisPanels = productPanels(spectrumWidth), filterPanels = productPanels(mels);
        const float *packedBasis = packedBasis_.data(), *packedFilters = packedFilters_.data();
        const float* basis = ownProducts ? nullptr : plainBasis().full.data();
        PageBuffer<float> own(std::size_t(team.size()) * ownSize);
        PageBuffer<float> mel(std::size_t(mels) * frames);
        mel.faultIn(0, mel.size());
        const int blocks = (frames + blockFrames - 1) / blockFrames;
        std::vector<float> blockMaximum(std::size_t(blocks), -INFINITY);
        team.forEach(blocks, [&](int block, int member) {
            const int t0 = block * blockFrames, count = std::min(blockFrames, frames - t0);
            // A short dictation's window is mostly the zeros it is padded with. Where every sample
            // of a block's frames is zero, so is their spectrum, and every mel value is the floor's
            // logarithm: the same value as computed, at a fraction of the work.
            const float* samples = padded.data() + std::size_t(t0) * hopLength;
            if (std::all_of(samples, samples + std::size_t(count - 1) * hopLength + fftLength,
                            [](float sample) { return sample == 0.0f; })) {
                const float silence = std::log10(1e-10f);
                for (int c = 0; c < mels; ++c)
                    std::fill_n(mel.data() + std::size_t(c) * frames + t0, count, silence);
                blockMaximum[std::size_t(block)] = silence;
                return;
            }
            float* frameRows = own.data() + std::size_t(member) * ownSize;
            float* spectrum = frameRows + std::size_t(blockFrames) * fftLength;
            float* power = spectrum + std::size_t(blockFrames) * 2 * frequencyBins;
            for (int t = 0; t < count; ++t)
                std::copy_n(padded.data() + std::size_t(t0 + t) * hopLength, fftLength,
                            frameRows + std::size_t(t) * fftLength);
            if (ownProducts)
                productTile(frameRows, fftLength, packedBasis, fftLength, spectrum, spectrumWidth, count, 0,
                            basisPanels, spectrumWidth, false);
            else
                matmulTransposed(frameRows, basis, spectrum, count, spectrumWidth, fftLength, nullptr);
            for (int t = 0; t < count; ++t) {
                const float* row = spectrum + std::size_t(t) * 2 * frequencyBins;
                for (int k = 0; k < frequencyBins; ++k)
                    power[std::size_t(t) * frequencyBins + k] =
                        row[k] * row[k] + row[frequencyBins + k] * row[frequencyBins + k];
            }
            if (ownProducts) {
                // melT [count x melCount] = power * filters^T, then turned into place.
                float* melT = power + std::size_t(blockFrames) * frequencyBins;
                productTile(power, frequencyBins, packedFilters, frequencyBins, melT, mels, count, 0,
                            filterPanels, mels, false);
                for (int c = 0; c < mels; ++c)
                    for (int t = 0; t < count; ++t)
                        mel[std::size_t(c) * frames + t0 + t] = melT[std::size_t(t) * mels + c];
            } else {
                matmulTransposed(filters_.full.data(), power, mel.data() + t0, mels, count, frequencyBins,
                                 nullptr, false, frequencyBins, frequencyBins, frames);
            }
            // The logarithms here too, not on the calling thread after all blocks.
            float maximum = -INFINITY;
            for (int c = 0; c < mels; ++c) {
                float* row = mel.data() + std::size_t(c) * frames + t0;
                for (int t = 0; t < count; ++t) {
                    row[t] = std::log10(std::max(row[t], 1e-10f));
                    maximum = std::max(maximum, row[t]);
                }
            }
            blockMaximum[std::size_t(block)] = maximum;
        });
        const float maximum = *std::max_element(blockMaximum.begin(), blockMaximum.end());
        for (float& value : std::span(mel.data(), mel.size()))
            value = (std::max(value, maximum - 8.0f) + 4.0f) / 4.0f;
        return DictionaryFeatureProvider(
            {{"melspectrogram_features", toFloat16(mel.data(), {1, h_.melCount, 1, frames})}});
    }

private:
    // Basis [402 x 400], as a linear layer's weight: the windowed cosines in rows 0..200, the
    // sines in 201..401.
    static Weights dftBasis() {
        Weights basis;
        basis.full.assign(std::size_t(fftLength) * 2 * frequencyBins, 0.0f);
        for (int n = 0; n < fftLength; ++n) {
            const double window = 0.5 - 0.5 * std::cos(2.0 * M_PI * n / fftLength);
            for (int k = 0; k < frequencyBins; ++k) {
                const double angle = 2.0 * M_PI * double((std::int64_t(k) * n) % fftLength) / fftLength;
                basis.full[std::size_t(k) * fftLength + n] = float(window * std::cos(angle));
                basis.full[std::size_t(frequencyBins + k) * fftLength + n] = float(-window * std::sin(angle));
            }
        }
        return basis;
    }
    const Weights& plainBasis() const {
        std::call_once(basisMade_, [&] { basis_ = dftBasis(); });
        return basis_;
    }

    MelHyperparameters h_;
    Weights filters_;                                // [melCount x 201]
    std::vector<float> packedBasis_, packedFilters_; // empty without the own product kernels
    mutable std::once_flag basisMade_;
    mutable Weights basis_; // for sgemm, made on first use
};

} // namespace

std::shared_ptr<Model> makeWhisperMel(const ModelFolder& folder, const ModelConfiguration& configuration) {
    const MelHyperparameters h = melHyperparameters(folder.manifest);
    checkFeatureTable(folder.manifest, melDescription(h));
    return std::make_shared<WhisperMelModel>(folder, configuration, h);
}

} // namespace ML::internal
