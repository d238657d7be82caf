#pragma once
// A view model the way the main window builds one (both stubs, "person.json"), with the engine
// factory a test chooses (nullptr: builds fail with a clear error).

#include "core/TranscriptionViewModel.h"

#include <memory>

namespace uvo::test {

std::unique_ptr<TranscriptionViewModel> makeViewModel(std::shared_ptr<EngineFactory> engines = nullptr);

}  // namespace uvo::test
