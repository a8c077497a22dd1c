#include "quillpost_contracts/json/repeated_members.hpp"

#include <set>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillpost_contracts::json {

namespace {

// Follows the nesting of the text and the names seen in each open object; values are passed over.
class MemberNames : public nlohmann::json_sax<nlohmann::json> {
 public:
  MemberNames(const MemberWatch& watch, std::size_t max_depth) : watch_(watch), max_depth_(max_depth) {}

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    auto& level = levels_.back();
    if (!level.names.insert(name).second && watch_(std::span(path_).first(levels_.size() - 1), name)) {
      problem_ = "repeated member " + name;
      return false;
    }
    level.pending = name;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    problem_ = error.what();
    return false;
  }

  [[nodiscard]] const std::string& problem() const { return problem_; }

 private:
  struct Level {
    std::set<std::string> names;
    std::string pending;  // the member whose value comes next (empty in an array)
  };

  bool value() { return true; }
  bool open() {
    if (max_depth_ != 0 && levels_.size() >= max_depth_) {
      problem_ = "nested too deeply";
      return false;
    }
    // The name of this value in its parent is the last element of the path to what it holds.
    if (!levels_.empty()) {
      path_.resize(levels_.size() - 1);
      path_.push_back(levels_.back().pending);
    }
    levels_.emplace_back();
    return true;
  }
  bool close() {
    levels_.pop_back();
    return true;
  }

  const MemberWatch& watch_;
  std::size_t max_depth_;
  std::vector<Level> levels_;
  std::vector<std::string> path_;
  std::string problem_;
};

}  // namespace

std::expected<void, std::string> check_repeated_members(std::string_view text, const MemberWatch& watch,
                                                        std::size_t max_depth) {
  MemberNames names(watch, max_depth);
  if (nlohmann::json::sax_parse(text.begin(), text.end(), &names, nlohmann::json::input_format_t::json, true))
    return {};
  return std::unexpected(names.problem().empty() ? std::string("not JSON") : names.problem());
}

}  // namespace quillpost_contracts::json
