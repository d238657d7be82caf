/*
 * Builds each view model on two new stub services and a new JSON speaker store, then moves the
 * caller's engine factory in, so a null factory is passed on unchanged.
 */
#include "tests/support/ViewModels.h"

namespace uvo::test {

std::unique_ptr<TranscriptionViewModel> makeViewModel(std::shared_ptr<EngineFactory> engines)
{
    return std::make_unique<TranscriptionViewModel>(std::make_shared<StubDiarizationService>(),
                                                    std::make_shared<StubTranscriptionService>(),
                                                    std::make_shared<JSONSpeakerStore>(QStringLiteral("person.json")),
                                                    std::move(engines));
}

}  // namespace uvo::test
