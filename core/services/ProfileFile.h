#pragma once
// "person.json": a JSON array of {"id", "displayName", "embedding"} objects.
//
//   auto loaded = ProfileFile::read(path);        // state Missing / Readable / Unreadable
//   if (loaded.state == FileState::Readable) use(loaded.profiles);
//   Result<void> w = ProfileFile::write(path, profiles);   // sets an unreadable file aside first
//
// Reading needs all three keys with their types in every object (any order, other keys ignored)
// and every number rounding to a finite 32-bit float; anything else fails the whole file. Every
// finite float is written as its shortest text and reads back as the same bits, negative zero
// and denormals included.

#include "base/Error.h"
#include "core/model/SpeakerProfile.h"
#include "core/services/JsonFile.h"

#include <QByteArray>
#include <QString>

#include <vector>

namespace uvo::ProfileFile {

struct Loaded {
    jsonfile::FileState state = jsonfile::FileState::Missing;
    std::vector<SpeakerProfile> profiles;  // empty unless Readable
};

Result<std::vector<SpeakerProfile>> decode(const QByteArray& bytes);
Result<QByteArray> encode(const std::vector<SpeakerProfile>& profiles);

// A file that exists but does not decode counts as Unreadable.
Loaded read(const QString& path);

// Encodes first (a non-finite value fails before the disk is touched), sets an existing
// unreadable file aside, then replaces the file atomically.
Result<void> write(const QString& path, const std::vector<SpeakerProfile>& profiles);

}  // namespace uvo::ProfileFile
