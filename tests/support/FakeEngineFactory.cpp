/*
 * Creates each model path as an empty folder, parents included; existing folders keep their
 * contents.
 */
#include "tests/support/FakeEngineFactory.h"

#include "core/pipeline/ModelLocations.h"

#include <QDir>

namespace uvo::test {

void createModelPlaceholders()
{
    QDir().mkpath(models::segmentationModelPath());
    QDir().mkpath(models::embeddingModelPath());
    QDir().mkpath(models::speechModelFolder());
}

}  // namespace uvo::test
