// The JMAP provider against the stateful fake server: connection, folders, synchronisation, changes, drafts,
// submission, push, and the faults the server can answer with.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "provider_class.hpp"
#include "provider_fixture.hpp"

namespace {

using namespace quillpost_jmap_test;  // NOLINT: the fixture's names

TEST_F(JmapProviderTest, OperationsBeforeConnectAskForSignIn) {
  auto folders = run(mail().list_folders());
  ASSERT_FALSE(folders.has_value());
  EXPECT_EQ(folders.error(), ProviderError::auth(quillpost_contracts::provider::AuthError::SignInRequired));
  // The folders a push channel is asked for are checked before the session is looked for.
  auto push = run(mail().watch_push({RemoteRef{LocalId::from_row(8), "inbox", std::nullopt}}));
  ASSERT_FALSE(push.has_value());
  EXPECT_EQ(push.error(), ProviderError::auth(quillpost_contracts::provider::AuthError::PermissionDenied));
  EXPECT_TRUE(jmap_.server().requests().empty());
}

TEST_F(JmapProviderTest, ConnectReadsSessionIdentitiesAndCapabilities) {
  auto probe = run(provider_->connect(Credentials::password("jo@example.org", "secret"), settings()));
  ASSERT_TRUE(probe.has_value()) << probe.error().display_text();
  EXPECT_TRUE(probe->capabilities.mail);
  EXPECT_TRUE(probe->capabilities.sent_on_server);
  ASSERT_EQ(probe->identities.size(), 1u);
  EXPECT_EQ(probe->identities[0].email, "Jo@Example.org");
  for (const auto& request : jmap_.server().requests()) {
    EXPECT_EQ(request.header("Authorization"), "Basic am9AZXhhbXBsZS5vcmc6c2VjcmV0");
    EXPECT_EQ(request.header("User-Agent"), "Quillpost/0.1");
    // A method call names its body's type and no type of answer of its own (the client's default stays).
    if (request.method == "POST") {
      EXPECT_EQ(request.header("Content-Type"), "application/json");
      EXPECT_EQ(request.header("Accept"), "*/*");
    }
  }
}

// A call that may be repeated is sent again when its connection fails before any answer, but an answer that
// breaks off while its body is read is a failure of the read: nothing is sent again.
TEST_F(JmapProviderTest, AnAnswerThatBreaksOffIsNotAskedForAgain) {
  const std::string a = jmap_.add_email("inbox", "A");
  connect();
  jmap_.clear_calls();
  jmap_.cut_after_next("Email/get");
  auto retried = run(mail().fetch_headers(ref("inbox"), {ref(a)}));
  ASSERT_TRUE(retried.has_value()) << retried.error().display_text();
  EXPECT_EQ(jmap_.methods(), (std::vector<std::string>{"Email/get", "Email/get"}));

  jmap_.clear_calls();
  fake_https::Response cut = fake_https::Response::json(200, std::string(100, ' '));
  cut.reset_after = 10;
  jmap_.answer_next("Email/get", cut);
  auto broken = run(mail().fetch_headers(ref("inbox"), {ref(a)}));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), ProviderError::network("Mail server connection failed"));
  EXPECT_EQ(jmap_.methods(), (std::vector<std::string>{"Email/get"}));
}

TEST_F(JmapProviderTest, ConnectFailures) {
  struct Case {
    const char* name;
    std::function<void(FakeJmap&)> arrange;
    Credentials credentials;
    ProviderErrorKind expected;
  };
  const Case cases[] = {
      {"no credentials", [](FakeJmap&) {}, Credentials::none(), ProviderErrorKind::Auth},
      {"api url on another origin",
       [](FakeJmap& j) {
         Json d = j.default_session();
         d["apiUrl"] = "https://elsewhere.example/api";
         j.set_session(d);
       },
       Credentials::bearer("tok"), ProviderErrorKind::Protocol},
      {"api url naming another host without a scheme",
       [](FakeJmap& j) {
         Json d = j.default_session();
         d["apiUrl"] = "//elsewhere.example/api";
         j.set_session(d);
       },
       Credentials::bearer("tok"), ProviderErrorKind::Protocol},
      {"redirect is not followed",
       [](FakeJmap& j) {
         j.server().on("GET", "/jmap/session",
                       fake_https::Response::redirect(302, "https://elsewhere.example/s"));
       },
       Credentials::bearer("tok"), ProviderErrorKind::Protocol},
      {"oversize session",
       [](FakeJmap& j) {
         j.server().on("GET", "/jmap/session", fake_https::Response::oversize(5 * 1024 * 1024));
       },
       Credentials::bearer("tok"), ProviderErrorKind::TooLarge},
      {"server error",
       [](FakeJmap& j) { j.server().on("GET", "/jmap/session", fake_https::Response::text(500, "x")); },
       Credentials::bearer("tok"), ProviderErrorKind::Network},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeJmap jmap;
    c.arrange(jmap);
    auto provider = quillpost_jmap::make_jmap_provider(nullptr, kAccount);
    auto s = settings();
    s.endpoints["jmap_session_url"] = jmap.session_url();
    auto probe = run(provider->connect(c.credentials, s));
    ASSERT_FALSE(probe.has_value());
    EXPECT_EQ(probe.error().kind(), c.expected) << probe.error().display_text();
    for (const auto& request : jmap.server().requests()) EXPECT_NE(request.path, "/s");
  }
}

// Settings of another kind of account are refused before anything happens: no request, and the session of
// the connection before stays in use.
TEST_F(JmapProviderTest, SettingsOfAnotherKindAreRefusedAndLeaveTheConnectionAlone) {
  connect();
  jmap_.server().clear_requests();
  auto s = settings();
  s.kind = quillpost_contracts::model::AccountKind::Imap;
  auto probe = run(provider_->connect(Credentials::password("jo@example.org", "secret"), s));
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error(), ProviderError::protocol("JMAP requires a Corvane/JMAP account"));
  EXPECT_TRUE(jmap_.server().requests().empty());
  auto folders = run(mail().list_folders());
  EXPECT_TRUE(folders.has_value()) << folders.error().display_text();
}

TEST_F(JmapProviderTest, SessionUrlsWrittenAsPathsAreOnTheSessionsHost) {
  // Cyrus writes "/jmap/" and the like; every request then goes to the host the session came from.
  Json d = jmap_.default_session();
  d["apiUrl"] = "/jmap/api";
  d["uploadUrl"] = "/jmap/upload/{accountId}/";
  d["downloadUrl"] = "/jmap/download/{accountId}/{blobId}/{name}?accept={type}";
  d["eventSourceUrl"] = "/jmap/events?types={types}&closeafter={closeafter}&ping={ping}";
  jmap_.set_session(d);
  const std::string a = jmap_.add_email("inbox", "Hello");
  connect();
  auto raw = run(mail().fetch_raw_message(ref(a)));
  ASSERT_TRUE(raw.has_value()) << raw.error().display_text();
  EXPECT_NE((*raw)->find("Subject: Hello"), std::string::npos);
  jmap_.queue_push_event("event: state\ndata: {\"changed\":{\"u1\":{\"Email\":\"s2\"}}}\n\n");
  auto stream = run(mail().watch_push({}));
  ASSERT_TRUE(stream.has_value()) << stream.error().display_text();
  auto first = run((*stream)->next());
  ASSERT_TRUE(first.has_value()) << first.error().display_text();
  EXPECT_TRUE(first->has_value());
}

TEST_F(JmapProviderTest, AnUntrustedCertificateIsANetworkErrorAndIsNotRetried) {
  fake_https::FakeHttpsServer expired({.cert = fake_https::TestCa::CertKind::Expired});
  auto s = settings();
  s.endpoints["jmap_session_url"] = expired.url("/jmap/session");
  auto probe = run(provider_->connect(Credentials::bearer("tok"), s));
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error(),
            ProviderError::network("Cannot establish a trusted HTTPS connection to the mail server"));
  EXPECT_EQ(expired.connections(), 1u);
  EXPECT_TRUE(expired.requests().empty());
}

// The account's connections offer the key-exchange groups X25519 (after its hybrid post-quantum form, where
// the TLS library has it), P-256 and P-384, and no others, whatever the system's TLS settings: a server that
// takes only X448 or P-521 is not reached.
TEST_F(JmapProviderTest, ConnectionsOfferTheirOwnKeyExchangeGroups) {
  struct Case {
    const char* groups;
    bool reached;
  };
  for (const Case& c :
       {Case{"X448", false}, Case{"P-521", false}, Case{"P-384", true}, Case{"X25519", true}}) {
    SCOPED_TRACE(c.groups);
    fake_https::FakeHttpsServer server({.groups = c.groups});
    auto s = settings();
    s.endpoints["jmap_session_url"] = server.url("/jmap/session");
    auto probe = run(provider_->connect(Credentials::bearer("tok"), s));
    ASSERT_FALSE(probe.has_value());  // the server has no session resource
    EXPECT_EQ(server.requests().empty(), !c.reached) << probe.error().display_text();
  }
}

TEST_F(JmapProviderTest, ListsFoldersWithPathsRolesAndRights) {
  connect();
  auto created = run(mail().create_folder(ref("inbox"), "Projects"));
  ASSERT_TRUE(created.has_value()) << created.error().display_text();
  auto folders = run(mail().list_folders());
  ASSERT_TRUE(folders.has_value()) << folders.error().display_text();
  std::map<std::string, quillpost_contracts::support::RemoteFolder> by_path;
  for (const auto& f : *folders) by_path[f.full_path] = f;
  ASSERT_TRUE(by_path.contains("Inbox/Projects"));
  EXPECT_EQ(by_path["Inbox/Projects"].parent, ref("inbox"));
  EXPECT_EQ(by_path["Inbox"].role, quillpost_contracts::model::FolderRole::Inbox);
  EXPECT_TRUE(by_path["Inbox"].can_delete);
  EXPECT_TRUE(by_path["Inbox/Projects"].can_delete);
  // Ids stored before they named their account take the prefix of the user's own account.
  EXPECT_EQ(mail().server_id_upgrade(*folders),
            (quillpost_contracts::support::ServerIdUpgrade{"j1:", "j1:2:u1:"}));
  auto refused = run(mail().delete_folder(ref("inbox")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(run(mail().delete_folder(by_path["Inbox/Projects"].remote)).has_value());
  // Deleted again: the listing no longer shows it, so nothing is sent and the caller learns it is gone.
  jmap_.clear_calls();
  auto gone = run(mail().delete_folder(by_path["Inbox/Projects"].remote));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), ProviderError::not_found());
  EXPECT_EQ(std::ranges::count(jmap_.methods(), std::string("Mailbox/set")), 0);
}

// A mailbox of the fake server with every right.
FakeJmap::Mailbox mailbox(std::string id, std::string name, std::optional<std::string> role,
                          std::string account = "u1") {
  FakeJmap::Mailbox box;
  box.id = std::move(id);
  box.name = std::move(name);
  box.role = std::move(role);
  box.account = std::move(account);
  return box;
}

