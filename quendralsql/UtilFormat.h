// Text formatting with the placeholders the driver's messages are written in.
//
// Every message text of the driver (errors, warnings, log lines) is a format
// with %v placeholders filled in order:
//
//     formatText("Failure sending %v message", sTitle)
//     formatText("maj_stat=%d (0x%X)", uMajor, uMajor)
//
// Verbs: %v natural form (text as is, numbers in decimal, bool true/false,
// doubles in shortest round-trip form, byte strings as [1 2 3], objects with
// a String() method through that method, pointers to such objects likewise,
// "<nil>" for null pointers and absent optionals), %s text, %d decimal,
// %x / %X hexadecimal (text and bytes: two digits per byte), %o octal,
// %c character, %q double-quoted text, %t bool, %p address, %e %f %g floats,
// %% a percent sign. Flags "-", "+", "#", " ", "0", a width and a precision
// work as in printf. A placeholder without an argument prints "%!v(MISSING)".
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quendralsql {

// One formatting argument, already reduced to one of a few kinds.
class FmtArg {
public:
    enum class Kind { Text, Signed, Unsigned, Float, Bool, Pointer, Bytes };

    FmtArg(const std::string& s) : m_kind(Kind::Text), m_sText(s) {}
    FmtArg(std::string_view s) : m_kind(Kind::Text), m_sText(s) {}
    FmtArg(const char* s) : m_kind(Kind::Text), m_sText(s ? s : "<nil>") {}
    FmtArg(char* s) : FmtArg(static_cast<const char*>(s)) {}
    FmtArg(char c) : m_kind(Kind::Text), m_sText(1, c) {}
    FmtArg(bool b) : m_kind(Kind::Bool), m_u(b ? 1 : 0) {}
    FmtArg(std::nullptr_t) : m_kind(Kind::Text), m_sText("<nil>") {}

    template <std::signed_integral T>
    requires(!std::same_as<T, char> && !std::same_as<T, bool>) FmtArg(T n)
        : m_kind(Kind::Signed), m_n(n) {}

    template <std::unsigned_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>) FmtArg(T u)
        : m_kind(Kind::Unsigned), m_u(u) {}

    template <std::floating_point T>
    FmtArg(T d) : m_kind(Kind::Float), m_d(static_cast<double>(d)) {}

    template <class T>
    requires std::is_enum_v<T> FmtArg(T e) : FmtArg(static_cast<std::underlying_type_t<T>>(e)) {}

    // Objects that describe themselves.
    template <class T>
    requires requires(const T& t) {
        { t.String() } -> std::convertible_to<std::string>;
    }
    FmtArg(const T& t) : m_kind(Kind::Text), m_sText(t.String()) {}

    template <class T>
    requires requires(const T& t) {
        { t.String() } -> std::convertible_to<std::string>;
    }
    FmtArg(const T* p) : m_kind(Kind::Text), m_sText(p ? std::string(p->String()) : "<nil>") {}

    template <class T>
    requires requires(const T& t) {
        { t.String() } -> std::convertible_to<std::string>;
    }
    FmtArg(T* p) : FmtArg(static_cast<const T*>(p)) {}

    // Any other pointer prints as an address.
    template <class T>
    requires(!requires(const T& t) { t.String(); } && !std::same_as<std::remove_cv_t<T>, char>)
        FmtArg(T* p)
        : m_kind(Kind::Pointer), m_u(reinterpret_cast<std::uintptr_t>(p)) {}

    template <class T>
    FmtArg(const std::shared_ptr<T>& p) : FmtArg(static_cast<const T*>(p.get())) {}

    FmtArg(std::span<const std::uint8_t> ab) : m_kind(Kind::Bytes), m_aby(ab.begin(), ab.end()) {}
    FmtArg(const std::vector<std::uint8_t>& ab) : m_kind(Kind::Bytes), m_aby(ab) {}

    template <class T>
    FmtArg(const std::optional<T>& o) : FmtArg(o ? FmtArg(*o) : FmtArg(nullptr)) {}

    Kind kind() const { return m_kind; }
    const std::string& text() const { return m_sText; }
    std::int64_t asSigned() const { return m_n; }
    std::uint64_t asUnsigned() const { return m_u; }
    double asFloat() const { return m_d; }
    const std::vector<std::uint8_t>& bytes() const { return m_aby; }

private:
    Kind m_kind;
    std::string m_sText;
    std::int64_t m_n = 0;
    std::uint64_t m_u = 0;
    double m_d = 0;
    std::vector<std::uint8_t> m_aby;
};

// Applies the format to the arguments (see the top of this file).
std::string formatArgs(std::string_view sFormat, std::span<const FmtArg> aArgs);

template <class... A>
std::string formatText(std::string_view sFormat, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
        return formatArgs(sFormat, {});
    } else {
        const std::array<FmtArg, sizeof...(A)> aArgs{FmtArg(args)...};
        return formatArgs(sFormat, aArgs);
    }
}

// The natural (%v) text of one value.
template <class T>
std::string toText(const T& value) {
    return formatText("%v", value);
}

// "[a b c]": the natural (%v) text of each element, one blank between them.
template <std::ranges::input_range R>
std::string listText(const R& a) {
    std::string s = "[";
    bool bFirst = true;
    for (const auto& e : a) {
        if (!bFirst)
            s += ' ';
        bFirst = false;
        s += toText(e);
    }
    return s + "]";
}

// Shortest text that reads back as the same double ("1.5", "1e+21", "0.001").
std::string formatFloatShortest(double d);

}  // namespace quendralsql
