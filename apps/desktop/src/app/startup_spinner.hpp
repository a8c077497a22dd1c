#pragma once
// The spinner the main window shows while the store opens.

#include <gtk/gtk.h>

namespace quillpost_desktop {

/// A spinner `size` pixels square, turning. The icon theme's "process-working-symbolic" drawn with cairo in
/// the colour of the text around it, one turn a second, as GTK's own spinner draws it; GTK's would load
/// the SVG image loader and its library (about 6 MB of the process, kept for as long as it runs) for this
/// one icon. Where the theme's icon is no plain outline, GTK's spinner.
GtkWidget* new_startup_spinner(int size);

}  // namespace quillpost_desktop
