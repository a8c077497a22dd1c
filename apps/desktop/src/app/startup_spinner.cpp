#include "startup_spinner.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <string_view>
#include <utility>

#include "quillpost_desktop/symbolic_icon.hpp"

namespace quillpost_desktop {

namespace {

constexpr const char* kIconName = "process-working-symbolic";
constexpr gint64 kTurnMicroseconds = 1'000'000;

// The size GTK draws an icon of a theme's folder at when `wanted` pixels are asked for: a scalable folder's
// icons between its smallest and largest size (index.theme), any other folder's at its own size. Nothing
// where the file lies in no folder of a theme.
std::optional<int> drawn_size(const gchar* file, int wanted) {
  // .../THEME/FOLDER/CONTEXT/NAME.svg, with the theme's index.theme in .../THEME.
  gchar* context_dir = g_path_get_dirname(file);
  gchar* folder_dir = g_path_get_dirname(context_dir);
  gchar* theme_dir = g_path_get_dirname(folder_dir);
  gchar* folder = g_path_get_basename(folder_dir);
  gchar* context = g_path_get_basename(context_dir);
  gchar* section = g_strconcat(folder, "/", context, nullptr);
  gchar* index = g_build_filename(theme_dir, "index.theme", nullptr);
  std::optional<int> size;
  GKeyFile* keys = g_key_file_new();
  if (g_key_file_load_from_file(keys, index, G_KEY_FILE_NONE, nullptr) &&
      g_key_file_has_group(keys, section)) {
    const auto number = [&](const char* key, int fallback) {
      GError* error = nullptr;
      const int value = g_key_file_get_integer(keys, section, key, &error);
      if (error != nullptr) {
        g_error_free(error);
        return fallback;
      }
      return value;
    };
    const int own = number("Size", 0);
    gchar* type = g_key_file_get_string(keys, section, "Type", nullptr);
    if (own > 0) {
      size = own;
      if (type != nullptr && g_strcmp0(type, "Scalable") == 0) {
        size = std::clamp(wanted, number("MinSize", own),
                          std::max(number("MinSize", own), number("MaxSize", own)));
      }
    }
    g_free(type);
  }
  g_key_file_free(keys);
  for (gchar* text : {context_dir, folder_dir, theme_dir, folder, context, section, index}) g_free(text);
  return size;
}

struct Spinner {
  SymbolicIcon icon;
  int size = 0;  // drawn at, in pixels
};

std::optional<Spinner> theme_spinner(int wanted) {
  GtkIconInfo* info = gtk_icon_theme_lookup_icon(gtk_icon_theme_get_default(), kIconName, wanted,
                                                 static_cast<GtkIconLookupFlags>(0));
  if (info == nullptr) return std::nullopt;
  std::optional<Spinner> spinner;
  const gchar* file = gtk_icon_info_get_filename(info);
  gchar* text = nullptr;
  gsize length = 0;
  if (file != nullptr && g_str_has_suffix(file, ".svg") &&
      g_file_get_contents(file, &text, &length, nullptr)) {
    auto icon = read_symbolic_icon(std::string_view(text, length));
    const auto size = drawn_size(file, wanted);
    if (icon && size) spinner = Spinner{.icon = std::move(*icon), .size = *size};
  }
  g_free(text);
  g_object_unref(info);
  return spinner;
}

gboolean draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
  const auto* spinner = static_cast<const Spinner*>(data);
  const SymbolicIcon* icon = &spinner->icon;
  const double width = gtk_widget_get_allocated_width(widget);
  const double height = gtk_widget_get_allocated_height(widget);
  // As GTK draws an icon: at the size the theme has it at, no larger than the smaller side, in the middle.
  const double side = std::min({std::floor(std::min(width, height)), static_cast<double>(spinner->size)});
  const double scale = side / std::max(icon->width, icon->height);
  GdkFrameClock* clock = gtk_widget_get_frame_clock(widget);
  const gint64 now = clock != nullptr ? gdk_frame_clock_get_frame_time(clock) : g_get_monotonic_time();
  const double turn = static_cast<double>(now % kTurnMicroseconds) / kTurnMicroseconds;

  GdkRGBA colour{};
  GtkStyleContext* style = gtk_widget_get_style_context(widget);
  gtk_style_context_get_color(style, gtk_style_context_get_state(style), &colour);
  cairo_save(cr);
  cairo_translate(cr, width / 2, height / 2);
  cairo_rotate(cr, turn * 2 * std::numbers::pi);
  cairo_scale(cr, scale, scale);
  cairo_translate(cr, -(icon->x + icon->width / 2), -(icon->y + icon->height / 2));
  for (const OutlineStep& step : icon->steps) {
    switch (step.kind) {
      case OutlineStep::Kind::move:
        cairo_move_to(cr, step.x, step.y);
        break;
      case OutlineStep::Kind::line:
        cairo_line_to(cr, step.x, step.y);
        break;
      case OutlineStep::Kind::curve:
        cairo_curve_to(cr, step.x1, step.y1, step.x2, step.y2, step.x, step.y);
        break;
      case OutlineStep::Kind::close:
        cairo_close_path(cr);
        break;
    }
  }
  gdk_cairo_set_source_rgba(cr, &colour);
  cairo_fill(cr);
  cairo_restore(cr);
  return TRUE;
}

gboolean tick(GtkWidget* widget, GdkFrameClock* /*clock*/, gpointer /*data*/) {
  gtk_widget_queue_draw(widget);
  return G_SOURCE_CONTINUE;
}

}  // namespace

GtkWidget* new_startup_spinner(int size) {
  auto drawn = theme_spinner(size);
  if (!drawn) {
    GtkWidget* spinner = gtk_spinner_new();
    gtk_widget_set_size_request(spinner, size, size);
    gtk_spinner_start(GTK_SPINNER(spinner));
    return spinner;
  }
  GtkWidget* area = gtk_drawing_area_new();
  gtk_widget_set_size_request(area, size, size);
  auto* held = new Spinner(std::move(*drawn));
  g_signal_connect_data(
      area, "draw", G_CALLBACK(draw), held,
      [](gpointer data, GClosure* /*closure*/) { delete static_cast<Spinner*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_widget_add_tick_callback(area, tick, nullptr, nullptr);
  return area;
}

}  // namespace quillpost_desktop
