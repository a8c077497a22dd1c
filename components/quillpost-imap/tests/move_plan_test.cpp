// The prepared-move plan: its JSON form, the consistency checks made when a prepared reference comes back,
// and the slots that refuse a wrong reference before any network work (the provider has no connection
// parameters, so reaching the network would fail differently).

#include <gtest/gtest.h>

#include "folder_actions_internal.hpp"
#include "quillpost_imap/imap_provider.hpp"
#include "quillpost_imap/move_plan.hpp"
#include "quillpost_platform/runtime.hpp"

namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::provider::ProviderErrorKind;
using quillpost_imap::MovePlan;
using quillpost_imap::MoveWitness;

// The name carries a marker, _quillpost_ and 32 hexadecimal digits, which load_move_plan requires
// of a target in Trash.
constexpr const char* kTarget = "Trash/Old_quillpost_0123456789abcdef0123456789abcdef";

// A consistent plan that the tests below alter one rule at a time. Each witness holds a folder's
// old name, its new name and its UIDVALIDITY; the part after the source, here /Q1, is carried over
// to the target unchanged.
MovePlan trash_plan() {
  MovePlan p;
  p.version = MovePlan::kIntoTrash;
  p.source = "Projects/Old";
  p.target = kTarget;
  p.trash = "Trash";
  p.delimiter = "/";
  p.witnesses = {{"Projects/Old", kTarget, 11}, {"Projects/Old/Q1", std::string(kTarget) + "/Q1", 12}};
  return p;
}

TEST(MovePlanJson, WritesCompactlyInKeyOrderAndReadsBothForms) {
  MovePlan p = trash_plan();
  p.source = "Pro\"jects\\Old";
  // Only the first witness follows the changed source, and the second still starts with
  // Projects/Old. The reader accepts this because it checks the shape alone; whether the names
  // agree is for load_move_plan to judge.
  p.witnesses.front().old_name = p.source;
  const std::string text = quillpost_imap::write_move_plan(p);
  EXPECT_EQ(text,
            std::string("{\"version\":1,\"source\":\"Pro\\\"jects\\\\Old\",\"target\":\"") + kTarget +
                "\",\"trash\":\"Trash\",\"delimiter\":\"/\",\"witnesses\":[[\"Pro\\\"jects\\\\Old\",\"" +
                kTarget + "\",11],[\"Projects/Old/Q1\",\"" + kTarget + "/Q1\",12]]}");
  EXPECT_EQ(quillpost_imap::read_move_plan(text), p);
  // The array form has no keys, so position gives the meaning: version, source, target, trash,
  // delimiter, witnesses. The UIDVALIDITY here is the largest that 32 bits hold.
  const auto array = quillpost_imap::read_move_plan(R"([2, "A", "B", "", ".", [["A", "B", 4294967295]]])");
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->version, 2);
  EXPECT_EQ(array->witnesses, (std::vector<MoveWitness>{{"A", "B", 4294967295u}}));
}

TEST(MovePlanJson, RefusesOtherShapes) {
  // Unknown and missing keys are both refused, so a plan is never filled up with defaults. 256 is
  // just past eight bits for the version, and 4294967296 just past 32 bits for a UIDVALIDITY.
  const char* bad[] = {
      R"({"version":2,"source":"A","target":"B","trash":"","delimiter":".","witnesses":[],"extra":1})",
      R"({"version":2,"source":"A","target":"B","trash":"","delimiter":"."})",
      R"({"version":2,"source":"A","source":"A","target":"B","trash":"","delimiter":"."})",
      R"({"version":256,"source":"A","target":"B","trash":"","delimiter":".","witnesses":[]})",
      R"({"version":-1,"source":"A","target":"B","trash":"","delimiter":".","witnesses":[]})",
      R"({"version":2,"source":1,"target":"B","trash":"","delimiter":".","witnesses":[]})",
      R"({"version":2,"source":"A","target":"B","trash":"","delimiter":".","witnesses":[["A","B"]]})",
      R"({"version":2,"source":"A","target":"B","trash":"","delimiter":".","witnesses":[["A","B",4294967296]]})",
      R"([2,"A","B","","."])",
      "not json",
  };
  for (const char* text : bad) EXPECT_FALSE(quillpost_imap::read_move_plan(text).has_value()) << text;
}

