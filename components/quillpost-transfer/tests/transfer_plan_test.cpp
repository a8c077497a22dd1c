// The plan of a mail transfer in its stored JSON form, and the engine's reading of it from job options.

#include <gtest/gtest.h>

#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/model/json_value.hpp"
#include "quillpost_transfer/transfer_plan.hpp"

namespace quillpost_transfer {
namespace {

namespace qt = quillpost_store::transfers;
using quillpost_contracts::identity::Fingerprint;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::model::Importance;
using quillpost_contracts::model::JsonValue;
using quillpost_contracts::provider::ProviderError;

// The first source fills every optional member and the second leaves them empty, so one plan
// covers both written forms.
qt::TransferPlan sample_plan() {
  qt::TransferPlan plan;
  plan.target = RemoteRef{LocalId::from_row(7), "Archive", std::nullopt};
  qt::TransferSource cached;
  cached.subject = "Quarterly report";
  cached.id = LocalId::from_row(12);
  cached.remote = RemoteRef{LocalId::from_row(3), "INBOX;1;42", std::string("rev-9")};
  cached.folder_id = LocalId::from_row(4);
  cached.size = 2048;
  Fingerprint digest;
  // Each byte differs from its neighbours (0, 7, 14 and so on), so a digest read back in another
  // order would not compare equal.
  for (std::size_t i = 0; i < digest.bytes.size(); ++i) digest.bytes[i] = static_cast<std::uint8_t>(i * 7);
  cached.cached = digest;
  // Given in seconds but written as a UTC time text, while followup_due below stays a plain number
  // in the JSON.
  cached.meta.received_at.unix_seconds = 1'700'000'000;
  cached.meta.flags.seen = true;
  cached.meta.flags.flagged = true;
  cached.meta.keywords = {"$Label1", "project"};
  cached.importance = Importance::High;
  cached.categories = {LocalId::from_row(2), LocalId::from_row(5)};
  cached.followup_due = 1'700'086'400;
  cached.followup_done = false;
  // The subject, digest, metadata and categories keep their defaults, and neither a revision nor a
  // follow-up date is set.
  qt::TransferSource bare;
  bare.id = LocalId::from_row(13);
  bare.remote = RemoteRef{LocalId::from_row(3), "INBOX;1;43", std::nullopt};
  bare.folder_id = LocalId::from_row(4);
  bare.size = 10;
  bare.importance = Importance::Low;
  bare.followup_done = true;
  plan.sources = {cached, bare};
  return plan;
}

TEST(TransferPlan, WritesCompactlyInMemberOrderAndReadsBackEqual) {
  const qt::TransferPlan plan = sample_plan();
  const std::string text = plan.serialize();
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // that the text begins with this. It fixes the member order, the lack of spaces and the writing
  // of ids as strings.
  EXPECT_EQ(text.rfind(R"({"version":1,"target":{"account_id":"7","remote_id":"Archive","remote_rev":null},)"
                       R"("sources":[{"subject":"Quarterly report","id":"12",)",
                       0),
            0u)
      << text;
  // The remaining members are looked for as fragments, so their place in the text is left open
  // here.
  EXPECT_NE(text.find(R"("received_at":"2023-11-14T22:13:20Z")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("importance":"High")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("importance":"Low")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("categories":["2","5"],"followup_due":1700086400,"followup_done":false)"),
            std::string::npos)
      << text;
  // A message without a stored body or follow-up keeps its nulls.
  EXPECT_NE(text.find(R"("cached":null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("followup_due":null,"followup_done":true)"), std::string::npos) << text;

  auto read = qt::TransferPlan::deserialize(text);
  ASSERT_TRUE(read) << read.error().debug_string();
  // Equality of the whole plan also covers members that no fragment above looks for, such as the
  // flags, the keywords and the digest.
  EXPECT_EQ(*read, plan);
  // The same text takes the engine's route: first parsed into a generic JSON value, then read as a
  // plan. value() throws if the text is not JSON.
  auto from_options = read_transfer_plan_value(quillpost_contracts::json::read_json<JsonValue>(text).value());
  ASSERT_TRUE(from_options);
  EXPECT_EQ(*from_options, plan);
}

/// A plan text with one source, whose members after `id` are given by `source_tail`.
std::string plan_text(const std::string& source_members, const std::string& top_extra = "") {
  // The pieces are joined as they are, so source_members must bring its own commas and top_extra
  // must start with one.
  return R"({"version":1,"target":{"account_id":"7","remote_id":"Archive","remote_rev":null},"sources":[{)" +
         source_members + "}]" + top_extra + "}";
}

// A whole member without a comma after it, so the cases add "," before what follows.
const std::string kMeta =
    R"("meta":{"received_at":"2023-11-14T22:13:20Z","flags":{"seen":false,)"
    R"("flagged":false,"answered":false,"forwarded":false,"draft":false,"deleted":false,)"
    R"("junk":false},"keywords":[]})";
// Ends with a comma, unlike kMeta and kTail, so size or meta can follow directly.
const std::string kRequired = R"("id":"12","remote":{"account_id":"3","remote_id":"m","remote_rev":null},)"
                              R"("folder_id":"4",)";
// Leaves out followup_due, which makes each case built on it also a reading without that member.
const std::string kTail = R"("importance":"Normal","categories":[],"followup_done":false)";

TEST(TransferPlan, ReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  // Unknown members are treated differently by level: "snippet" inside a source is read over,
  // while "extra" beside the sources refuses the plan. Size, and keywords within meta, may not be
  // missing, but subject, cached and followup_due may. The version has to fit a byte, so 256 is
  // refused, yet 2 reads although plans are written with 1. A refused case departs from a readable
  // text in one point, so that its refusal can be traced to that point.
  const std::vector<Case> cases = {
      {"every member",
       plan_text(R"("subject":"s",)" + kRequired + R"("size":5,"cached":null,)" + kMeta + "," +
                 R"("importance":"Normal","categories":[],"followup_due":null,"followup_done":false)"),
       true},
      {"subject, cached and follow-up date may be missing",
       plan_text(kRequired + R"("size":5,)" + kMeta + "," + kTail), true},
      {"an unknown source member is read over",
       plan_text(kRequired + R"("size":5,"snippet":"Hello",)" + kMeta + "," + kTail), true},
      {"a source without size", plan_text(kRequired + kMeta + "," + kTail), false},
      {"a negative size", plan_text(kRequired + R"("size":-1,)" + kMeta + "," + kTail), false},
      {"importance as a number",
       plan_text(kRequired + R"("size":5,)" + kMeta + R"(,"importance":1,)" +
                 R"("categories":[],"followup_done":false)"),
       false},
      {"a meta without keywords",
       plan_text(kRequired +
                 R"("size":5,"meta":{"received_at":"2023-11-14T22:13:20Z","flags":{"seen":false,)"
                 R"("flagged":false,"answered":false,"forwarded":false,"draft":false,"deleted":false,)"
                 R"("junk":false}},)" +
                 kTail),
       false},
      {"a cached digest of 31 bytes",
       plan_text(kRequired +
                 R"("size":5,"cached":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,)"
                 R"(23,24,25,26,27,28,29,30,31],)" +
                 kMeta + "," + kTail),
       false},
      {"an unknown top-level member",
       plan_text(kRequired + R"("size":5,)" + kMeta + "," + kTail, R"(,"extra":1)"), false},
      {"a version beyond a byte",
       R"({"version":256,"target":{"account_id":"7","remote_id":"A","remote_rev":null},)"
       R"("sources":[]})",
       false},
      {"a later version still reads",
       R"({"version":2,"target":{"account_id":"7","remote_id":"A","remote_rev":null},)"
       R"("sources":[]})",
       true},
  };
  for (const auto& c : cases) {
    // Each text is read twice, directly and through the engine, and both readings must agree on
    // whether it is a plan.
    auto read = qt::TransferPlan::deserialize(c.text);
    EXPECT_EQ(read.has_value(), c.reads) << c.name << ": " << (read ? "" : read.error().debug_string());
    auto value = quillpost_contracts::json::read_json<JsonValue>(c.text);
    // Even the refused texts must be valid JSON, so a refusal comes from the plan's rules and not
    // from a syntax error.
    ASSERT_TRUE(value) << c.name;
    auto engine = read_transfer_plan_value(*value);
    EXPECT_EQ(engine.has_value(), c.reads) << c.name;
    if (!engine) {
      // The engine drops the reader's detail.
      EXPECT_EQ(engine.error(), TransferError::provider(ProviderError::protocol("Invalid transfer plan")))
          << c.name;
    }
  }
  // Reading without the optional members is not enough; they must also come out as an empty
  // subject, no digest and no follow-up date.
  auto missing = qt::TransferPlan::deserialize(plan_text(kRequired + R"("size":5,)" + kMeta + "," + kTail));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->sources.at(0).subject, "");
  EXPECT_FALSE(missing->sources.at(0).cached);
  EXPECT_FALSE(missing->sources.at(0).followup_due);
}

}  // namespace
}  // namespace quillpost_transfer
