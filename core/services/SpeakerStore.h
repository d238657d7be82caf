#pragma once
// Where the speaker registry lives. The view model and the speaker manager read and write
// "person.json" themselves (core/services/ProfileFile.h) at `fileURL()`; the store only names it.
//
//   JSONSpeakerStore store("person.json");   // creates the Application Support folder if needed
//   ProfileFile::read(store.fileURL().toLocalFile());
//
// GUI thread only.

#include <QUrl>

namespace uvo {

class SpeakerStore {
public:
    virtual ~SpeakerStore() = default;
    virtual QUrl fileURL() const = 0;
};

class JSONSpeakerStore final : public SpeakerStore {
public:
    explicit JSONSpeakerStore(const QString& fileName);
    QUrl fileURL() const override { return m_fileURL; }

private:
    QUrl m_fileURL;
};

}  // namespace uvo