class LoadedPlan : public ::testing::Test {
 protected:
  quillpost_imap::ImapProvider provider_{LocalId::from_row(1)};

  // Builds the reference as a caller hands it back: remote_id is the plan's source and remote_rev
  // carries the plan as JSON. The account matches provider_, so a refusal comes from the plan and
  // not from the account check.
  RemoteRef prepared(const MovePlan& p) {
    return RemoteRef{LocalId::from_row(1), p.source, quillpost_imap::write_move_plan(p)};
  }
};

TEST_F(LoadedPlan, AcceptsConsistentPlans) {
  EXPECT_TRUE(quillpost_imap::mail::load_move_plan(provider_, prepared(trash_plan())).has_value());
  // A rename at the top level: neither name has a parent, trash stays empty and the delimiter is a
  // dot. Old.Sub must become New.Sub, the target followed by the rest of the old name.
  MovePlan top;
  top.version = MovePlan::kRename;
  top.source = "Old";
  top.target = "New";
  top.delimiter = ".";
  top.witnesses = {{"Old", "New", 1}, {"Old.Sub", "New.Sub", 2}};
  EXPECT_TRUE(quillpost_imap::mail::load_move_plan(provider_, prepared(top)).has_value());
  // A folder named the source and the delimiter alone lies under the source too.
  top.witnesses.push_back({"Old.", "New.", 3});
  EXPECT_TRUE(quillpost_imap::mail::load_move_plan(provider_, prepared(top)).has_value());
}

TEST_F(LoadedPlan, RefusesInconsistentPlansAsConflict) {
  struct Case {
    const char* what;
    void (*change)(MovePlan&);
  };
  // Where a case changes the target it rewrites the witnesses to match, so that they do not cause
  // the refusal in place of the target.
  const Case cases[] = {
      {"version 3", [](MovePlan& p) { p.version = 3; }},
      {"empty delimiter", [](MovePlan& p) { p.delimiter.clear(); }},
      {"no witnesses", [](MovePlan& p) { p.witnesses.clear(); }},
      {"UIDVALIDITY 0", [](MovePlan& p) { p.witnesses.back().uidvalidity = 0; }},
      {"target without marker",
       [](MovePlan& p) {
         // The target still lies under Trash and the witness agrees with it; what it lacks is the
         // marker.
         p.target = "Trash/Old";
         p.witnesses = {{"Projects/Old", "Trash/Old", 11}};
       }},
      {"target outside Trash",
       [](MovePlan& p) {
         p.target = "Other/Old_quillpost_1";
         p.witnesses = {{"Projects/Old", p.target, 11}};
       }},
      {"rename into another parent",
       [](MovePlan& p) {
         // A rename may change only the last level. The parent goes from Projects to Elsewhere
         // here, which would be a move.
         p.version = MovePlan::kRename;
         p.trash.clear();
         p.target = "Elsewhere/New";
         p.witnesses = {{"Projects/Old", "Elsewhere/New", 11}};
       }},
      {"no witness of the source", [](MovePlan& p) { p.witnesses.erase(p.witnesses.begin()); }},
      {"witness outside the subtree",
       [](MovePlan& p) {
         // Projects/Older begins with the letters of Projects/Old, but the next character is not
         // the delimiter, so a bare prefix comparison would wrongly take it in.
         p.witnesses.push_back({"Projects/Older", "X", 3});
       }},
      {"witness with a wrong new name", [](MovePlan& p) { p.witnesses.back().new_name = "Trash/Q1"; }},
      {"control character in the target",
       [](MovePlan& p) {
         p.target += "\x01";
         p.witnesses = {{"Projects/Old", p.target, 11}};
       }},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh plan, so changes do not add up.
    MovePlan p = trash_plan();
    c.change(p);
    const auto loaded = quillpost_imap::mail::load_move_plan(provider_, prepared(p));
    ASSERT_FALSE(loaded.has_value()) << c.what;
    EXPECT_EQ(loaded.error().kind(), ProviderErrorKind::Conflict) << c.what;
  }
  // The plan belongs to another folder than the reference.
  RemoteRef other = prepared(trash_plan());
  // The plan itself is still consistent; only its source no longer equals the reference's
  // remote_id.
  other.remote_id = "Projects/Other";
  EXPECT_EQ(quillpost_imap::mail::load_move_plan(provider_, other).error().kind(),
            ProviderErrorKind::Conflict);
  other = prepared(trash_plan());
  // Without remote_rev there is no plan to load, which is a conflict as well and not a separate
  // kind of error.
  other.remote_rev.reset();
  EXPECT_EQ(quillpost_imap::mail::load_move_plan(provider_, other).error().kind(),
            ProviderErrorKind::Conflict);
}