// A folder is deleted only as the listing shows it: one with a role of the program (its own or a shared
// account's) is refused before anything changes, one with a role the program does not know is deleted.
TEST_F(JmapProviderTest, DeletingAFolderJudgesItAsTheListingShowsIt) {
  jmap_.add_mail_account({"u2", "Team", false, false});
  jmap_.add_mailbox(mailbox("fl", "Flagged", "flagged"));
  jmap_.add_mailbox(mailbox("ib", "Other inbox", "Inbox"));
  jmap_.add_mailbox(mailbox("teamtrash", "Trash", "trash", "u2"));
  jmap_.add_mailbox(mailbox("teamwork", "Work", std::nullopt, "u2"));
  connect();
  struct Case {
    const char* name;
    RemoteRef folder;
    std::optional<ProviderError> expected;
  };
  const RemoteRef team_trash{kAccount, "j1:2:u2:teamtrash", std::nullopt};
  const RemoteRef team_work{kAccount, "j1:2:u2:teamwork", std::nullopt};
  const Case cases[] = {
      {"the Inbox", ref("inbox"), ProviderError::protocol("Role folders cannot be deleted")},
      {"a shared account's Trash", team_trash, ProviderError::protocol("Role folders cannot be deleted")},
      {"a role the program does not know", ref("fl"), std::nullopt},
      {"a role written with a capital", ref("ib"), std::nullopt},
      {"a shared account's plain folder", team_work, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jmap_.clear_calls();
    auto deleted = run(mail().delete_folder(c.folder));
    if (c.expected) {
      ASSERT_FALSE(deleted.has_value());
      EXPECT_EQ(deleted.error(), *c.expected);
      EXPECT_EQ(std::ranges::count(jmap_.methods(), std::string("Mailbox/set")), 0);
    } else {
      EXPECT_TRUE(deleted.has_value()) << deleted.error().display_text();
    }
  }
}

// Roles are the seven the program knows, written as JMAP writes them; a mailbox whose id could not be handed
// back as a reference fails the listing.
TEST_F(JmapProviderTest, FolderRolesAndIdsOfTheListing) {
  jmap_.add_mailbox(mailbox("fl", "Flagged", "flagged"));
  jmap_.add_mailbox(mailbox("im", "Important", "important"));
  jmap_.add_mailbox(mailbox("ib", "Other inbox", "Inbox"));
  connect();
  auto folders = run(mail().list_folders());
  ASSERT_TRUE(folders.has_value()) << folders.error().display_text();
  for (const auto& folder : *folders) {
    if (folder.remote == ref("fl") || folder.remote == ref("im") || folder.remote == ref("ib")) {
      EXPECT_EQ(folder.role, std::nullopt) << folder.name;
    }
  }
  jmap_.add_mailbox(mailbox("bad\x01", "Control", std::nullopt));
  folders = run(mail().list_folders());
  ASSERT_FALSE(folders.has_value());
  EXPECT_EQ(folders.error(), ProviderError::protocol("Invalid remote item ID"));
}

// A mailbox's rights are the nine booleans of "myRights"; whatever else the server puts there is not read.
TEST_F(JmapProviderTest, MailboxRightsReadOnlyTheNineRights) {
  connect();
  const auto listing = [](Json rights) {
    Json mailbox{{"id", "inbox"},
                 {"name", "Inbox"},
                 {"role", "inbox"},
                 {"totalEmails", 0},
                 {"unreadEmails", 0},
                 {"isSubscribed", true},
                 {"myRights", std::move(rights)}};
    return method_answer("Mailbox/get", Json{{"state", "m1"}, {"list", Json::array({mailbox})}});
  };
  jmap_.answer_next("Mailbox/get", listing(Json{{"mayReadItems", true}, {"mayShare", "later"}}));
  auto folders = run(mail().list_folders());
  ASSERT_TRUE(folders.has_value()) << folders.error().display_text();
  jmap_.answer_next("Mailbox/get", listing(Json{{"mayReadItems", true}, {"maySetSeen", nullptr}}));
  folders = run(mail().list_folders());
  ASSERT_FALSE(folders.has_value());
  EXPECT_EQ(folders.error(),
            ProviderError::protocol("JMAP returned malformed records at [0].myRights.maySetSeen"));

  // A mailbox given as the array of its properties' values: the rights may be left out, or given as
  // the array of the first rights; a ninth value is one too many.
  const auto as_array = [](Json mailbox) {
    return method_answer("Mailbox/get", Json{{"state", "m1"}, {"list", Json::array({std::move(mailbox)})}});
  };
  const Json values = Json::array({"inbox", "Inbox", nullptr, "inbox", 5, 2, true});
  for (const Json& rights : {Json(), Json::array({true})}) {
    Json mailbox = values;
    if (!rights.is_null()) mailbox.push_back(rights);
    jmap_.answer_next("Mailbox/get", as_array(mailbox));
    folders = run(mail().list_folders());
    ASSERT_TRUE(folders.has_value()) << folders.error().display_text();
    ASSERT_EQ(folders->size(), 1u);
    EXPECT_EQ(folders->front().name, "Inbox");
  }
  Json too_long = values;
  too_long.push_back(Json::object());
  too_long.push_back(1);
  jmap_.answer_next("Mailbox/get", as_array(too_long));
  folders = run(mail().list_folders());
  ASSERT_FALSE(folders.has_value());
  EXPECT_EQ(folders.error(), ProviderError::protocol("JMAP returned malformed records at [0]"));
}

// The user's own folders hold every right whatever "myRights" says, a folder with a role included; the
// listing asks for every mailbox with the eight members it reads.
TEST_F(JmapProviderTest, OwnFoldersHoldEveryRightWhateverTheServerLists) {
  const Json none{{"mayReadItems", false}, {"mayAddItems", false},    {"mayRemoveItems", false},
                  {"maySetSeen", false},   {"maySetKeywords", false}, {"mayCreateChild", false},
                  {"mayRename", false},    {"mayDelete", false},      {"maySubmit", false}};
  FakeJmap::Mailbox plain;
  plain.id = "plain";
  plain.name = "Plain";
  plain.rights = none;
  FakeJmap::Mailbox flagged = plain;
  flagged.id = "fl";
  flagged.name = "Flagged";
  flagged.role = "flagged";
  FakeJmap::Mailbox trash = plain;
  trash.id = "tr";
  trash.name = "Bin";
  trash.role = "trash";
  for (const auto& box : {plain, flagged, trash}) jmap_.add_mailbox(box);
  connect();
  jmap_.clear_calls();
  auto folders = run(mail().list_folders());
  ASSERT_TRUE(folders.has_value()) << folders.error().display_text();
  const Json sent = jmap_.calls().front()["methodCalls"][0][1];
  EXPECT_EQ(sent, (Json{{"accountId", "u1"},
                        {"properties", Json::array({"id", "name", "parentId", "role", "totalEmails",
                                                    "unreadEmails", "isSubscribed", "myRights"})}}));
  for (const RemoteRef& folder : {ref("plain"), ref("fl"), ref("tr")}) {
    const auto it = std::ranges::find(*folders, folder, &quillpost_contracts::support::RemoteFolder::remote);
    ASSERT_NE(it, folders->end()) << folder.remote_id;
    SCOPED_TRACE(it->name);
    for (const bool held :
         {it->can_write, it->can_mark_seen, it->can_mark_keywords, it->can_add_items, it->can_submit,
          it->can_remove_items, it->can_create_child, it->can_rename, it->can_delete})
      EXPECT_TRUE(held);
  }
}

// A folder or message change judges its references and its name before it looks for the session.
TEST_F(JmapProviderTest, ChangesCheckTheirArgumentsBeforeTheSession) {
  using quillpost_contracts::provider::AuthError;
  const RemoteRef foreign{LocalId::from_row(8), "j1:2:u1:inbox", std::nullopt};
  auto created = run(mail().create_folder(foreign, "Work"));
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), ProviderError::auth(AuthError::PermissionDenied));
  auto renamed = run(mail().rename_folder(ref("inbox"), ""));
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error(), ProviderError::protocol("Enter a valid folder name of at most 255 bytes"));
  renamed = run(mail().rename_folder(foreign, ""));
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error(), ProviderError::auth(AuthError::PermissionDenied));
  auto deleted = run(mail().delete_folder(foreign));
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error(), ProviderError::auth(AuthError::PermissionDenied));
  // So do message moves, copies and deletions.
  auto moved = run(mail().move_messages({ref("m1")}, foreign));
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(), ProviderError::auth(AuthError::PermissionDenied));
  auto copied = run(mail().copy_messages({ref("m1")}, foreign));
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error(), ProviderError::auth(AuthError::PermissionDenied));
  for (const bool permanent : {false, true}) {
    auto removed = run(mail().delete_messages({ref("m1"), foreign}, permanent));
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error(), ProviderError::auth(AuthError::PermissionDenied));
  }
  EXPECT_TRUE(jmap_.server().requests().empty());

  // A creation confirmed by a list of creation ids names no new mailbox.
  connect();
  jmap_.answer_next("Mailbox/set", method_answer("Mailbox/set", Json{{"created", Json::array({"qp"})}}));
  created = run(mail().create_folder(std::nullopt, "Work"));
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), ProviderError::protocol("JMAP result field is missing"));
}

