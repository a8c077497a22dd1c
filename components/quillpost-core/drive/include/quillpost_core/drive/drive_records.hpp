#pragma once
// The records of the file drive that the page exchanges with the "drive." commands. Drive identifiers are
// the drive service's own texts, not row identifiers.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "quillpost_contracts/reflect.hpp"

namespace quillpost_core::drive {

inline constexpr std::string_view kDriveModule = "quillpost_core::drive";

/// The drive link of an account.
struct DriveLinkStatus {
  std::string url;
  /// The address of the saved drive sign-in; none without one.
  std::optional<std::string> linked_as;
  /// A sign-in started by "drive.start_link" is pending (less than 600 seconds old).
  bool linking = false;
  std::optional<std::string> error;

  friend bool operator==(const DriveLinkStatus&, const DriveLinkStatus&) = default;
  friend constexpr auto describe(std::type_identity<DriveLinkStatus>) {
    namespace r = quillpost_contracts::reflect;
    using S = DriveLinkStatus;
    return r::record<S>({"DriveLinkStatus", kDriveModule}, r::field("url", &S::url),
                        r::field("linked_as", &S::linked_as), r::field("linking", &S::linking),
                        r::field("error", &S::error));
  }
};

/// A space of the drive.
struct DriveSpace {
  std::string id;
  std::string name;
  std::string kind;
  std::string permission;
  std::string root_node_id;

  friend bool operator==(const DriveSpace&, const DriveSpace&) = default;
  friend constexpr auto describe(std::type_identity<DriveSpace>) {
    namespace r = quillpost_contracts::reflect;
    using S = DriveSpace;
    return r::record<S>({"DriveSpace", kDriveModule}, r::field("id", &S::id), r::field("name", &S::name),
                        r::field("kind", &S::kind), r::field("permission", &S::permission),
                        r::field("root_node_id", &S::root_node_id));
  }
};

/// A file or folder of the drive; "file" as `kind` marks a file.
struct DriveNode {
  std::string id;
  std::string space_id;
  std::optional<std::string> parent_id;
  std::string name;
  std::string kind;
  std::uint64_t size_bytes = 0;

  friend bool operator==(const DriveNode&, const DriveNode&) = default;
  friend constexpr auto describe(std::type_identity<DriveNode>) {
    namespace r = quillpost_contracts::reflect;
    using N = DriveNode;
    return r::record<N>({"DriveNode", kDriveModule}, r::field("id", &N::id),
                        r::field("space_id", &N::space_id), r::field("parent_id", &N::parent_id),
                        r::field("name", &N::name), r::field("kind", &N::kind),
                        r::field("size_bytes", &N::size_bytes));
  }
};

/// A drive folder that recently received saved mail.
struct DriveRecentFolder {
  std::string folder_id;
  std::string space_id;
  std::string space_name;
  std::vector<std::string> path;

  friend bool operator==(const DriveRecentFolder&, const DriveRecentFolder&) = default;
  friend constexpr auto describe(std::type_identity<DriveRecentFolder>) {
    namespace r = quillpost_contracts::reflect;
    using F = DriveRecentFolder;
    return r::record<F>({"DriveRecentFolder", kDriveModule}, r::field("folder_id", &F::folder_id),
                        r::field("space_id", &F::space_id), r::field("space_name", &F::space_name),
                        r::field("path", &F::path));
  }
};

}  // namespace quillpost_core::drive
