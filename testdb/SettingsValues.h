// The values of the test database's settings, read as their types and ranges want them: a
// value of another type, or outside the range of its setting, is refused with a text that
// names the setting, never narrowed, wrapped, rounded or cut to fit.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testdb {

// Reads the values of settings. The first value that does not fit is the reader's error, and
// a reader with an error refuses nothing more (its reads give the lowest value, false or
// nothing), so that a caller reads on and asks failed() once.
// The four bytes of a version text "a.b.c.d" (each part 0 to 255, in decimal); nullopt for
// another text.
std::optional<std::array<std::uint8_t, 4>> versionBytes(std::string_view sVersion);

class SettingReader {
public:
    // sWhat names what the settings belong to in the error: "setting", "rule key".
    explicit SettingReader(std::string sWhat) : m_sWhat(std::move(sWhat)) {}

    // A whole number from nMin to nMax: a JSON integer (no fraction, no exponent); with
    // bFlags, true and false count as 1 and 0.
    template <std::integral T>
    T whole(const nlohmann::json& v, std::string_view sName,
            T nMin = std::numeric_limits<T>::lowest(), T nMax = std::numeric_limits<T>::max(),
            bool bFlags = false) {
        if (bFlags && v.is_boolean()) {
            return v.get<bool>() ? T{1} : T{0};
        }
        if (v.is_number_unsigned()) {
            const auto u = v.get<std::uint64_t>();
            if (std::cmp_less_equal(nMin, u) && std::cmp_less_equal(u, nMax)) {
                return static_cast<T>(u);
            }
        } else if (v.is_number_integer()) {
            const auto n = v.get<std::int64_t>();
            if (std::cmp_less_equal(nMin, n) && std::cmp_less_equal(n, nMax)) {
                return static_cast<T>(n);
            }
        }
        refuse(sName, v, "a whole number from " + std::to_string(nMin) + " to " +
                             std::to_string(nMax));
        return nMin;
    }
    // An array of whole numbers from nMin to nMax.
    template <std::integral T>
    std::vector<T> wholes(const nlohmann::json& v, std::string_view sName,
                          T nMin = std::numeric_limits<T>::lowest(),
                          T nMax = std::numeric_limits<T>::max()) {
        std::vector<T> a;
        if (!isArray(v, sName)) {
            return a;
        }
        for (const auto& item : v) {
            a.push_back(whole<T>(item, sName, nMin, nMax));
        }
        return a;
    }
    bool flag(const nlohmann::json& v, std::string_view sName);
    // A string of uMinBytes to uMaxBytes bytes.
    std::string text(const nlohmann::json& v, std::string_view sName,
                     std::size_t uMaxBytes = std::numeric_limits<std::size_t>::max(),
                     std::size_t uMinBytes = 0);
    std::vector<std::string> texts(const nlohmann::json& v, std::string_view sName);
    // Whether v is an object (else refused) whose keys are all among asKeys (when given).
    bool isObject(const nlohmann::json& v, std::string_view sName,
                  std::initializer_list<std::string_view> asKeys = {});
    bool isArray(const nlohmann::json& v, std::string_view sName);
    // A refusal of the caller's own check: v is not sWant.
    void refuse(std::string_view sName, const nlohmann::json& v, std::string_view sWant);

    bool failed() const { return !m_sError.empty(); }
    const std::string& error() const { return m_sError; }

private:
    std::string m_sWhat;
    std::string m_sError;
};

}  // namespace testdb
