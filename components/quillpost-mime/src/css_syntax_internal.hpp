#pragma once
// A CSS tokenizer with component-value, rule-list and declaration-list parsing after CSS Syntax
// Module Level 3, and the standard serialisation of each token.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillpost_mime::css {

enum class TokenType {
  Ident,
  Function,
  AtKeyword,
  Hash,
  String,
  BadString,
  Url,
  BadUrl,
  Delim,
  Number,
  Percentage,
  Dimension,
  Whitespace,
  Comment,
  Cdo,
  Cdc,
  Colon,
  Semicolon,
  Comma,
  LBracket,
  RBracket,
  LParen,
  RParen,
  LBrace,
  RBrace,
  Eof
};

struct Token {
  TokenType type = TokenType::Eof;
  /// Ident, function, at-keyword and hash names, string and url values, the delim character.
  std::string value;
  /// Numbers, percentages and dimensions: the number exactly as written.
  std::string repr;
  /// Dimensions: the unit.
  std::string unit;
  bool hash_is_id = false;
};

/// Splits `text` into tokens, comments included, ending with one Eof token.
std::vector<Token> tokenize(std::string_view text);

/// A component value: a preserved token, a function with its arguments, or a simple block.
struct ComponentValue {
  enum class Kind { Token, Function, Block } kind = Kind::Token;
  Token token;    // the token itself, or the function token
  char open = 0;  // '(', '[' or '{' for blocks
  std::vector<ComponentValue> children;
  bool too_deep = false;  // nesting beyond what the parser builds; its contents were skipped
};

using ComponentValues = std::vector<ComponentValue>;

/// Parses tokens into a list of component values; nesting past a fixed depth is marked
/// `too_deep` instead of being built, so hostile input cannot exhaust the stack.
ComponentValues parse_component_values(std::string_view text);

/// Writes a token in its standard serialisation.
void serialize_token(const Token& token, std::string& out);
/// Writes a component value (and everything inside it).
void serialize_component(const ComponentValue& value, std::string& out);
void serialize_ident(std::string_view ident, std::string& out);

bool is_whitespace_or_comment(const ComponentValue& value);
bool ascii_iequals(std::string_view a, std::string_view b);
std::string ascii_lower(std::string_view text);

}  // namespace quillpost_mime::css
