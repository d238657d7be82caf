#pragma once
// The one error type of the program.
//
// Every operation that can fail returns `Result<T>` (or `Result<void>`); an `Error` carries a
// domain (which layer failed), a numeric code (stable within that domain) and a human-readable
// description. The description is what the user sees after "エラー: " when a run fails, so write
// it as a sentence a user can act on, not as a stack of internal names.
//
//   Result<QByteArray> readWhole(const QString& path);
//   auto r = readWhole(p);
//   if (!r) return r.error();            // propagate
//   use(r.value());
//
// Values are plain and thread-safe to copy.

#include <QString>

#include <cassert>
#include <optional>
#include <utility>
#include <variant>

namespace uvo {

struct Error {
    QString domain;       // e.g. "media", "speech", "diarization", "store"
    int code = 0;         // stable within the domain
    QString description;  // shown to the user as it stands

    static Error make(QString domain, int code, QString description)
    {
        return Error{std::move(domain), code, std::move(description)};
    }
};

template <class T>
class [[nodiscard]] Result {
public:
    // An empty result holds an error; it exists so that waiting helpers can pre-construct one.
    Result() : m_v(std::in_place_index<1>, Error{QStringLiteral("internal"), 0, QStringLiteral("結果がありません。")}) {}
    Result(T value) : m_v(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : m_v(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return m_v.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(m_v); }
    const T& value() const& { assert(ok()); return std::get<0>(m_v); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(m_v)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const { assert(!ok()); return std::get<1>(m_v); }

private:
    std::variant<T, Error> m_v;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : m_error(std::move(error)) {}

    bool ok() const { return !m_error.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const { assert(!ok()); return *m_error; }

private:
    std::optional<Error> m_error;
};

}  // namespace uvo
