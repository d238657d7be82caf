/*
 * Turns speaker profiles into the bytes of one JSON array and back, leaving the disk work to
 * jsonfile. Reading passes decode to readDecoded as its callback, so a decoding error leaves read
 * as the Unreadable state and its message is dropped. Writing encodes everything first, then
 * judges the present file with that same read before replacing it.
 */
#include "core/services/ProfileFile.h"

#include "core/services/JsonDecode.h"

namespace uvo::ProfileFile {

namespace {
const QString kDomain = QStringLiteral("store");
enum Code { Undecodable = 10 };

Error undecodable()
{
    return Error::make(kDomain, Undecodable, QStringLiteral("person.json を読み込めません。"));
}
}  // namespace

Result<std::vector<SpeakerProfile>> decode(const QByteArray& bytes)
{
    auto root = jsondecode::parseFloats(bytes);
    // An empty array passes and gives an empty list, which read reports as Readable, unlike a
    // Missing file.
    if (!root || !root->is_array()) return undecodable();
    std::vector<SpeakerProfile> out;
    out.reserve(root->size());
    for (const auto& obj : *root) {
        if (!obj.is_object()) return undecodable();
        auto id = jsondecode::string(obj, "id");
        auto name = jsondecode::string(obj, "displayName");
        auto embedding = jsondecode::floatArray(obj, "embedding");
        if (!id || !name || !embedding) return undecodable();
        out.push_back(SpeakerProfile{*id, *name, std::move(*embedding)});
    }
    return out;
}

Result<QByteArray> encode(const std::vector<SpeakerProfile>& profiles)
{
    std::vector<std::string> items;
    items.reserve(profiles.size());
    for (const auto& p : profiles) {
        std::string e = "[";
        for (std::size_t i = 0; i < p.embedding.size(); ++i) {
            auto num = jsonfile::encodeFloat(p.embedding[i]);
            if (!num) return num.error();
            // Added only once the number has encoded: 1 and 0.5 give [1,0.5], an empty embedding
            // gives [].
            if (i) e += ',';
            e += *num;
        }
        e += ']';
        items.push_back("{\"id\":" + jsonfile::encodeString(p.id) + ",\"displayName\":" +
                        jsonfile::encodeString(p.displayName) + ",\"embedding\":" + e + "}");
    }
    return jsonfile::joinArray(items);
}

Loaded read(const QString& path)
{
    Loaded loaded;
    loaded.state = jsonfile::readDecoded(path, decode, &loaded.profiles);
    return loaded;
}

Result<void> write(const QString& path, const std::vector<SpeakerProfile>& profiles)
{
    auto bytes = encode(profiles);  // a non-finite value fails before the disk is touched
    if (!bytes) return bytes.error();
    // The file is decoded again here for its state alone, so the caller need not have read it
    // before.
    return jsonfile::replaceKeepingUnreadable(path, read(path).state, *bytes);
}

}  // namespace uvo::ProfileFile