TEST_F(JmapProviderTest, FolderNamesAreCheckedAndANewFolderIsAnsweredAsTheListingShowsIt) {
  connect();
  const std::string longest(255, 'n');
  struct Case {
    const char* name;
    std::string folder;
    bool accepted;
  };
  const Case cases[] = {
      {"255 bytes", longest, true},
      {"256 bytes", longest + "n", false},
      {"256 bytes with a trailing space", longest + " ", false},
      {"empty", "", false},
      {"blank", "   ", false},
      {"a tab", "Work\tPlans", false},
      {"a line feed", "Work\n", false},
      {"U+007F", "Work\x7f", false},
      {"U+0085", "Work\xc2\x85", false},
      {"not UTF-8", "Work\xff", false},
      {"spaces around", " Work ", true},
      {"a slash and letters outside ASCII", "Büro/2026", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jmap_.clear_calls();
    auto created = run(mail().create_folder(std::nullopt, c.folder));
    ASSERT_EQ(created.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(created.error(), ProviderError::protocol("Enter a valid folder name of at most 255 bytes"));
      EXPECT_TRUE(jmap_.methods().empty());
      auto renamed = run(mail().rename_folder(ref("inbox"), c.folder));
      ASSERT_FALSE(renamed.has_value());
      EXPECT_EQ(renamed.error(), ProviderError::protocol("Enter a valid folder name of at most 255 bytes"));
      EXPECT_TRUE(jmap_.methods().empty());
      continue;
    }
    // The name is sent as given, and the folder comes from the listing that follows the creation.
    EXPECT_EQ(created->name, c.folder);
    EXPECT_EQ(created->full_path, c.folder);
    EXPECT_FALSE(created->parent);
    EXPECT_TRUE(created->can_delete);
    EXPECT_EQ(jmap_.methods(), (std::vector<std::string>{"Mailbox/set", "Mailbox/get"}));
    const Json sent = jmap_.calls().front()["methodCalls"][0][1]["create"]["qp"];
    EXPECT_EQ(sent.value("name", ""), c.folder);
    EXPECT_TRUE(sent.value("isSubscribed", false));
    EXPECT_TRUE(sent.contains("parentId") && sent["parentId"].is_null());
  }

  // Below a parent, the path is the one the listing gives.
  auto nested = run(mail().create_folder(ref("inbox"), "Projects"));
  ASSERT_TRUE(nested.has_value()) << nested.error().display_text();
  EXPECT_EQ(nested->full_path, "Inbox/Projects");
  EXPECT_EQ(nested->parent, ref("inbox"));
}

TEST_F(JmapProviderTest, FirstPassThenDeltaPasses) {
  const std::string a = jmap_.add_email("inbox", "First", {"$seen"});
  const std::string b = jmap_.add_email("inbox", "Second", {"$flagged", "work"});
  jmap_.add_email("sent", "Elsewhere");
  connect();

  auto first = sync(std::nullopt);
  EXPECT_EQ(ids_of(first), (std::set<std::string>{"j1:2:u1:" + a, "j1:2:u1:" + b}));
  for (const auto& m : first.messages) {
    EXPECT_EQ(m.folder, ref("inbox"));
    if (m.remote.remote_id.ends_with(b)) {
      EXPECT_TRUE(m.flags.flagged);
      EXPECT_FALSE(m.flags.seen);
      EXPECT_EQ(m.keywords, std::vector<std::string>{"work"});
      EXPECT_EQ(m.subject, "Second");
    }
  }
  EXPECT_TRUE(first.removed.empty());

  // Nothing changed: empty lists and a fresh checkpoint.
  auto quiet = sync(first.checkpoint);
  EXPECT_TRUE(quiet.messages.empty());
  EXPECT_TRUE(quiet.flag_updates.empty());
  EXPECT_TRUE(quiet.removed.empty());

  const std::string c = jmap_.add_email("inbox", "Third");
  jmap_.set_keyword(a, "$flagged", true);
  jmap_.move_email(b, "trash");
  auto delta = sync(quiet.checkpoint);
  EXPECT_EQ(ids_of(delta), std::set<std::string>{"j1:2:u1:" + c});
  EXPECT_EQ(delta.removed, std::vector<std::string>{"j1:2:u1:" + b});
  ASSERT_EQ(delta.flag_updates.size(), 1u);
  EXPECT_EQ(delta.flag_updates[0].remote.remote_id, "j1:2:u1:" + a);
  EXPECT_TRUE(delta.flag_updates[0].flags.flagged);
  EXPECT_TRUE(delta.flag_updates[0].flags.seen);
}

TEST_F(JmapProviderTest, AnIdBothRemovedAndAddedIsInTheFolder) {
  // Cyrus answers a new arrival this way: it must come as a new message, never as a state change only.
  const std::string a = jmap_.add_email("inbox", "First");
  jmap_.list_additions_as_removed_too();
  connect();
  auto first = sync(std::nullopt);
  const std::string b = jmap_.add_email("inbox", "Second");
  jmap_.move_email(a, "trash");
  auto delta = sync(first.checkpoint);
  EXPECT_EQ(ids_of(delta), std::set<std::string>{"j1:2:u1:" + b});
  EXPECT_EQ(delta.removed, std::vector<std::string>{"j1:2:u1:" + a});
  EXPECT_TRUE(delta.flag_updates.empty());
}

TEST_F(JmapProviderTest, UnusableCheckpointsAndRefusedChangesAskForAFreshStart) {
  jmap_.add_email("inbox", "One");
  connect();
  auto first = sync(std::nullopt);
  Json token = Json::parse(first.checkpoint);
  Json reordered = Json::object();
  for (auto it = token.rbegin(); it != token.rend(); ++it) reordered[it.key()] = it.value();
  Json without_bounds = token;
  without_bounds.erase("after");
  without_bounds.erase("cutoff");
  without_bounds["extra"] = 1;

  struct Case {
    const char* name;
    std::string checkpoint;
    SyncWindow window;
    bool conflict;
  };
  Json version2 = token;
  version2["version"] = 2;
  Json other_folder = token;
  other_folder["folder"] = "j1:2:u1:sent";
  Json whole_as_object = token;
  whole_as_object["window"] = Json{{"All", nullptr}};
  Json in_order = Json::array();
  for (const char* name : {"version", "account", "folder", "window", "after", "query", "email", "cutoff"})
    in_order.push_back(token[name]);
  Json without_cutoff = in_order;
  without_cutoff.erase(7);
  const Case cases[] = {
      {"empty", "", SyncWindow::all(), true},
      {"too long", first.checkpoint + std::string(16385, ' '), SyncWindow::all(), true},
      {"version 2", version2.dump(), SyncWindow::all(), true},
      {"other folder", other_folder.dump(), SyncWindow::all(), true},
      {"other window", first.checkpoint, SyncWindow::last_days(30), true},
      {"a member given twice", "{\"folder\":\"j1:2:u1:sent\"," + first.checkpoint.substr(1),
       SyncWindow::all(), true},
      {"keys reordered", reordered.dump(), SyncWindow::all(), false},
      {"without bounds, extra key", without_bounds.dump(), SyncWindow::all(), false},
      {"the whole mailbox as its variant's object", whole_as_object.dump(), SyncWindow::all(), true},
      {"the array form", in_order.dump(), SyncWindow::all(), true},
      {"the array form without the request's bound", without_cutoff.dump(), SyncWindow::all(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jmap_.clear_calls();
    auto changes = run(mail().sync_folder(ref("inbox"), c.checkpoint, c.window));
    if (c.conflict) {
      ASSERT_FALSE(changes.has_value());
      EXPECT_EQ(changes.error(), ProviderError::conflict());
      EXPECT_TRUE(jmap_.methods().empty());
    } else {
      EXPECT_TRUE(changes.has_value());
    }
  }

  for (const char* method : {"Email/queryChanges", "Email/changes"}) {
    SCOPED_TRACE(method);
    jmap_.fail_next(method, "cannotCalculateChanges");
    auto refused = run(mail().sync_folder(ref("inbox"), first.checkpoint, SyncWindow::all()));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), ProviderError::conflict());
  }
}

TEST_F(JmapProviderTest, BoundedPassesKeepTheirCutoff) {
  jmap_.add_email("inbox", "Old", {}, "2026-11-01T00:00:00Z");
  const std::string recent = jmap_.add_email("inbox", "Recent", {}, "2026-12-10T00:00:00Z");
  connect();
  const auto cutoff = *quillpost_contracts::json::parse_date_time("2026-12-01T00:00:00Z");
  const auto earlier = *quillpost_contracts::json::parse_date_time("2026-11-15T00:00:00Z");
  auto first = run(mail().sync_folder_bounded(ref("inbox"), std::nullopt, {30, cutoff}));
  ASSERT_TRUE(first.has_value()) << first.error().display_text();
  EXPECT_EQ(ids_of(*first), std::set<std::string>{"j1:2:u1:" + recent});
  for (const auto& call : jmap_.calls()) {
    if (call["methodCalls"][0][0] == "Email/query") {
      EXPECT_EQ(call["methodCalls"][0][1]["filter"]["after"], "2026-12-01T00:00:00Z");
    }
  }

  struct Case {
    const char* name;
    bool bounded;
    quillpost_contracts::DateTime cutoff;
    bool conflict;
  };
  const auto later = *quillpost_contracts::json::parse_date_time("2026-12-05T00:00:00Z");
  const Case cases[] = {
      {"same cutoff", true, cutoff, false},
      {"later cutoff requested", true, later, false},
      {"earlier cutoff requested", true, earlier, true},
      {"given to the unbounded pass", false, cutoff, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto next = c.bounded
                    ? run(mail().sync_folder_bounded(ref("inbox"), first->checkpoint, {30, c.cutoff}))
                    : run(mail().sync_folder(ref("inbox"), first->checkpoint, SyncWindow::last_days(30)));
    EXPECT_EQ(!next.has_value() && next.error() == ProviderError::conflict(), c.conflict);
  }
}

TEST_F(JmapProviderTest, FirstPassFaults) {
  connect();
  jmap_.add_email("inbox", "One");
  struct Case {
    const char* name;
    std::function<void(FakeJmap&)> arrange;
    ProviderError expected;
  };
  const auto methods = [](Json result) {
    result["accountId"] = "u1";
    return fake_https::Response::json(
        200, Json{{"methodResponses", Json::array({Json::array({"Email/query", result, "qp0"})})}}.dump());
  };
  const Case cases[] = {
      {"method error", [](FakeJmap& j) { j.fail_next("Email/query", "serverFail"); },
       ProviderError::network("Mail server could not complete the operation")},
      {"oversize answer",
       [](FakeJmap& j) { j.answer_next("Email/query", fake_https::Response::oversize(4 * 1024 * 1024 + 1)); },
       ProviderError::too_large(4 * 1024 * 1024)},
      {"not JSON",
       [](FakeJmap& j) { j.answer_next("Email/query", fake_https::Response::json(200, "{nope")); },
       ProviderError::protocol("Server returned invalid JSON")},
      {"no total",
       [&](FakeJmap& j) {
         j.answer_next("Email/query", methods(Json{{"queryState", "q"}, {"ids", Json::array()}}));
       },
       ProviderError::protocol("JMAP query total is missing")},
      {"no progress",
       [&](FakeJmap& j) {
         j.answer_next("Email/query",
                       methods(Json{{"queryState", "q"}, {"ids", Json::array()}, {"total", 3}}));
       },
       ProviderError::protocol("JMAP query made no progress")},
      {"answer for another account",
       [](FakeJmap& j) {
         j.answer_next(
             "Email/query",
             fake_https::Response::json(
                 200, R"({"methodResponses":[["Email/query",{"accountId":"u2","ids":[]},"qp0"]]})"));
       },
       ProviderError::protocol("JMAP response belongs to another account")},
      {"two-element response",
       [](FakeJmap& j) {
         j.answer_next("Email/query",
                       fake_https::Response::json(200, R"({"methodResponses":[["Email/query",{}]]})"));
       },
       ProviderError::protocol("Malformed JMAP method response")},
      {"throttled",
       [](FakeJmap& j) { j.answer_next("Email/query", fake_https::Response::retry_after(429, "7")); },
       ProviderError::throttled(
           {{7, 0}, quillpost_contracts::provider::ServerThrottle{"localhost", 429, true, false}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(jmap_);
    auto changes = run(mail().sync_folder(ref("inbox"), std::nullopt, SyncWindow::all()));
    ASSERT_FALSE(changes.has_value());
    EXPECT_EQ(changes.error(), c.expected) << changes.error().display_text();
  }
}

// A window holds at most 50,000 messages, all of them in the one delta of a first pass.
TEST_F(JmapProviderTest, AWindowOfFiftyThousandMessagesSyncsAndOneMoreIsRefused) {
  jmap_.set_object_limits(500, 500);
  jmap_.add_emails("inbox", 50'000);
  connect();
  auto changes = sync(std::nullopt);
  EXPECT_EQ(changes.messages.size(), 50'000u);
  EXPECT_EQ(ids_of(changes).size(), 50'000u);

  jmap_.add_email("inbox", "One more");
  jmap_.clear_calls();
  auto refused = run(mail().sync_folder(ref("inbox"), std::nullopt, SyncWindow::all()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            ProviderError::protocol("Sync window exceeds 50000 messages; choose a shorter window"));
  EXPECT_EQ(jmap_.methods(), (std::vector<std::string>{"Email/get", "Email/query"}));
}

TEST_F(JmapProviderTest, AQueryStateChangeDuringTheListingIsAConflict) {
  jmap_.add_emails("inbox", 450);
  connect();
  jmap_.shift_query_state_after(1);
  auto changes = run(mail().sync_folder(ref("inbox"), std::nullopt, SyncWindow::all()));
  ASSERT_FALSE(changes.has_value());
  EXPECT_EQ(changes.error(), ProviderError::conflict());
}

TEST_F(JmapProviderTest, AFolderThatChangesDuringTheInventoryIsListedAgainFromTheStart) {
  jmap_.add_emails("inbox", 450);
  connect();
  auto first = run(mail().migration_inventory_page(ref("inbox"), std::nullopt));
  ASSERT_TRUE(first.has_value()) << first.error().display_text();
  ASSERT_EQ(first->items.size(), 200u);
  ASSERT_TRUE(first->next_cursor);
  // Another client files an old message into the folder: it sorts before the position already listed,
  // so going on from there would leave it out of an inventory reported complete.
  const std::string old = jmap_.add_email("inbox", "Filed late", {}, "2001-01-01T00:00:00Z");
  auto next = run(mail().migration_inventory_page(ref("inbox"), first->next_cursor));
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error(), ProviderError::conflict());

  std::set<std::string> listed;
  std::optional<std::string> cursor;
  int pages = 0;
  do {
    auto page = run(mail().migration_inventory_page(ref("inbox"), cursor));
    ASSERT_TRUE(page.has_value()) << page.error().display_text();
    for (const auto& item : page->items) listed.insert(item.remote_id);
    cursor = page->next_cursor;
    ++pages;
  } while (cursor);
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(listed.size(), 451u);
  EXPECT_TRUE(listed.contains(ref(old).remote_id));

  auto identity = run(mail().migration_identity());
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(*identity, Json::array({jmap_.server().url("/jmap/api"), "u1"}).dump());
}

TEST_F(JmapProviderTest, InventoryCursorsThatCannotGoOnAskForAFreshStart) {
  jmap_.add_emails("inbox", 250);
  connect();
  auto first = run(mail().migration_inventory_page(ref("inbox"), std::nullopt));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->next_cursor.has_value());
  Json cursor = Json::parse(*first->next_cursor);
  EXPECT_EQ(cursor, Json::array({"j1:2:u1:inbox", cursor[1], 200}));
  EXPECT_TRUE(run(mail().migration_inventory_page(ref("inbox"), *first->next_cursor)).has_value());
  Json other_folder = cursor;
  other_folder[0] = "j1:2:u1:sent";
  Json longer = cursor;
  longer.push_back(first->items.back().remote_id.substr(std::string("j1:2:u1:").size()));
  Json shorter = Json::array({cursor[0], cursor[1]});
  Json negative = cursor;
  negative[2] = -1;
  struct Case {
    const char* name;
    std::string cursor;
  };
  const Case cases[] = {
      {"not JSON", "[nope"},
      {"an object", R"({"folder":"j1:2:u1:inbox"})"},
      {"another folder", other_folder.dump()},
      {"four elements", longer.dump()},
      {"two elements", shorter.dump()},
      {"a negative position", negative.dump()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = run(mail().migration_inventory_page(ref("inbox"), c.cursor));
    ASSERT_FALSE(page.has_value());
    EXPECT_EQ(page.error(), ProviderError::conflict());
  }
  // A folder changed since the cursor was made.
  jmap_.destroy_email(first->items.front().remote_id.substr(std::string("j1:2:u1:").size()));
  auto changed = run(mail().migration_inventory_page(ref("inbox"), *first->next_cursor));
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error(), ProviderError::conflict());
}

TEST_F(JmapProviderTest, FlagsMovesAndDeletions) {
  const std::string a = jmap_.add_email("inbox", "A");
  const std::string b = jmap_.add_email("inbox", "B", {"$junk"});
  connect();
  quillpost_contracts::support::FlagsPatch patch;
  patch.seen = true;
  patch.junk = false;
  ASSERT_TRUE(run(mail().set_flags({ref(a), ref(b)}, patch)).has_value());
  EXPECT_EQ(jmap_.email(b)->keywords, (std::set<std::string>{"$notjunk", "$seen"}));
  // Each update is conditional on the state read just before it.
  for (const auto& call : jmap_.calls()) {
    if (call["methodCalls"][0][0] == "Email/set") {
      EXPECT_TRUE(call["methodCalls"][0][1].contains("ifInState"));
    }
  }

  ASSERT_TRUE(run(mail().set_keywords({ref(a)}, {"Work"}, {"$seen"})).has_value());
  EXPECT_EQ(jmap_.email(a)->keywords, (std::set<std::string>{"$notjunk", "work"}));
  auto bad = run(mail().set_keywords({ref(a)}, {"bad word"}, {}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), ProviderError::protocol("Invalid mail keyword"));

  auto moved = run(mail().move_messages({ref(a)}, ref("sent")));
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(jmap_.email(a)->mailboxes, (std::set<std::string>{"sent"}));
  ASSERT_TRUE(run(mail().copy_messages({ref(a)}, ref("inbox"))).has_value());
  EXPECT_EQ(jmap_.email(a)->mailboxes, (std::set<std::string>{"inbox", "sent"}));

  ASSERT_TRUE(run(mail().delete_messages({ref(a)}, false)).has_value());
  EXPECT_EQ(jmap_.email(a)->mailboxes, (std::set<std::string>{"trash"}));
  ASSERT_TRUE(run(mail().delete_messages({ref(a), ref(b)}, true)).has_value());
  EXPECT_FALSE(jmap_.email(a).has_value());
  // Destroying what is already gone counts as done: a repeated permanent deletion succeeds.
  auto again = run(mail().delete_messages({ref(a)}, true));
  ASSERT_TRUE(again.has_value()) << again.error().display_text();

  auto missing = run(mail().set_flags({ref("m999")}, patch));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), ProviderError::not_found());
  auto foreign = run(mail().set_flags({RemoteRef{LocalId::from_row(8), "j1:2:u1:" + a, {}}}, patch));
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error(), ProviderError::auth(quillpost_contracts::provider::AuthError::PermissionDenied));
}

// Emptying a folder larger than one Email/set takes: a message another client removed already counts as
// destroyed, so the batches after it and the next account's messages are still sent, each batch without a
// state condition, and nothing is left on the server.
TEST_F(JmapProviderTest, APermanentDeletionGoesOnPastMessagesAlreadyGone) {
  jmap_.add_mail_account({"u2", "Team", false, false});
  jmap_.add_mailbox(mailbox("teaminbox", "Inbox", "inbox", "u2"));
  jmap_.set_object_limits(500, 2);
  std::vector<std::string> own;
  for (int i = 0; i < 5; ++i) own.push_back(jmap_.add_email("inbox", "Own " + std::to_string(i)));
  const std::string team = jmap_.add_email("teaminbox", "Team");
  connect();
  // Gone from the first batch and from the last, before the deletion reaches them.
  jmap_.destroy_email(own[0]);
  jmap_.destroy_email(own[4]);
  std::vector<RemoteRef> all;
  for (const auto& id : own) all.push_back(ref(id));
  all.push_back(RemoteRef{kAccount, "j1:2:u2:" + team, std::nullopt});
  jmap_.clear_calls();
  auto done = run(mail().delete_messages(all, true));
  ASSERT_TRUE(done.has_value()) << done.error().display_text();
  EXPECT_EQ(jmap_.email_count(), 0u);
  std::vector<std::pair<std::string, Json>> destroyed;
  for (const auto& call : jmap_.calls()) {
    const Json& method = call["methodCalls"][0];
    ASSERT_EQ(method[0], "Email/set");
    EXPECT_FALSE(method[1].contains("ifInState"));
    destroyed.emplace_back(method[1]["accountId"], method[1]["destroy"]);
  }
  EXPECT_EQ(destroyed, (std::vector<std::pair<std::string, Json>>{
                           {"u1", Json::array({own[0], own[1]})},
                           {"u1", Json::array({own[2], own[3]})},
                           {"u1", Json::array({own[4]})},
                           {"u2", Json::array({team})},
                       }));
}

// Deleting to Trash moves each account's messages into the Trash that the folder listing shows for that
// account: a shared account's own Trash, none where the account has none (after the accounts before it are
// done), and none while the listing cannot be read, whichever account's mailbox breaks it.
TEST_F(JmapProviderTest, DeletingToTrashUsesTheTrashOfTheFolderListing) {
  jmap_.add_mail_account({"u2", "Team", false, false});
  jmap_.add_mail_account({"u3", "Other", false, false});
  jmap_.add_mailbox(mailbox("teaminbox", "Inbox", "inbox", "u2"));
  jmap_.add_mailbox(mailbox("teamtrash", "Bin", "trash", "u2"));
  jmap_.add_mailbox(mailbox("otherinbox", "Inbox", "inbox", "u3"));
  connect();
  const auto in = [](const std::string& account, const std::string& id) {
    return RemoteRef{kAccount, "j1:2:" + account + ":" + id, std::nullopt};
  };
  const auto boxes = [this](const std::string& id) { return jmap_.email(id)->mailboxes; };
  const std::string own = jmap_.add_email("inbox", "Own");
  const std::string team = jmap_.add_email("teaminbox", "Team");
  auto deleted = run(mail().delete_messages({ref(own), in("u2", team)}, false));
  ASSERT_TRUE(deleted.has_value()) << deleted.error().display_text();
  EXPECT_EQ(boxes(own), (std::set<std::string>{"trash"}));
  EXPECT_EQ(boxes(team), (std::set<std::string>{"teamtrash"}));

  const std::string other = jmap_.add_email("otherinbox", "Other");
  const std::string team_again = jmap_.add_email("teaminbox", "Team again");
  deleted = run(mail().delete_messages({in("u3", other), in("u2", team_again)}, false));
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error(), ProviderError::protocol("The account is missing a required role folder"));
  EXPECT_EQ(boxes(team_again), (std::set<std::string>{"teamtrash"}));
  EXPECT_EQ(boxes(other), (std::set<std::string>{"otherinbox"}));

  struct Case {
    const char* name;
    FakeJmap::Mailbox broken;
    std::string text;
  };
  FakeJmap::Mailbox orphan = mailbox("orphan", "Orphan", std::nullopt);
  orphan.parent = "gone";
  FakeJmap::Mailbox other_orphan = orphan;
  other_orphan.account = "u3";
  const Case cases[] = {
      {"a folder of the same account under a parent nobody lists", orphan, "Remote folder parent is missing"},
      {"a folder of another account under a parent nobody lists", other_orphan,
       "Remote folder parent is missing"},
      {"a folder whose id cannot name it", mailbox("bad\x01", "Control", std::nullopt),
       "Invalid remote item ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jmap_.add_mailbox(c.broken);
    const std::string kept = jmap_.add_email("inbox", c.name);
    deleted = run(mail().delete_messages({ref(kept)}, false));
    jmap_.remove_mailbox(c.broken.id);
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error(), ProviderError::protocol(c.text));
    EXPECT_EQ(boxes(kept), (std::set<std::string>{"inbox"}));
  }
}

TEST_F(JmapProviderTest, AMessageChangedByAnotherClientMeanwhileIsNotOverwritten) {
  const std::string a = jmap_.add_email("inbox", "A");
  connect();
  quillpost_contracts::support::FlagsPatch patch;
  patch.seen = true;
  jmap_.change_before_next("Email/set", a);
  auto flagged = run(mail().set_flags({ref(a)}, patch));
  ASSERT_FALSE(flagged.has_value());
  EXPECT_EQ(flagged.error().kind(), ProviderErrorKind::Conflict);
  EXPECT_FALSE(jmap_.email(a)->keywords.contains("$seen"));

  jmap_.change_before_next("Email/set", a);
  auto moved = run(mail().move_messages({ref(a)}, ref("sent")));
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().kind(), ProviderErrorKind::Conflict);
  EXPECT_EQ(jmap_.email(a)->mailboxes, (std::set<std::string>{"inbox"}));

  // Asked again, the change applies to the state as it is now.
  ASSERT_TRUE(run(mail().move_messages({ref(a)}, ref("sent"))).has_value());
  EXPECT_EQ(jmap_.email(a)->mailboxes, (std::set<std::string>{"sent"}));
}

TEST_F(JmapProviderTest, RawMessagesAndHeaders) {
  const std::string a = jmap_.add_email("inbox", "Hello");
  connect();
  auto raw = run(mail().fetch_raw_message(ref(a)));
  ASSERT_TRUE(raw.has_value()) << raw.error().display_text();
  EXPECT_NE((*raw)->find("Subject: Hello"), std::string::npos);
  auto headers = run(mail().fetch_headers(ref("inbox"), {ref(a), ref("m404")}));
  ASSERT_TRUE(headers.has_value());
  ASSERT_EQ(headers->size(), 1u);
  EXPECT_EQ((*headers)[0].message_id, a + "@example.org");
  // The thread is named in its account, as the message is: a Thread id of a shared account is another thread.
  EXPECT_EQ((*headers)[0].thread_id, "j1:2:u1:t" + a);
  auto none = run(mail().fetch_headers(ref("sent"), {ref(a)}));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto gone = run(mail().fetch_raw_message(ref("m404")));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), ProviderError::not_found());

  jmap_.add_attachment(a, "2", "attached bytes");
  auto part = run(mail().fetch_message_part(ref(a), "2"));
  ASSERT_TRUE(part.has_value()) << part.error().display_text();
  EXPECT_EQ(**part, "attached bytes");
  auto no_part = run(mail().fetch_message_part(ref(a), "3"));
  ASSERT_FALSE(no_part.has_value());
  EXPECT_EQ(no_part.error(), ProviderError::not_found());

  jmap_.add_attachment(a, "4", "listed without its blob", false);
  auto blobless = run(mail().fetch_message_part(ref(a), "4"));
  ASSERT_FALSE(blobless.has_value());
  EXPECT_EQ(blobless.error(), ProviderError::not_found());

  jmap_.set_keyword(a, "$seen", true);
  auto state = run(mail().refresh_message_state(ref(a)));
  ASSERT_TRUE(state.has_value()) << state.error().display_text();
  EXPECT_EQ(state->bytes(), **raw);
  EXPECT_TRUE(state->flags.seen);
  // Bytes, received time, flags and keywords only: where the message lies is locate_message's answer.
  EXPECT_TRUE(state->folders.empty());
}

