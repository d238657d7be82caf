#pragma once
// Settings of the diarization engine, with the values the application runs it with.

namespace uvo::diarization {

struct DiarizerConfig {
    // Window-local speakers join a known speaker when the cosine distance (1 - similarity) of their
    // voice vectors is below this.
    float clusteringThreshold = 0.7f;
    // Speech stretches shorter than this are dropped (after gaps are filled).
    double minSpeechDuration = 1.0;
    // A known speaker's stored vector is updated only from window-local speakers speaking this long.
    double minEmbeddingUpdateDuration = 2.0;
    // Silences shorter than this between two stretches of one speaker are filled.
    double minSilenceGap = 0.3;
    // -1: as many speakers as the voices say; otherwise at most this many.
    int numSpeakers = -1;
    // A window-local speaker active in fewer frames than this is ignored.
    int minActiveFramesCount = 10;
    // Prints the stage timings of each call.
    bool debugMode = false;
    // The audio is cut into windows of this length, each step moving by (duration - overlap).
    double chunkDuration = 10.0;
    double chunkOverlap = 0.0;
};

}  // namespace uvo::diarization
