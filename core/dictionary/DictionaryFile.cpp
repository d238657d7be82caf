/*
 * Converts dictionary entries to and from the JSON text of their file. Reading passes the bytes
 * through `decode`, which accepts the whole array or nothing; writing first reads the present file
 * to learn its state, then replaces it with the output of `encode`.
 */
#include "core/dictionary/DictionaryFile.h"

#include "core/model/Uuid.h"
#include "core/services/JsonDecode.h"

#include <QRegularExpression>

namespace uvo::DictionaryFile {

namespace {
const QString kDomain = QStringLiteral("store");
enum Code { Undecodable = 20 };

// The pattern comes first because `QUuid::fromString` is more lenient: it also takes the
// 38-character form in braces, which is refused here.
std::optional<QUuid> parseUuid(const QString& s)
{
    // Anchored on the whole text: "$" alone would also accept a trailing line feed.
    static const QRegularExpression form(QRegularExpression::anchoredPattern(
        QStringLiteral("[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}")));
    if (!form.match(s).hasMatch()) return std::nullopt;
    return QUuid::fromString(s);
}
}  // namespace

// An empty array is a valid, empty dictionary. Unknown members are ignored, and duplicate ids are
// kept as they come.
Result<std::vector<DictionaryEntry>> decode(const QByteArray& bytes)
{
    const Error bad = Error::make(kDomain, Undecodable, QStringLiteral("custom_dictionary.json を読み込めません。"));
    auto root = jsondecode::parse(bytes);
    if (!root || !root->is_array()) return bad;
    std::vector<DictionaryEntry> out;
    out.reserve(root->size());
    for (const auto& obj : *root) {
        if (!obj.is_object()) return bad;
        auto idText = jsondecode::string(obj, "id");
        auto reading = jsondecode::string(obj, "readingKatakana");
        auto replacement = jsondecode::string(obj, "replacement");
        if (!idText || !reading || !replacement) return bad;
        auto id = parseUuid(*idText);
        if (!id) return bad;
        out.push_back(DictionaryEntry{*id, *reading, *replacement});
    }
    return out;
}

QByteArray encode(const std::vector<DictionaryEntry>& entries)
{
    std::vector<std::string> items;
    items.reserve(entries.size());
    for (const auto& e : entries) {
        // `uuidText` must give the form `parseUuid` accepts, or the saved file could not be read
        // back. No quotes are added around the values, so `encodeString` has to supply them.
        items.push_back("{\"id\":" + jsonfile::encodeString(uuidText(e.id)) +
                        ",\"readingKatakana\":" + jsonfile::encodeString(e.readingKatakana) +
                        ",\"replacement\":" + jsonfile::encodeString(e.replacement) + "}");
    }
    return jsonfile::joinArray(items);
}

Loaded read(const QString& path)
{
    Loaded loaded;
    loaded.state = jsonfile::readDecoded(path, decode, &loaded.entries);
    return loaded;
}

Result<void> write(const QString& path, const std::vector<DictionaryEntry>& entries)
{
    // Only the state of the old file is used; its entries are not merged, so whatever is absent
    // from `entries` disappears from the file.
    return jsonfile::replaceKeepingUnreadable(path, read(path).state, encode(entries));
}

}  // namespace uvo::DictionaryFile
