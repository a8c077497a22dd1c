#include <gtest/gtest.h>

#include <string>

#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/support/import_outcome.hpp"
#include "quillpost_contracts/support/remote_message.hpp"
#include "quillpost_contracts/support/send_receipt.hpp"
#include "quillpost_contracts/support/smtp_envelope.hpp"

namespace quillpost_contracts::support {
namespace {

identity::RemoteRef ref(std::string id) {
  return {identity::LocalId::from_row(3), std::move(id), std::nullopt};
}

TEST(SupportRecords, StoredFormsUseTheirFieldNamesInOrder) {
  SmtpEnvelope envelope{true, "ann@example.org", {"bob@example.org", "cy@example.org"}};
  auto envelope_text = json::to_json_text(envelope);
  EXPECT_EQ(
      envelope_text,
      R"({"request_delivery_receipt":true,"from":"ann@example.org","to":["bob@example.org","cy@example.org"]})");
  EXPECT_EQ(json::read_json<SmtpEnvelope>(envelope_text).value(), envelope);

  SendReceipt none;
  EXPECT_EQ(json::to_json_text(none), R"({"message_id":null,"remote":null})");
  SendReceipt full{"<id@example.org>", ref("m1")};
  EXPECT_EQ(json::read_json<SendReceipt>(json::to_json_text(full)).value(), full);
}

TEST(SupportRecords, RemoteMessageRoundTripsWithFlagsImportanceAndAttachments) {
  RemoteMessage m;
  m.remote = ref("m1");
  m.folder = ref("f1");
  m.size = 1234;
  m.received_at = DateTime{1709294400, 0};
  m.subject = "Hello";
  m.flags.seen = true;
  m.importance = model::Importance::High;
  m.has_attachments = true;
  model::AttachmentMeta a;
  a.part_id = "2";
  m.attachments.push_back(a);
  auto text = json::to_json_text(m);
  EXPECT_NE(text.find(R"("flags":{"seen":true,"flagged":false,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("importance":"High")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("blob_ref":null)"), std::string::npos) << text;
  EXPECT_EQ(json::read_json<RemoteMessage>(text).value(), m);
}

TEST(SupportRecords, ImportOutcomeIsTaggedByVariant) {
  auto imported = ImportOutcome::imported(ref("m7"));
  auto present = ImportOutcome::already_present(ref("m8"));
  EXPECT_TRUE(json::to_json_text(imported).starts_with(R"({"Imported":{)"));
  EXPECT_TRUE(json::to_json_text(present).starts_with(R"({"AlreadyPresent":{)"));
  EXPECT_EQ(json::read_json<ImportOutcome>(json::to_json_text(present)).value(), present);
  EXPECT_EQ(present.remote(), ref("m8"));
  EXPECT_FALSE(present.is_imported());
}

}  // namespace
}  // namespace quillpost_contracts::support
