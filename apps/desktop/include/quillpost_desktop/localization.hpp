#pragma once
// The shell's own texts in the interface language, from the same catalogues as the page.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quillpost_desktop::localization {

/// The interface languages; position 0 (English) is the fallback.
inline constexpr std::string_view kLanguageCodes[] = {"en", "bg", "hr", "cs", "da", "nl", "et", "fi",
                                                      "fr", "de", "el", "hu", "ga", "it", "lv", "lt",
                                                      "mt", "pl", "pt", "ro", "sk", "sl", "es", "sv"};
inline constexpr std::size_t kLanguageCount = std::size(kLanguageCodes);

/// Reads an environment variable; nothing when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

/// The process environment.
EnvironmentLookup process_environment();

/// The language choice without side effects: the setting is `appearance.language` of the
/// preferences object (text) or "system"; "system" takes the first non-empty of LANGUAGE, LC_ALL,
/// LC_MESSAGES, LANG (else "en"), its part before ":" and then before "-", "." or "_"; any other
/// setting is compared whole. The candidate matches a code ignoring ASCII case when shorter than 16
/// bytes; no match is English. Answers (language number, taken from the setting).
std::pair<std::size_t, bool> choose_language(std::string_view preferences_json, const EnvironmentLookup& env);

/// Chooses the language and makes it the active one; true when the number or the source changed.
bool resolve_language(std::string_view preferences_json,
                      const EnvironmentLookup& env = process_environment());

/// The active language's number.
std::size_t active_language();

/// A catalogue's text: source text → shown text.
using Catalogue = std::map<std::string, std::string, std::less<>>;
/// Gives the JSON text of a language's catalogue ("en", "de", …); nothing when the program has none.
using CatalogueSource = std::function<std::optional<std::string>(std::string_view code)>;

/// Installs where the catalogues come from; a language's map is built at the first translation that needs
/// it, and only the active language's and the English one are. Call once, before the first translation
/// (a language already read keeps what it read).
void set_catalogue_source(CatalogueSource source);

/// The text in the active language, else the English catalogue's rendering, else itself.
std::string translate(std::string_view text);

/// `translate`, then each "{n}" with n below the number of arguments replaced by that argument;
/// other placeholders stay.
std::string translate_format(std::string_view text, std::initializer_list<std::string_view> arguments);

}  // namespace quillpost_desktop::localization
