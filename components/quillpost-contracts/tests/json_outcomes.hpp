// What a JSON reader made of a text, as one string a test compares: the value written again compactly, or
// the reader's error text.
#pragma once

#include <string>
#include <string_view>

#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/json/tree.hpp"

namespace quillpost_contracts::json::test_helpers {

// Through the tree reader: its error's text alone (a tree has no positions).
template <class T>
std::string tree_outcome(std::string_view input) {
  auto tree = parse_tree(input);
  if (!tree) return "<tree failed: " + tree.error().message() + ">";
  auto r = from_tree<T>(*tree);
  return r ? to_json_text(*r) : r.error().text;
}

// Through the text reader: its whole error message.
template <class T>
std::string text_outcome(std::string_view input) {
  auto r = read_json<T>(input);
  return r ? to_json_text(*r) : r.error().message();
}

// A fingerprint of 32 zero bytes as JSON writes it.
inline const std::string kZeros = "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]";

}  // namespace quillpost_contracts::json::test_helpers