// The bytes a message's record announces are what is read: a blob of another size fails, and one announced
// above 100 MiB is not asked for.
TEST_F(JmapProviderTest, MessageBytesHaveTheSizeTheRecordStates) {
  const std::string a = jmap_.add_email("inbox", "Hello");
  connect();
  auto raw = run(mail().fetch_raw_message(ref(a)));
  ASSERT_TRUE(raw.has_value()) << raw.error().display_text();
  const std::uint64_t size = (*raw)->size();
  const ProviderError shorter =
      ProviderError::protocol("Downloaded message size does not match server metadata");
  struct Case {
    std::uint64_t announced;
    ProviderError expected;
    std::size_t downloads;
  };
  const Case cases[] = {
      {size + 1, shorter, 1},
      {size - 1, ProviderError::too_large(size - 1), 1},
      {104857601, ProviderError::too_large(104857600), 0},
  };
  // A refusal reads as its status, however much longer than the message its page is.
  jmap_.answer_next("download", fake_https::Response::text(404, std::string(size + 100, 'x')));
  auto refused = run(mail().fetch_raw_message(ref(a)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ProviderError::not_found());
  fake_https::Response busy = fake_https::Response::retry_after(503, "9");
  busy.body = std::string(size + 100, 'x');
  jmap_.answer_next("download", busy);
  refused = run(mail().fetch_raw_message(ref(a)));
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(refused.error().throttle(), nullptr) << refused.error().display_text();
  EXPECT_EQ(refused.error().throttle()->retry_after.seconds, 9u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.announced);
    jmap_.announce_size(a, c.announced);
    jmap_.clear_calls();
    auto fetched = run(mail().fetch_raw_message(ref(a)));
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error(), c.expected);
    auto refreshed = run(mail().refresh_message_state(ref(a)));
    ASSERT_FALSE(refreshed.has_value());
    EXPECT_EQ(refreshed.error(), c.expected);
    EXPECT_EQ(jmap_.downloads(), 2 * c.downloads);
  }
}

