#pragma once
// Names the program is known by: its identifier, its URL schemes and the origin of its pages.

#include <string_view>

namespace quillpost_desktop {

/// The reverse-DNS application identifier (GApplication id, configuration and data directory
/// name, and the drive sign-in's redirect scheme).
inline constexpr std::string_view kApplicationId = "org.quillpost.Quillpost";
/// The product's own link scheme: quillpost://message/<id>, quillpost://event/<id>.
inline constexpr std::string_view kRouteScheme = "quillpost";
/// The scheme the interface is served under; never handed out to the desktop.
inline constexpr std::string_view kAssetScheme = "quillpost-app";
/// The only host of the asset scheme.
inline constexpr std::string_view kAssetHost = "app";
/// The origin every window's page must have.
inline constexpr std::string_view kAppOrigin = "quillpost-app://app";
inline constexpr std::string_view kProductName = "Quillpost";
/// The package name; the desktop entry the package installs is this name followed by ".desktop".
inline constexpr std::string_view kPackageName = "quillpost-desktop";

}  // namespace quillpost_desktop
