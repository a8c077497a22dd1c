// JSON forms of drafts, draft attachments and compose kinds, and the own-address check.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_outcomes.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/json/tree.hpp"
#include "quillpost_contracts/model/draft.hpp"
#include "quillpost_contracts/support/address_equality.hpp"

namespace quillpost_contracts::json {
namespace {

using test_helpers::tree_outcome;

using identity::LocalId;
using namespace model;  // NOLINT(google-build-using-namespace): test brevity

// Shared by the golden text and the reader table, where it is what a draft without an options
// member is expected to contain.
const std::string kDefaultOptions =
    R"({"priority":"Normal","request_read_receipt":false,"request_delivery_receipt":false,"sender_mode":"Own","delegated_owner":null,"delegated_identity":null})";
// The tail of the unknown field error, listing the names in field order; adding or moving a draft
// field changes this text.
const std::string kDraftNames =
    "expected one of `options`, `id`, `revision`, `account_id`, `identity_email`, `to`, `cc`, `bcc`, "
    "`subject`, `text`, `html`, `in_reply_to`, `references`, `attachments`";

// A draft that has not been stored: id and revision stay unset and are written as null. Only the
// account, sender address, subject and text differ from the defaults.
Draft new_draft() {
  Draft d;
  d.account_id = LocalId::from_row(1);
  d.identity_email = "me@example.org";
  d.subject = "S";
  d.text = "T";
  return d;
}

const std::string kNewDraftText =
    R"({"options":)" + kDefaultOptions +
    R"(,"id":null,"revision":null,"account_id":"1","identity_email":"me@example.org",)"
    R"("to":[],"cc":[],"bcc":[],"subject":"S","text":"T","html":null,"in_reply_to":null,)"
    R"("references":[],"attachments":[]})";

TEST(JsonDraft, GoldenInFieldOrderAndTreeOrder) {
  EXPECT_EQ(to_json_text(new_draft()), kNewDraftText);
  // The tree text sorts the members, including those inside options, so account_id comes first
  // here while options leads the direct text.
  EXPECT_EQ(
      dump_tree(to_tree(new_draft())),
      R"({"account_id":"1","attachments":[],"bcc":[],"cc":[],"html":null,"id":null,"identity_email":"me@example.org",)"
      R"("in_reply_to":null,"options":{"delegated_identity":null,"delegated_owner":null,"priority":"Normal",)"
      R"("request_delivery_receipt":false,"request_read_receipt":false,"sender_mode":"Own"},"references":[],)"
      R"("revision":null,"subject":"S","text":"T","to":[]})");
  Draft d = new_draft();
  d.id = LocalId::from_row(3);
  // 4294967295 is the largest u32 and must be written as a plain number without changing sign; the
  // reader table refuses the next value up.
  d.revision = 4294967295u;
  // The empty braces leave the fingerprint at its default value, and the file name is absent while
  // the content ID is set. Both round trips below must keep that difference.
  d.attachments = {DraftAttachment{LocalId::from_row(8), {}, "2", std::nullopt, "text/plain", 5, "cid1"}};
  auto text = to_json_text(d);
  EXPECT_NE(text.find(R"("id":"3","revision":4294967295,)"), std::string::npos);
  EXPECT_EQ(read_json<Draft>(text).value(), d);
  EXPECT_EQ(from_tree<Draft>(to_tree(d)).value(), d);
}

TEST(JsonDraft, ReaderTable) {
  // The members without the surrounding braces, so that a row can put one more member in front of
  // an otherwise complete draft.
  const std::string required =
      R"("account_id":"1","identity_email":"e","to":[],"cc":[],"bcc":[],"subject":"s","text":"t","references":[],"attachments":[])";
  // Missing options take their defaults and an empty object is accepted, but null is refused.
  // Unlike events, drafts refuse unknown members, both at the top level and within options. The
  // options may be a short array, yet the draft's own array needs all 14 elements. An empty array
  // is reported as length 1, so the number in that message need not equal the elements supplied.
  const std::pair<std::string, std::string> cases[] = {
      {"{" + required + "}",
       R"({"options":)" + kDefaultOptions +
           R"(,"id":null,"revision":null,"account_id":"1","identity_email":"e","to":[],"cc":[],"bcc":[],"subject":"s","text":"t","html":null,"in_reply_to":null,"references":[],"attachments":[]})"},
      {R"({"options":{},)" + required + "}", "<ok>"},
      {R"({"options":null,)" + required + "}", "invalid type: null, expected struct ComposeOptions"},
      {R"({"options":{"priority":"High","importance":"High"},)" + required + "}",
       "unknown field `importance`, expected one of `priority`, `request_read_receipt`, "
       "`request_delivery_receipt`, "
       "`sender_mode`, `delegated_owner`, `delegated_identity`"},
      {R"({"from":"x",)" + required + "}", "unknown field `from`, " + kDraftNames},
      {R"({"account_id":"1","identity_email":"e","to":[],"cc":[],"bcc":[],"subject":"s","text":"t","attachments":[]})",
       "missing field `references`"},
      {R"({"identity_email":"e","to":[],"cc":[],"bcc":[],"text":"t","references":[],"attachments":[]})",
       "missing field `account_id`"},
      {R"({"revision":4294967296,)" + required + "}", "invalid value: integer `4294967296`, expected u32"},
      {R"({"to":null,"account_id":"1"})", "invalid type: null, expected a sequence"},
      {"[]", "invalid length 1, expected struct Draft with 14 elements"},
      {R"([{},null,null,"1","e"])", "invalid length 5, expected struct Draft with 14 elements"},
      {R"([{},null,null,"1","e",[],[],[],"s","t",null,null,[],[],1])",
       "invalid length 15, expected fewer elements in array"},
      {R"([["High",true],null,null,"1","e",[],[],[],"s","t",null,null,[],[]])", "<ok>"},
      {"\"draft\"", "invalid type: string \"draft\", expected struct Draft"},
  };
  for (const auto& [input, expected] : cases) {
    std::string got = tree_outcome<Draft>(input);
    // Rows marked "<ok>" only check that the result starts like a written draft; an error text
    // would not begin with that member. The other rows compare the full result.
    if (expected == "<ok>") {
      EXPECT_EQ(got.rfind("{\"options\":", 0), 0u) << input << " -> " << got;
    } else {
      EXPECT_EQ(got, expected) << input;
    }
  }
  // In a tree the members are met in byte order: "account_id" sorts before "bcc".
  EXPECT_EQ(tree_outcome<Draft>(R"({"bcc":5,"account_id":"x"})"), "ID must contain decimal digits");
}

TEST(JsonDraftAttachment, ReaderTable) {
  // Kept as JSON text because the fingerprint is written as an array of numbers, not as a string;
  // the same text must reappear in the output.
  const std::string fp = "[1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]";
  // File name and content ID may be left out of an object and are written as null, but an array of
  // six is refused even though the missing seventh is the optional content ID. A size of -1 has
  // the right type but is out of range, while 1.5 is the wrong type, hence the two messages.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"source_id":"8","fingerprint":)" + fp + R"(,"part_id":"2","mime_type":"a/b","size":3})",
       R"({"source_id":"8","fingerprint":)" + fp +
           R"(,"part_id":"2","filename":null,"mime_type":"a/b","size":3,"content_id":null})"},
      {R"({"source_id":"8","fingerprint":)" + fp +
           R"(,"part_id":"2","filename":null,"mime_type":"a/b","size":3})",
       R"({"source_id":"8","fingerprint":)" + fp +
           R"(,"part_id":"2","filename":null,"mime_type":"a/b","size":3,"content_id":null})"},
      {R"({"source_id":"8","fingerprint":)" + fp + R"(,"part_id":"2","mime_type":"a/b","size":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"source_id":"8","fingerprint":)" + fp + R"(,"part_id":"2","mime_type":"a/b","size":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"fingerprint":)" + fp + "}", "missing field `source_id`"},
      {R"({"source_id":"8","part_id":"2"})", "missing field `fingerprint`"},
      {R"({"source_id":"8","fingerprint":)" + fp + R"(,"part_id":"2","mime_type":"a/b","size":3,"name":"x"})",
       "unknown field `name`, expected one of `source_id`, `fingerprint`, `part_id`, `filename`, "
       "`mime_type`, `size`, `content_id`"},
      {R"(["8",)" + fp + R"(,"2",null,"a/b",3])",
       "invalid length 6, expected struct DraftAttachment with 7 elements"},
      {"1", "invalid type: integer `1`, expected struct DraftAttachment"},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(tree_outcome<DraftAttachment>(input), expected) << input;
}

TEST(JsonComposeKind, ReaderTable) {
  // A kind may be a plain string or an object with one member whose value is null; both are
  // written back as the string. Any other value in the object is refused, as is an empty object,
  // and names are matched by case.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("Reply")", R"("Reply")"},
      {R"({"Reply":null})", R"("Reply")"},
      {R"("reply")", "unknown variant `reply`, expected one of `New`, `Reply`, `ReplyAll`, `Forward`"},
      {R"({"Reply":1})", "invalid type: integer `1`, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {"[]", "invalid type: sequence, expected string or map"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(tree_outcome<ComposeKind>(input), expected) << input;
}

TEST(AddressEquality, SplitsAtTheLastAtSign) {
  // Taking the last at sign makes "a@b" the local part and leaves "C" and "c" as domains, which
  // compare equal regardless of case.
  EXPECT_TRUE(support::addresses_equal("a@b@C", "a@b@c"));
  // Without an at sign there is no domain to compare loosely, so the text must match exactly, case
  // included.
  EXPECT_FALSE(support::addresses_equal("local", "LOCAL"));
  EXPECT_TRUE(support::addresses_equal("local", "local"));
}

}  // namespace
}  // namespace quillpost_contracts::json