TEST_F(LoadedPlan, SlotsRefuseTheWrongKindOfReferenceBeforeAnyNetworkWork) {
  quillpost_platform::Runtime rt;
  // A rename plan has an empty trash and keeps the parent Projects, so it is refused below for its
  // use and not for its contents.
  MovePlan rename = trash_plan();
  rename.version = MovePlan::kRename;
  rename.trash.clear();
  rename.target = "Projects/New";
  rename.witnesses = {{"Projects/Old", "Projects/New", 11}};
  const RemoteRef plain{LocalId::from_row(1), "Projects/Old", std::nullopt};

  EXPECT_EQ(rt.block_on(provider_.delete_folder(plain)).error().kind(), ProviderErrorKind::Conflict);
  // A valid plan of the wrong kind is refused too: delete_folder does not take a rename, and
  // rename_folder below does not take a move into Trash.
  EXPECT_EQ(rt.block_on(provider_.delete_folder(prepared(rename))).error().kind(),
            ProviderErrorKind::Conflict);
  EXPECT_EQ(rt.block_on(provider_.rename_folder(prepared(trash_plan()), "Old")).error().kind(),
            ProviderErrorKind::Conflict);
  // The prepared rename is for "New", not for another name.
  EXPECT_EQ(rt.block_on(provider_.rename_folder(prepared(rename), "Newer")).error().kind(),
            ProviderErrorKind::Conflict);
  EXPECT_EQ(rt.block_on(provider_.apply_folder_plan(plain, {}, {})).error().kind(),
            ProviderErrorKind::Conflict);
  // A plain reference carries no plan, so the new name itself is judged, and the error is a
  // protocol error instead of a conflict. Both slashes are refused whatever delimiter the server
  // uses, since none is known without a connection. C2 85 is the control character U+0085.
  for (const char* name : {"", "a/b", "a\\b", "tab\there", "c1\xC2\x85"}) {
    const auto r = rt.block_on(provider_.rename_folder(plain, name));
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error(), quillpost_contracts::provider::ProviderError::protocol("Invalid folder name"))
        << name;
  }
  // References of another account are refused by every slot.
  const RemoteRef foreign{LocalId::from_row(2), "Trash/Old", std::nullopt};
  // The Auth kind shows that the account is compared before anything else is done with the
  // reference.
  EXPECT_EQ(rt.block_on(provider_.delete_folder_permanently(foreign)).error().kind(),
            ProviderErrorKind::Auth);
  EXPECT_EQ(rt.block_on(provider_.empty_trash_recursively(foreign)).error().kind(), ProviderErrorKind::Auth);
  EXPECT_EQ(rt.block_on(provider_.prepare_folder_trash(foreign)).error().kind(), ProviderErrorKind::Auth);
}

TEST(FolderSubtree, TakesTheFolderAndWhatLiesUnderItInListingOrder) {
  std::vector<quillpost_contracts::support::RemoteFolder> folders;
  // The names are deliberately out of order, with a child ahead of its parent, so a result that
  // was sorted or started with the root would fail. Projects is above the folder and
  // Projects/Older beside it, so both are left out, while Projects/Old/ counts as under it.
  for (const char* name : {"Projects/Old/Q1", "Projects", "Projects/Older", "Projects/Old", "Projects/Old/",
                           "Projects/Old/Q1/x"}) {
    quillpost_contracts::support::RemoteFolder f;
    f.remote.remote_id = name;
    folders.push_back(f);
  }
  std::vector<std::string> names;
  for (const auto* f : quillpost_imap::folder_actions::collect_subtree_folders(folders, "Projects/Old", "/"))
    names.push_back(f->remote.remote_id);
  EXPECT_EQ(names, (std::vector<std::string>{"Projects/Old/Q1", "Projects/Old", "Projects/Old/",
                                             "Projects/Old/Q1/x"}));
}

}  // namespace
