// The entries of the compose commands from attaching on (after sending), in the table's order.

#include "command_entries.hpp"

#include <span>
#include <vector>

#include "bodies.hpp"
#include "quillpost_contracts/model/draft.hpp"
#include "quillpost_core/mail/compose/inline_pictures.hpp"

namespace quillpost_ipc::commands {

// Lists the commands that attach files and pictures to a draft, preview its images and complete
// addresses. Both attach commands answer with the model::Draft, so a caller need not ask for it
// separately.
std::span<const CommandEntry> table_compose_files() {
  using namespace entry_types;
  namespace model = quillpost_contracts::model;
  using quillpost_core::compose::inline_pictures::ComposeImagePreview;
  // compose.attach takes a list of paths, compose.attach_inline a single one.
  static constexpr CommandEntry entries[] = {
      with_core<&compose_attach, model::Draft, Id, Strs>("compose.attach", "draft_id", "paths"),
      with_core<&compose_attach_inline, model::Draft, Id, Str>("compose.attach_inline", "draft_id", "path"),
      with_core<&compose_images, std::vector<ComposeImagePreview>, Id>("compose.images", "draft_id"),
      unsupported<std::vector<model::Address>, Str>("compose.autocomplete", "prefix"),
  };
  // The length of four comes from the array itself.
  return entries;
}

}  // namespace quillpost_ipc::commands
