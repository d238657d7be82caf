#pragma once
// Writes Whisper models in the ggml file format with random weights, for tests and benchmarks.
//
//   ModelSpec spec = tinySpec(/*nMels=*/80, /*nVocab=*/51865, compute::WeightType::Q8_0);
//   ASSERT_TRUE(writeModel(path, spec));
//
// Same spec and seed, same bytes.

#include "platform/compute/Compute.h"
#include "platform/speech/ModelFile.h"

#include <QString>

#include <cstdint>

namespace uvo::speech::test {

struct ModelSpec {
    HyperParams hp;
    compute::WeightType matrixType = compute::WeightType::F32;
    uint32_t seed = 1;
    // Block formats filled with random bytes and a sane scale instead of quantizing random floats
    // (fast enough for models of hundreds of megabytes).
    bool randomBlocks = false;
};

// Small dimensions, the real vocabulary size and 1500 audio positions.
ModelSpec tinySpec(int nMels = 80, int nVocab = 51865, compute::WeightType matrixType = compute::WeightType::F32);
// The dimensions of large-v3-turbo (128 mels, 32 encoder and 4 decoder layers of 1280).
ModelSpec largeV3TurboSpec(compute::WeightType matrixType = compute::WeightType::Q5_0);

bool writeModel(const QString& path, const ModelSpec& spec);

}  // namespace uvo::speech::test
