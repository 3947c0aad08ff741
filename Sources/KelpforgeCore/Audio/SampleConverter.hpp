// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KelpforgeCore/Audio/AudioErrors.hpp"
#include "KelpforgeCore/Audio/SoundProcessing.hpp"
#include "KelpforgeCore/Cancellation.hpp"
#include "KelpforgeCore/Models.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>

namespace kelpforge::platform {
class FileManager;
class ReadableFile;
} // namespace kelpforge::platform

namespace kelpforge {

enum class SamplePreparationMode { copied, converted };

class SamplePreparer {
public:
    virtual ~SamplePreparer() = default;
    // Puts the sample at the destination (replacing what is there), copied or converted.
    virtual SamplePreparationMode prepare(const SampleCandidate& sample,
                                          const std::filesystem::path& destination) const = 0;
    // The same, stopping with CancelledError once `cancel` asks for it. Preparers that cannot
    // stop part-way keep this default, which prepares the whole file.
    virtual SamplePreparationMode prepare(const SampleCandidate& sample,
                                          const std::filesystem::path& destination,
                                          const CancelToken& cancel) const;
    // The same, shaped by `sound`. Preparers that cannot shape keep this default, which refuses any
    // sound but the default one.
    virtual SamplePreparationMode prepare(const SampleCandidate& sample,
                                          const std::filesystem::path& destination, const SampleSound& sound,
                                          const CancelToken& cancel) const;

    // A sample that `prepare` would copy, opened once: the file whose container was judged, so a
    // caller can write each copy with changes of its own in one pass from the bytes judged. None
    // when it would be converted, or when only `prepare` can say (an unreadable source, and
    // preparers that keep this default).
    virtual std::unique_ptr<platform::ReadableFile> copiedSource(const SampleCandidate& sample) const;
};

// Copies device-ready samples; converts every other one to a 44100 Hz 16-bit mono WAV. A sample said
// to be device-ready whose bytes are no RIFF/WAVE container is converted, never copied. A conversion
// fails with SamplePreparationError when the source ends before the length its header promises, or
// when any read, write, header update or close fails.
class SampleConverter final : public SamplePreparer {
public:
    explicit SampleConverter(std::shared_ptr<const platform::FileManager> fileManager);

    SamplePreparationMode prepare(const SampleCandidate& sample,
                                  const std::filesystem::path& destination) const override;
    // Conversions check `cancel` between blocks.
    SamplePreparationMode prepare(const SampleCandidate& sample, const std::filesystem::path& destination,
                                  const CancelToken& cancel) const override;
    // Any sound but the default converts every sample, device-ready ones too.
    SamplePreparationMode prepare(const SampleCandidate& sample, const std::filesystem::path& destination,
                                  const SampleSound& sound, const CancelToken& cancel) const override;
    std::unique_ptr<platform::ReadableFile> copiedSource(const SampleCandidate& sample) const override;

private:
    void convert(const std::filesystem::path& source, const std::filesystem::path& destination,
                 const SampleSound& sound, const CancelToken& cancel) const;

    std::shared_ptr<const platform::FileManager> fileManager_;
};

// A float sample as a conversion stores it: scaled by 32768, rounded half away from zero, clipped
// to 16 bits; NaN gives 0.
std::int16_t roundedToPCM16(float sample);

} // namespace kelpforge
