#include "quillpost_desktop/localization.hpp"

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "quillpost_contracts/json/limited_parse.hpp"

namespace quillpost_desktop::localization {

namespace {

std::atomic<std::size_t> g_active{0};
std::atomic<bool> g_from_setting{false};

std::mutex g_source_mutex;
CatalogueSource g_source;
// Each language's map, built at its first use (a language without a catalogue maps to none); entries are
// never removed, so a catalogue found stays where it is. Guarded by the mutex.
std::mutex g_catalogues_mutex;
std::map<std::string, std::optional<Catalogue>, std::less<>> g_catalogues;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool valid_utf8(std::string_view text) {
  try {
    (void)nlohmann::json(std::string(text)).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

std::string setting_of(std::string_view preferences_json) {
  try {
    const auto prefs = quillpost_contracts::json::parse_limited_or_discarded(preferences_json);
    if (prefs.is_object()) {
      const auto it = prefs.find("appearance.language");
      if (it != prefs.end() && it->is_string()) return it->get<std::string>();
    }
  } catch (const nlohmann::json::exception&) {
  }
  return "system";
}

// The shell shows a few dozen of the page's texts in one language: only that language's catalogue and
// the English one are read (every catalogue, read as maps, held about 6.7 MB of the process).
std::optional<Catalogue> load_catalogue(std::string_view code) {
  CatalogueSource source;
  {
    const std::lock_guard lock(g_source_mutex);
    source = g_source;
  }
  if (!source) return std::nullopt;
  const auto text = source(code);
  if (!text) return std::nullopt;
  Catalogue catalogue;
  try {
    const auto json = nlohmann::json::parse(*text);
    if (!json.is_object()) throw std::runtime_error("not an object");
    for (const auto& [key, value] : json.items()) catalogue.emplace(key, value.get<std::string>());
  } catch (const std::exception&) {
    // The catalogues are part of the program; one that does not read is a broken build.
    std::cerr << "validated localization catalog\n";
    std::abort();
  }
  return catalogue;
}

const Catalogue* catalogue_for(std::string_view code) {
  const std::lock_guard lock(g_catalogues_mutex);
  auto it = g_catalogues.find(code);
  if (it == g_catalogues.end()) it = g_catalogues.emplace(std::string(code), load_catalogue(code)).first;
  return it->second ? &*it->second : nullptr;
}

}  // namespace

EnvironmentLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::pair<std::size_t, bool> choose_language(std::string_view preferences_json,
                                             const EnvironmentLookup& env) {
  const std::string setting = setting_of(preferences_json);
  std::string environment = "en";
  for (const auto name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const auto value = env(name);
    if (value && !value->empty() && valid_utf8(*value)) {
      environment = *value;
      break;
    }
  }
  environment = environment.substr(0, environment.find(':'));
  const bool system = setting == "system";
  std::string candidate = system ? environment.substr(0, environment.find_first_of("-._")) : setting;
  std::size_t number = 0;
  if (candidate.size() < 16) {
    for (std::size_t i = 0; i < kLanguageCount; ++i) {
      if (equal_ignoring_ascii_case(candidate, kLanguageCodes[i])) {
        number = i;
        break;
      }
    }
  }
  return {number, !system};
}

bool resolve_language(std::string_view preferences_json, const EnvironmentLookup& env) {
  const auto [number, from_setting] = choose_language(preferences_json, env);
  const std::size_t old_number = g_active.exchange(number);
  const bool old_source = g_from_setting.exchange(from_setting);
  return old_number != number || old_source != from_setting;
}

std::size_t active_language() { return g_active.load(); }

void set_catalogue_source(CatalogueSource source) {
  const std::lock_guard lock(g_source_mutex);
  g_source = std::move(source);
}

std::string translate(std::string_view text) {
  const std::size_t number = g_active.load();
  for (const auto code : {kLanguageCodes[number], kLanguageCodes[0]}) {
    if (const auto* catalogue = catalogue_for(code)) {
      const auto it = catalogue->find(text);
      if (it != catalogue->end()) return it->second;
    }
  }
  return std::string(text);
}

std::string translate_format(std::string_view text, std::initializer_list<std::string_view> arguments) {
  const std::string translated = translate(text);
  std::string out;
  std::size_t i = 0;
  while (i < translated.size()) {
    if (translated[i] == '{') {
      std::size_t j = i + 1;
      std::size_t index = 0;
      while (j < translated.size() && translated[j] >= '0' && translated[j] <= '9' && j - i < 10) {
        index = index * 10 + static_cast<std::size_t>(translated[j] - '0');
        ++j;
      }
      if (j > i + 1 && j < translated.size() && translated[j] == '}' && index < arguments.size()) {
        out += *(arguments.begin() + index);
        i = j + 1;
        continue;
      }
    }
    out += translated[i];
    ++i;
  }
  return out;
}

}  // namespace quillpost_desktop::localization
