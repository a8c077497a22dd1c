#pragma once
// The main window's size memory: window-size.json in the configuration directory, logical pixels.

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quillpost_desktop {

/// The record kept in the file.
struct SavedSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const SavedSize&, const SavedSize&) = default;
};

inline constexpr double kMinWidth = 900;
inline constexpr double kMinHeight = 600;
inline constexpr double kMaxWidth = 7680;
inline constexpr double kMaxHeight = 4320;
inline constexpr std::string_view kWindowSizeFile = "window-size.json";

/// Both values finite, 900 ≤ width ≤ 7680 and 600 ≤ height ≤ 4320.
bool is_valid_size(double width, double height);

/// Reads the file's text: a JSON object with exactly one numeric "width" and one numeric "height"
/// (other members ignored, white space after the object allowed). Nothing for any other text; the
/// bounds are not checked here.
std::optional<SavedSize> parse_saved_size(std::string_view text);

/// The compact JSON of a size, e.g. {"width":1440.0,"height":900.0}.
std::string saved_size_json(SavedSize size);

/// The size to restore: a valid saved size lowered to the monitor's logical size where that is
/// smaller (kept as it is without a monitor); nothing when the file is unusable or the fitted size is
/// below the minimum.
std::optional<SavedSize> size_to_restore(std::optional<SavedSize> saved, std::optional<SavedSize> monitor);

/// Writes a valid size atomically (a "window-size.json.tmp" beside it, then a rename); an invalid
/// size is success without touching anything. Errors: a readable reason (directory, write, rename).
std::expected<void, std::string> write_window_size_file(const std::filesystem::path& path, double width,
                                                        double height);

/// The file's content, or nothing when it is missing, unreadable or invalid (bounds included).
std::optional<SavedSize> read_window_size_file(const std::filesystem::path& path);

/// The recorder's shared state: the file path and the last normal size of the main window.
class WindowSizeState {
 public:
  WindowSizeState(std::filesystem::path path, SavedSize initial);

  const std::filesystem::path& path() const { return path_; }
  /// Records a resize of the window in its normal state; sizes out of bounds are not recorded.
  void record(double width, double height);
  SavedSize last() const;
  /// Writes the last recorded size; a failure is written to the standard error stream as
  /// "Could not save Quillpost window size: " and the reason, and is returned.
  std::expected<void, std::string> save() const;

 private:
  std::filesystem::path path_;
  mutable std::mutex mutex_;
  SavedSize last_;
};

}  // namespace quillpost_desktop
