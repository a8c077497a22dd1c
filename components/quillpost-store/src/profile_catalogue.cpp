/*
 * Holds two fixed lists, icon names and colours, which are handed out whole or searched for one
 * exact entry.
 */
#include "quillpost_store/profile_catalogue.hpp"

#include <algorithm>

namespace quillpost_store::accounts {

namespace {

// The size is part of the type that profile_icons returns, so both change together. A 65th entry
// would not compile, but with only 63 the last element would be an empty view, and is_profile_icon
// would then accept empty text.
constexpr std::array<std::string_view, 64> icons{
    "briefcase", "building",       "building-2", "house",       "users",       "user",
    "heart",     "star",           "globe",      "mail",        "inbox",       "folder",
    "archive",   "calendar",       "clock",      "coffee",      "book",        "graduation-cap",
    "school",    "landmark",       "store",      "shopping-bag", "wallet",     "credit-card",
    "chart",     "rocket",         "lightbulb",  "code",        "terminal",    "monitor",
    "laptop",    "smartphone",     "headphones", "camera",      "palette",     "music",
    "film",      "plane",          "car",        "bike",        "train",       "ship",
    "compass",   "map",            "mountain",   "tree",        "leaf",        "flower",
    "sun",       "moon",           "shield",     "key",         "lock",        "wrench",
    "hammer",    "stethoscope",    "paw",        "gift",        "trophy",      "flag",
    "gem",       "crown",          "smile",      "sparkles"};

// Each row runs through the same eight hues, from red to pink, in another shade. The digits are
// upper case and the search compares exact text, so "#E1190E" is found and "#e1190e" is not.
constexpr std::array<std::string_view, 64> colours{
    "#E1190E", "#E1710E", "#E1B70E", "#0EE120", "#0EE1DA", "#0E78E1", "#660EE1", "#E10EAD",
    "#B9160E", "#B95E0E", "#B9970E", "#0EB91C", "#0EB9B3", "#0E63B9", "#550EB9", "#B90E8E",
    "#F12D22", "#F18322", "#F1C822", "#22F134", "#22F1EA", "#228AF1", "#7822F1", "#F122BD",
    "#CF2017", "#CF6D17", "#CFAA17", "#17CF26", "#17CFC8", "#1773CF", "#6317CF", "#CF17A1",
    "#A11912", "#A15412", "#A18412", "#12A11E", "#12A19C", "#1259A1", "#4D12A1", "#A1127D",
    "#F04B42", "#F09342", "#F0CD42", "#42F051", "#42F0EA", "#4299F0", "#8B42F0", "#F042C4",
    "#E72C23", "#E77E23", "#E7BF23", "#23E733", "#23E7E0", "#2385E7", "#7423E7", "#E723B6",
    "#881711", "#884911", "#887011", "#11881B", "#118884", "#114D88", "#431188", "#88116A"};

}  // namespace

// The reference is to static storage, so it stays valid while the program runs.
const std::array<std::string_view, 64>& profile_icons() { return icons; }

const std::array<std::string_view, 64>& profile_colours() { return colours; }

bool is_profile_icon(std::string_view icon) {
  return std::find(icons.begin(), icons.end(), icon) != icons.end();
}

bool is_profile_colour(std::string_view colour) {
  return std::find(colours.begin(), colours.end(), colour) != colours.end();
}

}  // namespace quillpost_store::accounts
