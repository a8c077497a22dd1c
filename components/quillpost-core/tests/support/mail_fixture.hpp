#pragma once
// A Core whose store is filled the way synchronisation fills it: server folder lists, mail deltas and
// downloaded bodies, with MIME text written by the tests or read from the MIME component's fixtures.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core_fixture.hpp"
#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/model/folder.hpp"
#include "quillpost_contracts/provider/capability_set.hpp"

namespace quillpost_core::testing {

/// One server folder of a test account.
struct FolderSpec {
  std::string remote_id;
  std::optional<quillpost_contracts::model::FolderRole> role = std::nullopt;
  std::optional<std::string> parent = std::nullopt;
  bool can_remove_items = true;
  bool can_add_items = true;
  bool can_mark_seen = true;
  std::optional<std::string> owner = std::nullopt;
  std::optional<quillpost_contracts::model::FolderRole> shared_role = std::nullopt;
  bool is_virtual = false;
};

class MailFixture : public CoreFixture {
 protected:
  void SetUp() override;

  /// A connected server account with mail, server drafts and mail import, and the given identities
  /// (the account's own address first when none are given).
  std::int64_t add_account(
      const std::string& email,
      quillpost_contracts::model::AccountKind kind = quillpost_contracts::model::AccountKind::Imap,
      std::vector<quillpost_contracts::model::Identity> identities = {},
      std::optional<quillpost_contracts::provider::CapabilitySet> capabilities = std::nullopt);

  /// Applies the account's whole server folder list; answers folder ids by remote id.
  std::map<std::string, std::int64_t> add_folders(std::int64_t account,
                                                  const std::vector<FolderSpec>& folders);

  /// Stores a message as a mail delta would, and (unless `cached` is false) its downloaded body.
  std::int64_t add_message(std::int64_t account, std::int64_t folder, const std::string& remote_id,
                           const std::string& raw, std::int64_t received = 1'700'000'000, bool cached = true);

  /// A Local Folders folder.
  std::int64_t add_local_folder(const std::string& name);
  /// A Local Folders message row (no body) in `folder`.
  std::int64_t add_local_message(std::int64_t folder, const std::string& subject);

  /// The text of a fixture of the MIME component ("structure/html_only.eml").
  static std::string mime_fixture(const std::string& name);

  std::map<std::int64_t, std::string> tokens_;
  std::map<std::int64_t, std::string> folder_remote_;
  std::int64_t next_local_message_ = 900'000;
};

/// A small valid PNG of the given size.
std::string png_picture(std::uint32_t width, std::uint32_t height);

/// A message with the given headers and bodies: text only, HTML only, or multipart/alternative; each
/// picture becomes a related part with its content id; each attachment a mixed part.
struct MailSpec {
  std::string from = "Alice <alice@example.org>";
  std::string to = "bob@example.org";
  std::string cc;
  std::string reply_to;
  std::string subject = "Hello";
  std::string message_id;
  std::string in_reply_to;
  std::string references;
  std::string date = "Tue, 14 Nov 2023 22:13:20 +0000";
  std::optional<std::string> text = std::string("Hello Bob\n");
  std::optional<std::string> html;
  std::vector<std::pair<std::string, std::string>> pictures;     // content id, PNG bytes
  std::vector<std::pair<std::string, std::string>> attachments;  // file name, bytes
};
std::string build_mail(const MailSpec& spec);

}  // namespace quillpost_core::testing

#include "mail_fixture_impl.hpp"