// Where a message lies is one Email/get of its mailboxes: nothing of its body or blob is fetched.
TEST_F(JmapProviderTest, LocatingAMessageAsksOnlyItsMailboxes) {
  const std::string a = jmap_.add_email("inbox", "Hello");
  connect();
  ASSERT_TRUE(run(mail().move_messages({ref(a)}, ref("sent"))).has_value());
  jmap_.clear_calls();
  auto held = run(mail().locate_message(ref(a)));
  ASSERT_TRUE(held.has_value()) << held.error().display_text();
  EXPECT_EQ(*held, std::vector<RemoteRef>{ref("sent")});
  auto gone = run(mail().locate_message(ref("m404")));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), ProviderError::not_found());

  EXPECT_EQ(jmap_.methods(), (std::vector<std::string>{"Email/get", "Email/get"}));
  for (const auto& call : jmap_.calls())
    EXPECT_EQ(call["methodCalls"][0][1]["properties"], (Json::array({"id", "mailboxIds"})));
  EXPECT_EQ(jmap_.downloads(), 0u);
}

TEST_F(JmapProviderTest, DraftsReplaceTheirEarlierVersion) {
  connect();
  auto first = run(mail().save_draft(ref("drafts"), "Subject: v1\r\n\r\nx\r\n", std::nullopt));
  ASSERT_TRUE(first.has_value()) << first.error().display_text();
  auto second = run(mail().save_draft(ref("drafts"), "Subject: v2\r\n\r\nx\r\n", *first));
  ASSERT_TRUE(second.has_value()) << second.error().display_text();
  auto resolved_first = first->remote_id.substr(std::string("j1:2:u1:").size());
  auto resolved_second = second->remote_id.substr(std::string("j1:2:u1:").size());
  EXPECT_FALSE(jmap_.email(resolved_first).has_value());
  auto draft = jmap_.email(resolved_second);
  ASSERT_TRUE(draft.has_value());
  EXPECT_EQ(draft->subject, "v2");
  EXPECT_EQ(draft->keywords, (std::set<std::string>{"$draft"}));
  EXPECT_EQ(draft->mailboxes, (std::set<std::string>{"drafts"}));
}

// The references of a save are checked before the lock, the session or any request.
TEST_F(JmapProviderTest, DraftReferencesAreCheckedFirst) {
  const std::string raw = "Subject: v1\r\n\r\nx\r\n";
  const RemoteRef blank{kAccount, "", std::nullopt};
  struct Case {
    const char* name;
    RemoteRef folder;
    std::optional<RemoteRef> replaces;
  };
  const Case cases[] = {
      {"a folder without a remote id", blank, std::nullopt},
      {"a replaced version without a remote id", ref("drafts"), blank},
  };
  for (const bool connected : {false, true}) {
    if (connected) connect();
    jmap_.clear_calls();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (connected ? ", connected" : ", not connected"));
      auto saved = run(mail().save_draft(c.folder, raw, c.replaces));
      ASSERT_FALSE(saved.has_value());
      EXPECT_EQ(saved.error(), ProviderError::protocol("Invalid remote item ID"));
    }
    EXPECT_TRUE(jmap_.methods().empty());
  }
}

TEST_F(JmapProviderTest, SendingSubmitsOnceAndFilesInSent) {
  connect();
  quillpost_contracts::support::SmtpEnvelope envelope;
  envelope.from = "jo@example.org";
  envelope.to = {"ann@example.org", "bob@example.org"};
  envelope.request_delivery_receipt = true;
  auto receipt = run(mail().send_message("Subject: Hi\r\n\r\nHello\r\n", envelope, true));
  ASSERT_TRUE(receipt.has_value()) << receipt.error().display_text();
  auto submissions = jmap_.submissions();
  ASSERT_EQ(submissions.size(), 1u);
  EXPECT_EQ(submissions[0].identity_id, "id1");
  EXPECT_EQ(submissions[0].envelope["mailFrom"]["parameters"]["RET"], "HDRS");
  EXPECT_EQ(submissions[0].envelope["rcptTo"].size(), 2u);
  auto sent = jmap_.email(submissions[0].email_id);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->mailboxes, (std::set<std::string>{"sent"}));
  // Filed in Sent as no longer a draft, and otherwise as it was stored.
  EXPECT_EQ(sent->keywords, (std::set<std::string>{}));
  int submitted = 0;
  for (const Json& call : jmap_.calls()) {
    const Json& method = call["methodCalls"][0];
    if (method[0] != "EmailSubmission/set") continue;
    ++submitted;
    EXPECT_EQ(method[1]["onSuccessUpdateEmail"],
              (Json{{"#qp", Json{{"keywords/$draft", nullptr}, {"mailboxIds", Json{{"sent", true}}}}}}));
  }
  EXPECT_EQ(submitted, 1);
  ASSERT_TRUE(receipt->remote.has_value());
  EXPECT_EQ(receipt->remote->remote_id, "j1:2:u1:" + submissions[0].email_id);
}

TEST_F(JmapProviderTest, SendFailuresNeverInviteASecondSubmission) {
  connect();
  using quillpost_contracts::provider::Transmission;
  quillpost_contracts::support::SmtpEnvelope envelope;
  envelope.from = "jo@example.org";
  envelope.to = {"ann@example.org"};
  const ProviderError unknown = ProviderError::protocol(
      "Submission status is unknown; check Sent before retrying to avoid duplicate delivery");
  struct Case {
    const char* name;
    std::function<void(FakeJmap&, quillpost_contracts::support::SmtpEnvelope&)> arrange;
    ProviderError expected;
    Transmission transmission;
  };
  const Case cases[] = {
      {"connection lost after sending",
       [](FakeJmap& j, auto&) {
         fake_https::Response cut = fake_https::Response::json(200, std::string(100, ' '));
         cut.reset_after = 0;
         j.answer_next("EmailSubmission/set", cut);
       },
       unknown, Transmission::Started},
      // The server took the submission and the connection it came on was cut before any answer: the
      // request is never sent again on another connection.
      {"connection cut after the server took it",
       [](FakeJmap& j, auto&) { j.cut_after_next("EmailSubmission/set"); }, unknown, Transmission::Started},
      {"server failure", [](FakeJmap& j, auto&) { j.fail_next("EmailSubmission/set", "serverFail"); },
       unknown, Transmission::Started},
      {"no created entry",
       [](FakeJmap& j, auto&) {
         j.answer_next("EmailSubmission/set",
                       fake_https::Response::json(
                           200, R"({"methodResponses":[["EmailSubmission/set",{"accountId":"u1"},"qp0"]]})"));
       },
       unknown, Transmission::Started},
      {"forbidden to send",
       [](FakeJmap& j, auto&) {
         j.answer_next(
             "EmailSubmission/set",
             fake_https::Response::json(
                 200,
                 R"({"methodResponses":[["EmailSubmission/set",{"accountId":"u1","notCreated":{"qp":{"type":"forbiddenToSend"}}},"qp0"]]})"));
       },
       ProviderError::sender_forbidden(), Transmission::None},
      {"unknown sender", [](FakeJmap&, auto& e) { e.from = "other@example.org"; },
       ProviderError::auth(quillpost_contracts::provider::AuthError::PermissionDenied), Transmission::None},
      {"recipient with trailing space", [](FakeJmap&, auto& e) { e.to = {"ann@example.org "}; },
       ProviderError::protocol("Invalid send envelope"), Transmission::None},
      {"recipient with a leading no-break space",
       [](FakeJmap&, auto& e) { e.to = {"\u00a0ann@example.org"}; },
       ProviderError::protocol("Invalid send envelope"), Transmission::None},
      {"sender with a trailing line separator", [](FakeJmap&, auto& e) { e.from = "jo@example.org\u2028"; },
       ProviderError::protocol("Invalid send envelope"), Transmission::None},
      {"no recipients", [](FakeJmap&, auto& e) { e.to.clear(); },
       ProviderError::protocol("Invalid send envelope"), Transmission::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = envelope;
    c.arrange(jmap_, e);
    auto receipt = run(mail().send_message("Subject: Hi\r\n\r\nHello\r\n", e, true));
    ASSERT_FALSE(receipt.has_value());
    EXPECT_EQ(receipt.error().kind(), c.expected.kind());
    EXPECT_EQ(receipt.error().display_text(), c.expected.display_text());
    EXPECT_EQ(receipt.error().transmission, c.transmission);
  }
  // Only the requests that reached the server were submissions; none was repeated.
  std::size_t submissions = 0;
  for (const auto& method : jmap_.methods()) submissions += method == "EmailSubmission/set";
  EXPECT_EQ(submissions, 5u);
  EXPECT_EQ(jmap_.submissions().size(), 1u);
}

// A submitted draft that the server filed in Sent without "$draft" is the sent message: discarding the
// draft leaves it. A real draft goes, and one already gone is no failure.
TEST_F(JmapProviderTest, DiscardingDraftsKeepsAMessageTheServerSent) {
  connect();
  const std::string draft = jmap_.add_email("drafts", "Still a draft", {"$draft", "$seen"});
  const std::string sent = jmap_.add_email("sent", "Sent from the draft", {"$seen"});
  auto discarded = run(mail().discard_drafts({ref(draft), ref(sent), ref("gone")}));
  ASSERT_TRUE(discarded.has_value()) << discarded.error().display_text();
  EXPECT_FALSE(jmap_.email(draft).has_value());
  ASSERT_TRUE(jmap_.email(sent).has_value()) << "the only copy of a sent message was destroyed";
  EXPECT_EQ(jmap_.email(sent)->mailboxes, (std::set<std::string>{"sent"}));
}

TEST_F(JmapProviderTest, PushSignalsChangesOfTheSessionsAccounts) {
  connect();
  jmap_.queue_push_event(": ping\n\n");
  jmap_.queue_push_event(
      "event: state\ndata: {\"@type\":\"StateChange\",\"changed\":{\"u9\":{\"Email\":\"s9\"}}}\n\n");
  jmap_.queue_push_event(
      "event: state\ndata: {\"@type\":\"StateChange\",\"changed\":{\"u1\":{\"Email\":\"s5\"}}}\n\n");
  auto stream = run(mail().watch_push({ref("inbox")}));
  ASSERT_TRUE(stream.has_value()) << stream.error().display_text();
  auto first = run((*stream)->next());
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->has_value());
  // The server closing the channel is a failure to retry, never a quiet end; then the stream is over.
  auto closed = run((*stream)->next());
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), ProviderError::network("Mail push connection closed"));
  auto end = run((*stream)->next());
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
  auto requests = jmap_.server().requests();
  EXPECT_EQ(requests.back().target, "/jmap/events?types=Email%2CMailbox%2CThread&closeafter=no&ping=300");
}

