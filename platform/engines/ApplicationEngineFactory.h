#pragma once
// The engine factory of the application: builds our own diarization engine (segmentation + speaker
// embedding on the ONNX runtime) and our own Whisper speech engine, each fetching its models into
// the model folders when they are missing.
//
//   ContentView::Options options;
//   options.engines = uvo::makeApplicationEngineFactory();
//
// Awaited on the GUI thread like every EngineFactory; the engines load and fetch elsewhere.

#include "core/services/EngineFactory.h"

#include <memory>

namespace uvo {

// `speechWindowTokens`: benchmarks only, the speech engine's window token limit (0: its own).
std::shared_ptr<EngineFactory> makeApplicationEngineFactory(int speechWindowTokens = 0);

}  // namespace uvo