// Hundreds of signals arrive unread, then the channel's end: every signal is handed out, one for each
// change the server reported, then the end's failure, and only then does the stream end.
TEST_F(JmapProviderTest, APushStreamNeverEndsWithoutItsFailure) {
  connect();
  std::string burst;
  for (int i = 0; i < 400; ++i)
    burst += "event: state\ndata: {\"@type\":\"StateChange\",\"changed\":{\"u1\":{\"Email\":\"s" +
             std::to_string(i) + "\"}}}\n\n";
  jmap_.queue_push_event(burst);
  auto stream = run(mail().watch_push({ref("inbox")}));
  ASSERT_TRUE(stream.has_value()) << stream.error().display_text();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the whole burst and the end arrive unread
  std::size_t signals = 0;
  std::optional<ProviderError> failure;
  for (;;) {
    auto item = run((*stream)->next());
    if (!item) {
      failure = item.error();
      break;
    }
    if (!item->has_value()) break;
    ++signals;
  }
  EXPECT_EQ(signals, 400u);
  ASSERT_TRUE(failure.has_value()) << "the stream ended without a failure after " << signals << " signals";
  EXPECT_EQ(*failure, ProviderError::network("Mail push connection closed"));
  auto end = run((*stream)->next());
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

// The channel's request goes out once: taken by the server on a kept-alive connection that then dies before
// an answer, it is not sent again by the client, and the channel did not open.
TEST_F(JmapProviderTest, ThePushRequestIsSentOnce) {
  connect();
  std::atomic<int> arrivals{0};
  jmap_.server().on("GET", "/jmap/events", [&arrivals](const fake_https::Request&) {
    if (arrivals.fetch_add(1) == 0) {
      fake_https::Response cut;
      cut.raw = "";
      return cut;
    }
    fake_https::Response events = fake_https::Response::text(200, ": ping\n\n", "text/event-stream");
    return events;
  });
  auto stream = run(mail().watch_push({}));
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error(), ProviderError::network("Cannot open mail push connection"));
  EXPECT_EQ(arrivals.load(), 1);
}

// A server that takes the channel's request and never answers it: the channel fails once the request's
// time is up, not before.
TEST_F(JmapProviderTest, AServerThatNeverAnswersThePushRequestFailsItAtTheRequestsEnd) {
  connect();
  dynamic_cast<quillpost_jmap::jmap_provider::JmapProvider&>(*provider_)
      .set_push_request_timeout(std::chrono::milliseconds(300));
  fake_https::Response silent = fake_https::Response::text(200, "", "text/event-stream");
  silent.delay = std::chrono::seconds(30);
  jmap_.server().on("GET", "/jmap/events", silent);
  auto stream = run(mail().watch_push({}));
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error(), ProviderError::network("Cannot open mail push connection"));
}

TEST_F(JmapProviderTest, OnlyAnEventStreamOpensThePushChannel) {
  struct Case {
    const char* name;
    fake_https::Response answer;
    bool accepted;
  };
  auto events = [](std::optional<std::string> type) {
    fake_https::Response r;
    if (type) r.headers.push_back({"Content-Type", *type});
    r.chunks.push_back("event: state\ndata: {\"changed\":{\"u1\":{\"Email\":\"s2\"}}}\n\n");
    return r;
  };
  fake_https::Response no_content;
  no_content.status = 204;
  const Case cases[] = {
      {"with a charset", events("text/event-stream; charset=utf-8"), true},
      {"a space before the parameters", events("text/event-stream ; charset=utf-8"), false},
      {"in capitals", events("TEXT/EVENT-STREAM"), false},
      {"another type", events("application/json"), false},
      {"no type", events(std::nullopt), false},
      // A server that cannot push (Cyrus built without WebSockets) answers so.
      {"no content", no_content, false},
  };
  connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jmap_.server().on("GET", "/jmap/events", c.answer);
    // A refused channel is the answer of watch_push itself: no stream is handed out.
    auto stream = run(mail().watch_push({}));
    if (c.accepted) {
      ASSERT_TRUE(stream.has_value()) << stream.error().display_text();
      auto first = run((*stream)->next());
      ASSERT_TRUE(first.has_value()) << first.error().display_text();
      EXPECT_TRUE(first->has_value());
    } else {
      ASSERT_FALSE(stream.has_value());
      EXPECT_EQ(stream.error(),
                ProviderError::protocol("Mail push endpoint returned an unexpected content type"));
    }
  }
}

// The first failure of the channel is the stream's last item: a server breaking the stream's rules, or a
// connection that could not be opened or broke off.
TEST_F(JmapProviderTest, APushChannelFailureEndsTheStream) {
  connect();
  const auto events = [](std::vector<std::string> chunks) {
    fake_https::Response r;
    r.headers.push_back({"Content-Type", "text/event-stream"});
    r.chunks = std::move(chunks);
    return r;
  };
  fake_https::Response not_http;
  not_http.raw = "nonsense\r\n\r\n";
  not_http.close = true;
  fake_https::Response broken = fake_https::Response::text(200, std::string(4000, ':'), "text/event-stream");
  broken.reset_after = 100;
  struct Case {
    const char* name;
    fake_https::Response answer;
    ProviderError expected;
  };
  const Case cases[] = {
      {"a line over the limit", events({"data: " + std::string(70000, 'x') + "\n\n"}),
       ProviderError::protocol("Mail push line exceeds its size limit")},
      {"a state event that is not JSON", events({"event: state\ndata: {\"changed\":\n\n"}),
       ProviderError::protocol("Malformed mail push event")},
      {"no HTTP answer", not_http, ProviderError::network("Cannot open mail push connection")},
      {"reset after the head", broken, ProviderError::network("Mail push connection interrupted")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jmap_.server().on("GET", "/jmap/events", c.answer);
    auto stream = run(mail().watch_push({}));
    // A channel that never opened gives no stream: its failure is the answer of watch_push.
    if (c.answer.raw) {
      ASSERT_FALSE(stream.has_value());
      EXPECT_EQ(stream.error(), c.expected);
      continue;
    }
    ASSERT_TRUE(stream.has_value()) << stream.error().display_text();
    auto next = run((*stream)->next());
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error(), c.expected) << next.error().display_text();
    auto end = run((*stream)->next());
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
  }
}

}  // namespace

namespace quillpost_jmap_test {
namespace {

TEST_F(JmapProviderTest, AMalformedRecordIsReportedWithThePathToItsFault) {
  const std::string a = jmap_.add_email("inbox", "A");
  connect();
  const Json good{{"id", a},
                  {"blobId", "b" + a},
                  {"threadId", "t" + a},
                  {"mailboxIds", Json{{"inbox", true}}},
                  {"keywords", Json::object()},
                  {"size", 100},
                  {"receivedAt", "2026-12-01T10:00:00Z"},
                  {"from", Json::array({Json{{"name", "Ann"}, {"email", "ann@example.org"}}})},
                  {"hasAttachment", true},
                  {"attachments", Json::array({Json{{"partId", "2"}, {"size", 3}, {"type", "text/plain"}}})}};
  auto edited = [&good](const std::function<void(Json&)>& edit) {
    Json email = good;
    edit(email);
    return Json::array({email});
  };
  // The Email as the array of its properties' values, in the order they are asked for.
  auto in_order = [](const Json& email) {
    Json values = Json::array();
    for (const char* name :
         {"id", "blobId", "threadId", "mailboxIds", "keywords", "size", "receivedAt", "messageId", "from",
          "to", "cc", "bcc", "replyTo", "subject", "sentAt", "hasAttachment", "preview", "attachments"})
      values.push_back(email.value(name, Json()));
    values[16] = "";  // the preview has a default, which null does not stand for
    return values;
  };
  struct Case {
    const char* name;
    Json list;
    std::string location;  // empty: the record reads
  };
  const Case cases[] = {
      {"only the required properties", edited([](Json& e) {
         e.erase("from");
         e.erase("attachments");
       }),
       ""},
      {"null subject, message id, sent time and attachments", edited([](Json& e) {
         e["subject"] = nullptr;
         e["messageId"] = nullptr;
         e["sentAt"] = nullptr;
         e["attachments"] = nullptr;
       }),
       ""},
      {"the largest size", edited([](Json& e) { e["size"] = UINT64_MAX; }), ""},
      {"the second record without hasAttachment",
       Json::array({good, edited([](Json& e) { e.erase("hasAttachment"); })[0]}), "[1].hasAttachment"},
      {"no blobId", edited([](Json& e) { e.erase("blobId"); }), "[0].blobId"},
      {"a part without type", edited([](Json& e) { e["attachments"][0].erase("type"); }),
       "[0].attachments[0].type"},
      {"a part of the wrong kind", edited([](Json& e) { e["attachments"].push_back("x"); }),
       "[0].attachments[1]"},
      {"an address without its text", edited([](Json& e) {
         e["from"].push_back(Json{{"name", "Bo"}, {"email", 7}});
       }),
       "[0].from[1].email"},
      {"a mailbox flag that is not a boolean", edited([](Json& e) { e["mailboxIds"]["m7"] = 1; }),
       "[0].mailboxIds.m7"},
      {"a null preview", edited([](Json& e) { e["preview"] = nullptr; }), "[0].preview"},
      {"a negative size", edited([](Json& e) { e["size"] = -1; }), "[0].size"},
      {"a fractional size", edited([](Json& e) { e["size"] = 1.5; }), "[0].size"},
      {"a bad date", edited([](Json& e) { e["receivedAt"] = "yesterday"; }), "[0].receivedAt"},
      {"a message id that is not text", edited([](Json& e) {
         e["messageId"] = Json::array({"x", 2});
       }),
       "[0].messageId[1]"},
      {"an element that is no object", Json::array({1}), "[0]"},
      {"a list that is no list", Json("nope"), "."},
      {"the array form", Json::array({in_order(good)}), ""},
      {"the array form one value short", Json::array({[&] {
         Json values = in_order(good);
         values.erase(values.size() - 1);
         return values;
       }()}),
       "[0]"},
      {"a bad value of the array form", Json::array({[&] {
         Json values = in_order(good);
         values[5] = -1;
         return values;
       }()}),
       "[0][5]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jmap_.answer_next(
        "Email/get",
        method_answer("Email/get", Json{{"state", "s1"}, {"list", c.list}, {"notFound", Json::array()}}));
    auto headers = run(mail().fetch_headers(ref("inbox"), {ref(a)}));
    if (c.location.empty()) {
      EXPECT_TRUE(headers.has_value()) << headers.error().display_text();
      continue;
    }
    ASSERT_FALSE(headers.has_value());
    EXPECT_EQ(headers.error(), ProviderError::protocol("JMAP returned malformed records at " + c.location));
  }

  // Only parts with an id are attachments the header can name.
  Json parts = good;
  parts["attachments"] = Json::array(
      {Json{{"size", 1}, {"type", "text/plain"}}, Json{{"partId", "3"}, {"size", 2}, {"type", "a/b"}}});
  jmap_.answer_next("Email/get",
                    method_answer("Email/get", Json{{"state", "s1"}, {"list", Json::array({parts})}}));
  auto headers = run(mail().fetch_headers(ref("inbox"), {ref(a)}));
  ASSERT_TRUE(headers.has_value()) << headers.error().display_text();
  ASSERT_EQ(headers->size(), 1u);
  ASSERT_EQ((*headers)[0].attachments.size(), 1u);
  EXPECT_EQ((*headers)[0].attachments[0].part_id, "3");
}

// The messages whose headers are asked for lie in the folder's JMAP account.
TEST_F(JmapProviderTest, HeadersOfAnotherAccountsMessagesAreRefused) {
  jmap_.add_mail_account({"u2", "Team", false, false});
  const std::string a = jmap_.add_email("inbox", "A");
  connect();
  jmap_.clear_calls();
  auto headers =
      run(mail().fetch_headers(ref("inbox"), {ref(a), RemoteRef{kAccount, "j1:2:u2:" + a, std::nullopt}}));
  ASSERT_FALSE(headers.has_value());
  EXPECT_EQ(headers.error(), ProviderError::auth(quillpost_contracts::provider::AuthError::PermissionDenied));
  EXPECT_TRUE(jmap_.methods().empty());
  // A plain id is a message of the primary account.
  headers = run(mail().fetch_headers(ref("inbox"), {RemoteRef{kAccount, a, std::nullopt}}));
  ASSERT_TRUE(headers.has_value()) << headers.error().display_text();
  EXPECT_EQ(headers->size(), 1u);
}

// A saved draft is imported under the state its old version was read in and retires that version as it is
// now, read again just before; a save whose old version is gone succeeds only when this very revision is
// already a draft in the folder (RFC 8621 section 4.8 for the import, RFC 8620 section 5.3 for the
// conditional changes).
TEST_F(JmapProviderTest, ASavedDraftRetiresTheVersionItReplacesAsItIsNow) {
  jmap_.add_mail_account({"u2", "Team", false, false});
  connect();
  const auto id_of = [](const RemoteRef& r) { return r.remote_id.substr(std::string("j1:2:u1:").size()); };
  const auto record = [](const std::string& id) {
    return Json{{"id", id},
                {"blobId", "b" + id},
                {"threadId", "t" + id},
                {"mailboxIds", Json{{"drafts", true}}},
                {"keywords", Json{{"$draft", true}}},
                {"size", 10},
                {"receivedAt", "2026-12-01T10:00:00Z"},
                {"hasAttachment", false},
                {"preview", ""}};
  };
  const auto replacement = [](Json list, bool with_state) {
    Json result{{"list", std::move(list)}, {"notFound", Json::array()}};
    if (with_state) result["state"] = "s1";
    return method_answer("Email/get", result);
  };
  const std::string unexpected = "Email/get returned an unexpected replacement record";
  std::string revision;  // the bytes of the new version, different in every case
  struct Case {
    const char* name;
    std::function<void(const std::string& old)> arrange;
    std::optional<ProviderError> expected;
    std::optional<std::set<std::string>> old_folders;  // none: the old version is gone
    bool stored;                                       // a new Email holds the revision afterwards
  };
  const Case cases[] = {
      {"held by the drafts folder alone", [](const std::string&) {}, std::nullopt, std::nullopt, true},
      {"filed in a second folder too",
       [&](const std::string& old) { ASSERT_TRUE(run(mail().copy_messages({ref(old)}, ref("inbox")))); },
       std::nullopt, std::set<std::string>{"inbox"}, true},
      {"moved out of the drafts folder", [&](const std::string& old) { jmap_.move_email(old, "inbox"); },
       ProviderError::conflict(), std::set<std::string>{"inbox"}, false},
      {"gone already", [&](const std::string& old) { jmap_.destroy_email(old); }, ProviderError::conflict(),
       std::nullopt, false},
      {"gone, and this revision is already a draft in the folder",
       [&](const std::string& old) {
         jmap_.destroy_email(old);
         jmap_.add_raw_email("drafts", revision, {"$draft"});
       },
       std::nullopt, std::nullopt, false},
      {"gone, and this revision is in the folder but not as a draft",
       [&](const std::string& old) {
         jmap_.destroy_email(old);
         jmap_.add_raw_email("drafts", revision, {"$seen"});
       },
       ProviderError::conflict(), std::nullopt, false},
      {"no longer a draft", [&](const std::string& old) { jmap_.set_keyword(old, "$draft", false); },
       ProviderError::conflict(), std::set<std::string>{"drafts"}, false},
      {"changed by another client between the read and the import",
       [&](const std::string& old) { jmap_.change_before_next("Email/import", old); },
       ProviderError::conflict(), std::set<std::string>{"drafts"}, false},
      {"stored by the server without its draft keyword",
       [&](const std::string&) { jmap_.import_keywords_next({"$seen"}); }, ProviderError::conflict(),
       std::set<std::string>{"drafts"}, true},
      {"two records",
       [&](const std::string& old) {
         jmap_.answer_next("Email/get", replacement(Json::array({record(old), record("m9")}), true));
       },
       ProviderError::protocol(unexpected), std::set<std::string>{"drafts"}, false},
      {"a record of another message",
       [&](const std::string&) {
         jmap_.answer_next("Email/get", replacement(Json::array({record("m9")}), true));
       },
       ProviderError::protocol(unexpected), std::set<std::string>{"drafts"}, false},
      {"no state",
       [&](const std::string&) { jmap_.answer_next("Email/get", replacement(Json::array(), false)); },
       ProviderError::protocol("JMAP result field is missing"), std::set<std::string>{"drafts"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = run(
        mail().save_draft(ref("drafts"), "Subject: v1\r\n\r\n" + std::string(c.name) + "\r\n", std::nullopt));
    ASSERT_TRUE(first.has_value()) << first.error().display_text();
    const std::string old = id_of(*first);
    revision = "Subject: v2\r\n\r\n" + std::string(c.name) + "\r\n";
    c.arrange(old);
    const auto before = jmap_.email_ids();
    auto second = run(mail().save_draft(ref("drafts"), revision, *first));
    jmap_.clear_faults();
    const auto text = [](const std::optional<ProviderError>& e) { return e ? e->display_text() : "saved"; };
    EXPECT_EQ(text(second ? std::nullopt : std::optional(second.error())), text(c.expected));
    if (second) {
      // What is answered is the revision, a draft of the drafts folder.
      const auto saved = jmap_.email(id_of(*second));
      ASSERT_TRUE(saved.has_value());
      EXPECT_EQ(saved->mailboxes, std::set<std::string>{"drafts"});
      EXPECT_TRUE(saved->keywords.contains("$draft"));
      EXPECT_EQ(jmap_.blob(saved->blob_id), revision);
    }
    std::vector<std::string> added;
    std::ranges::set_difference(jmap_.email_ids(), before, std::back_inserter(added));
    EXPECT_EQ(added.size(), c.stored ? 1u : 0u);
    for (const auto& id : added) EXPECT_EQ(jmap_.blob(jmap_.email(id)->blob_id), revision);
    const auto kept = jmap_.email(old);
    EXPECT_EQ(kept ? std::optional(kept->mailboxes) : std::nullopt, c.old_folders);
  }

  // A version in another JMAP account is not this folder's to replace.
  jmap_.clear_calls();
  auto foreign = run(mail().save_draft(ref("drafts"), "Subject: v3\r\n\r\nx\r\n",
                                       RemoteRef{kAccount, "j1:2:u2:m1", std::nullopt}));
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error(), ProviderError::auth(quillpost_contracts::provider::AuthError::PermissionDenied));
  EXPECT_TRUE(jmap_.methods().empty());
}

// A mailbox's parents are walked up to the top within its own account: a loop, more than 255 ancestors or a
// parent the account does not list is refused as a whole.
TEST_F(JmapProviderTest, FolderHierarchiesThatCannotBeWalkedAreRefused) {
  jmap_.add_mail_account({"u2", "Team", false, false});
  connect();
  const auto box = [](std::string id, std::optional<std::string> parent) {
    return Json{{"id", id},
                {"name", "Box " + id},
                {"parentId", parent ? Json(*parent) : Json()},
                {"role", nullptr},
                {"totalEmails", 0},
                {"unreadEmails", 0},
                {"isSubscribed", true}};
  };
  const auto chain = [&box](int levels) {
    Json list = Json::array({box("c0", std::nullopt)});
    for (int i = 1; i < levels; ++i)
      list.push_back(box("c" + std::to_string(i), "c" + std::to_string(i - 1)));
    return list;
  };
  const std::string cyclic = "Remote folder hierarchy is cyclic or too deep";
  const std::string missing = "Remote folder parent is missing";
  struct Case {
    const char* name;
    Json own;
    Json shared;
    std::optional<std::string> text;  // none: listed
  };
  const Case cases[] = {
      {"its own parent", Json::array({box("a", "a")}), Json::array(), cyclic},
      {"a loop of two", Json::array({box("a", "b"), box("b", "a")}), Json::array(), cyclic},
      {"256 levels", chain(256), Json::array(), std::nullopt},
      {"257 levels", chain(257), Json::array(), cyclic},
      {"a parent nobody lists", Json::array({box("a", "gone")}), Json::array(), missing},
      {"a parent in another account", Json::array({box("a", std::nullopt)}), Json::array({box("t", "a")}),
       missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jmap_.answer_next("Mailbox/get", method_answer("Mailbox/get", Json{{"state", "m1"}, {"list", c.own}}));
    Json shared =
        Json{{"methodResponses",
              Json::array({Json::array(
                  {"Mailbox/get", Json{{"accountId", "u2"}, {"state", "m1"}, {"list", c.shared}}, "qp0"})})},
             {"sessionState", "session-1"}};
    jmap_.answer_next("Mailbox/get", fake_https::Response::json(200, shared.dump()));
    auto folders = run(mail().list_folders());
    jmap_.clear_faults();
    if (!c.text) {
      ASSERT_TRUE(folders.has_value()) << folders.error().display_text();
      EXPECT_EQ(
          std::ranges::count_if(*folders, [](const auto& f) { return f.full_path.starts_with("Box c0/"); }),
          255);
      continue;
    }
    ASSERT_FALSE(folders.has_value());
    EXPECT_EQ(folders.error(), ProviderError::protocol(*c.text)) << folders.error().display_text();
  }
}

// A hostile server: a listing without end, pages and change answers longer than asked for (RFC 8620
// sections 5.5, 5.2 and 5.6), records that were not asked for (section 5.1). Each is refused at the answer
// that breaks the rule, before what it brought is read further.
TEST_F(JmapProviderTest, AnswersLongerThanAskedAreReadAndRecordsNotAskedForAreRefused) {
  const std::string a = jmap_.add_email("inbox", "A");
  const std::string b = jmap_.add_email("inbox", "B");
  connect();
  const auto first = sync(std::nullopt);
  int next_id = 0;
  const auto fresh = [&next_id](std::size_t count) {
    Json ids = Json::array();
    for (std::size_t i = 0; i < count; ++i) ids.push_back("x" + std::to_string(++next_id));
    return ids;
  };
  const auto page = [](Json ids, std::uint64_t total) {
    return method_answer("Email/query",
                         Json{{"queryState", "q-hostile"}, {"position", 0}, {"ids", ids}, {"total", total}});
  };
  const auto changes = [](Json created, Json updated, bool more) {
    return method_answer("Email/changes", Json{{"oldState", "s0"},
                                               {"newState", "s1000000"},
                                               {"hasMoreChanges", more},
                                               {"created", created},
                                               {"updated", updated},
                                               {"destroyed", Json::array()}});
  };
  const std::string window_text = "Sync window exceeds 50000 messages; choose a shorter window";
  const std::optional<ProviderError> fine;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<std::string> checkpoint;  // none: a first pass; empty: fetch_headers of A
    std::optional<ProviderError> expected;
  };
  Json additions = Json::array();
  for (const auto& id : fresh(50'001)) additions.push_back(Json{{"id", id}, {"index", 0}});
  const Case cases[] = {
      {"a total past every window, new ids on every page",
       [&] {
         for (int i = 0; i < 20; ++i) jmap_.answer_next("Email/query", page(fresh(200), UINT64_MAX));
       },
       std::nullopt, ProviderError::protocol(window_text)},
      {"a total one past the window", [&] { jmap_.answer_next("Email/query", page(fresh(1), 50'001)); },
       std::nullopt, ProviderError::protocol(window_text)},
      {"a page longer than asked", [&] { jmap_.answer_next("Email/query", page(fresh(201), 201)); },
       std::nullopt, fine},
      {"a page without ids before the total",
       [&] { jmap_.answer_next("Email/query", page(Json::array(), 300)); }, std::nullopt,
       ProviderError::protocol("JMAP query made no progress")},
      {"a page without ids at the total", [&] { jmap_.answer_next("Email/query", page(Json::array(), 0)); },
       std::nullopt, fine},
      {"a record given twice", [&] { jmap_.also_answer_next_get({a}); }, std::nullopt,
       ProviderError::protocol("Email/get returned unexpected or duplicate records")},
      {"a record not asked for", [&] { jmap_.also_answer_next_get({b}); }, std::string(),
       ProviderError::protocol("Email/get returned unexpected or duplicate records")},
      {"changes of exactly the ids asked for",
       [&] { jmap_.answer_next("Email/changes", changes(Json::array(), fresh(200), false)); },
       first.checkpoint, fine},
      {"changes longer than asked",
       [&] { jmap_.answer_next("Email/changes", changes(Json::array(), fresh(201), true)); },
       first.checkpoint, fine},
      {"created and updated together past the maximum",
       [&] { jmap_.answer_next("Email/changes", changes(fresh(150), fresh(51), false)); }, first.checkpoint,
       fine},
      {"query changes past maxChanges",
       [&] {
         jmap_.answer_next("Email/queryChanges",
                           method_answer("Email/queryChanges", Json{{"oldQueryState", "q"},
                                                                    {"newQueryState", "q-next"},
                                                                    {"removed", Json::array()},
                                                                    {"added", additions}}));
       },
       first.checkpoint, fine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jmap_.clear_calls();
    c.arrange();
    std::optional<ProviderError> error;
    if (c.checkpoint && c.checkpoint->empty()) {
      auto headers = run(mail().fetch_headers(ref("inbox"), {ref(a)}));
      if (!headers) error = headers.error();
    } else {
      auto delta = run(mail().sync_folder(ref("inbox"), c.checkpoint, SyncWindow::all()));
      if (!delta) error = delta.error();
    }
    const auto text = [](const std::optional<ProviderError>& e) {
      return e ? e->display_text() : "no error";
    };
    EXPECT_EQ(text(error), text(c.expected));
    EXPECT_EQ(error, c.expected);
    // The listing stops at the page that breaks the rule.
    if (!c.checkpoint && c.expected) {
      EXPECT_LE(std::ranges::count(jmap_.methods(), std::string("Email/query")), 2);
    }
    jmap_.clear_faults();
  }
}

// The ids of a query page or of a change list become remote ids of the messages handed on: one that
// cannot be one (a remote id over 1,024 bytes, or with a control character) fails the pass before any
// record is asked for it. The query and change answers are those of RFC 8620 sections 5.5 and 5.2.
TEST_F(JmapProviderTest, ListedIdsThatCannotNameAMessageFailThePassBeforeTheirRecordsAreAsked) {
  jmap_.add_email("inbox", "A");
  connect();
  const auto first = sync(std::nullopt);
  // "j1:2:u1:" and the id: 1,024 bytes with an id of 1,016.
  const std::string longest(1016, 'x');
  const std::string too_long(1017, 'x');
  const auto page = [](const std::string& id) {
    return method_answer(
        "Email/query",
        Json{{"queryState", "q-listed"}, {"position", 0}, {"ids", Json::array({id})}, {"total", 1}});
  };
  const auto changed = [](const std::string& id) {
    return method_answer("Email/changes", Json{{"oldState", "s0"},
                                               {"newState", "s-listed"},
                                               {"hasMoreChanges", false},
                                               {"created", Json::array()},
                                               {"updated", Json::array({id})},
                                               {"destroyed", Json::array()}});
  };
  const ProviderError invalid = ProviderError::protocol("Invalid remote item ID");
  struct Case {
    const char* name;
    fake_https::Response answer;
    const char* method;
    std::optional<std::string> checkpoint;
    std::string id;
    std::optional<ProviderError> expected;
  };
  const Case cases[] = {
      {"a listed id of 1,016 bytes", page(longest), "Email/query", std::nullopt, longest, std::nullopt},
      {"a listed id of 1,017 bytes", page(too_long), "Email/query", std::nullopt, too_long, invalid},
      {"a listed id with a tab", page("m\t1"), "Email/query", std::nullopt, "m\t1", invalid},
      {"a changed id of 1,016 bytes", changed(longest), "Email/changes", first.checkpoint, longest,
       std::nullopt},
      {"a changed id of 1,017 bytes", changed(too_long), "Email/changes", first.checkpoint, too_long,
       invalid},
      {"a changed id with U+0085", changed("m\u00851"), "Email/changes", first.checkpoint, "m\u00851",
       invalid},
  };
  // The ids that the Email/get calls since the last clear_calls named.
  const auto fetched = [this] {
    std::set<std::string> ids;
    for (const Json& request : jmap_.calls())
      for (const Json& call : request["methodCalls"])
        if (call[0] == "Email/get")
          for (const Json& id : call[1]["ids"]) ids.insert(id.get<std::string>());
    return ids;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jmap_.clear_calls();
    jmap_.answer_next(c.method, c.answer);
    auto delta = run(mail().sync_folder(ref("inbox"), c.checkpoint, SyncWindow::all()));
    if (!c.expected) {
      ASSERT_TRUE(delta.has_value()) << delta.error().display_text();
      // Asked for, and not found by this server.
      EXPECT_TRUE(fetched().contains(c.id));
      EXPECT_TRUE(delta->messages.empty());
      EXPECT_TRUE(delta->flag_updates.empty());
    } else {
      ASSERT_FALSE(delta.has_value());
      EXPECT_EQ(delta.error(), *c.expected);
      EXPECT_FALSE(fetched().contains(c.id));
    }
    jmap_.clear_faults();
  }
}

// The capability answer follows the session: writes only on a writable account, the message size at most
// 100 MiB; a connection that fails leaves the account signed out, also when it was connected before.
TEST_F(JmapProviderTest, CapabilitiesFollowTheSessionAndAFailedConnectionSignsOut) {
  using quillpost_contracts::provider::CapabilitySet;
  CapabilitySet writable;
  writable.mail = writable.mail_import = writable.mail_push = writable.server_threads =
      writable.server_search = writable.arbitrary_keywords = writable.folder_hierarchy =
          writable.multi_folder_message = writable.move_within_account = writable.drafts_on_server =
              writable.sent_on_server = true;
  writable.max_message_size = 50000000;
  auto probe = run(provider_->connect(Credentials::bearer("token"), settings()));
  ASSERT_TRUE(probe.has_value()) << probe.error().display_text();
  EXPECT_EQ(probe->capabilities, writable);
  EXPECT_EQ(run(provider_->capabilities()), writable);

  // Read-only, no submission, a larger upload limit.
  Json session = jmap_.default_session();
  session["accounts"]["u1"]["isReadOnly"] = true;
  session["accounts"]["u1"]["accountCapabilities"].erase("urn:ietf:params:jmap:submission");
  session["capabilities"]["urn:ietf:params:jmap:core"]["maxSizeUpload"] = 200000000;
  jmap_.set_session(session);
  jmap_.clear_calls();
  CapabilitySet read_only = writable;
  read_only.mail_import = read_only.arbitrary_keywords = read_only.move_within_account =
      read_only.drafts_on_server = false;
  read_only.max_message_size = 104857600;
  probe = run(provider_->connect(Credentials::password("jo@example.org", "secret"), settings()));
  ASSERT_TRUE(probe.has_value()) << probe.error().display_text();
  EXPECT_EQ(probe->capabilities, read_only);
  EXPECT_TRUE(probe->identities.empty());
  EXPECT_TRUE(jmap_.methods().empty());

  jmap_.set_session(Json::object());
  probe = run(provider_->connect(Credentials::password("jo@example.org", "secret"), settings()));
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error(), ProviderError::protocol("Malformed JMAP session"));
  auto folders = run(mail().list_folders());
  ASSERT_FALSE(folders.has_value());
  EXPECT_EQ(folders.error(), ProviderError::auth(quillpost_contracts::provider::AuthError::SignInRequired));
  EXPECT_EQ(run(provider_->capabilities()), CapabilitySet{});

  auto without_url = settings();
  without_url.endpoints.clear();
  probe = run(provider_->connect(Credentials::password("jo@example.org", "secret"), without_url));
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error(), ProviderError::protocol("Configure a JMAP session URL first"));
  probe = run(provider_->connect(Credentials::none(), without_url));
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error(), ProviderError::auth(quillpost_contracts::provider::AuthError::SignInRequired));
}

// Each identity as the server lists it, in its order; only the first is the default.
TEST_F(JmapProviderTest, IdentitiesKeepTheirSignaturesAndReplyAddress) {
  const Json list =
      Json::array({Json{{"id", "i1"},
                        {"name", "Jo"},
                        {"email", "jo@example.org"},
                        {"htmlSignature", "<p>Jo</p>"},
                        {"replyTo", Json::array({Json{{"name", "Desk"}, {"email", "desk@example.org"}},
                                                 Json{{"email", "other@example.org"}}})}},
                   Json{{"id", "i2"},
                        {"name", "Jo"},
                        {"email", "jo@example.org"},
                        {"textSignature", "-- Jo"},
                        {"replyTo", Json::array()}},
                   Json{{"id", "i3"}, {"name", ""}, {"email", "Jo@Work.example"}, {"replyTo", nullptr}}});
  jmap_.answer_next(
      "Identity/get",
      method_answer("Identity/get", Json{{"state", "i1"}, {"list", list}, {"notFound", Json::array()}}));
  auto probe = run(provider_->connect(Credentials::password("jo@example.org", "secret"), settings()));
  ASSERT_TRUE(probe.has_value()) << probe.error().display_text();
  using quillpost_contracts::model::Identity;
  const std::vector<Identity> expected = {
      Identity{"Jo", "jo@example.org", "<p>Jo</p>", std::nullopt, "desk@example.org", true},
      Identity{"Jo", "jo@example.org", std::nullopt, "-- Jo", std::nullopt, false},
      Identity{"", "Jo@Work.example", std::nullopt, std::nullopt, std::nullopt, false},
  };
  EXPECT_EQ(probe->identities, expected);
  bool asked = false;
  for (const auto& call : jmap_.calls()) {
    if (call["methodCalls"][0][0] != "Identity/get") continue;
    asked = true;
    EXPECT_EQ(call["methodCalls"][0][1], (Json{{"accountId", "u1"}}));
    EXPECT_EQ(call["using"], Json::array({"urn:ietf:params:jmap:core", "urn:ietf:params:jmap:mail",
                                          "urn:ietf:params:jmap:submission"}));
  }
  EXPECT_TRUE(asked);
}

TEST_F(JmapProviderTest, IdentitiesAreReadAsRecords) {
  struct Case {
    const char* name;
    Json identity;
    std::string location;
  };
  const Case cases[] = {
      {"no name", Json{{"id", "i1"}, {"email", "jo@example.org"}}, "[0].name"},
      {"a reply-to address without its text",
       Json{{"id", "i1"},
            {"name", "Jo"},
            {"email", "jo@example.org"},
            {"replyTo", Json::array({Json::object()})}},
       "[0].replyTo[0].email"},
      {"a signature that is not text",
       Json{{"id", "i1"}, {"name", "Jo"}, {"email", "jo@example.org"}, {"textSignature", 1}},
       "[0].textSignature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jmap_.answer_next(
        "Identity/get",
        method_answer("Identity/get", Json{{"state", "i1"}, {"list", Json::array({c.identity})}}));
    auto probe = run(provider_->connect(Credentials::password("jo@example.org", "secret"), settings()));
    ASSERT_FALSE(probe.has_value());
    EXPECT_EQ(probe.error(), ProviderError::protocol("JMAP returned malformed records at " + c.location));
  }
  auto probe = run(provider_->connect(Credentials::password("jo@example.org", "secret"), settings()));
  ASSERT_TRUE(probe.has_value()) << probe.error().display_text();
  ASSERT_EQ(probe->identities.size(), 1u);
  EXPECT_EQ(probe->identities[0].name, "Jo");
}

}  // namespace
}  // namespace quillpost_jmap_test
