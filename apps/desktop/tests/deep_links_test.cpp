#include <gtest/gtest.h>

#include "quillpost_desktop/app_identity.hpp"
#include "quillpost_desktop/deep_links.hpp"

namespace quillpost_desktop {
namespace {

using quillpost_contracts::identity::LocalId;

TEST(AppRoute, AcceptsMessageAndEventLinks) {
  const struct {
    const char* link;
    AppRoute::Kind kind;
    std::int64_t id;
  } cases[] = {
      {"quillpost://message/42", AppRoute::Kind::Message, 42},
      {"quillpost://event/7", AppRoute::Kind::Event, 7},
      {"quillpost://message/9223372036854775807", AppRoute::Kind::Message, 9223372036854775807},
  };
  for (const auto& c : cases) {
    const auto route = parse_app_route(c.link);
    ASSERT_TRUE(route) << c.link;
    EXPECT_EQ(route->kind, c.kind) << c.link;
    EXPECT_EQ(route->id, LocalId::from_row(c.id)) << c.link;
  }
}

TEST(AppRoute, RefusesEverythingElse) {
  for (const char* link :
       {"quillpost://message/042", "quillpost://message/", "quillpost://message/0", "quillpost://message/12/",
        "quillpost://message/12?x=1", "quillpost://message/12#x", "quillpost://contact/12",
        "quillpost://message", "quillpost://message/9223372036854775808",
        "quillpost://message/99999999999999999999", "QUILLPOST://message/1", "quillpost:/message/1",
        "quillpost://message/+1", "quillpost://message/-1", "quillpost://message/1 ", "quillpost://Message/1",
        "quillpost://message/１", ""}) {
    EXPECT_FALSE(parse_app_route(link)) << link;
  }
}

TEST(DeepLinks, RouteLinksReplaceThePendingRouteAndOthersLeaveIt) {
  PendingRoute pending;
  EXPECT_EQ(apply_link("quillpost://message/5", kApplicationId, pending).kind, LinkAction::Kind::Route);
  EXPECT_EQ(apply_link("quillpost://event/6", kApplicationId, pending).kind, LinkAction::Kind::Route);
  ASSERT_TRUE(pending.get());
  EXPECT_EQ(pending.get()->kind, AppRoute::Kind::Event);
  EXPECT_EQ(pending.get()->id, LocalId::from_row(6));

  // A drive sign-in redirect never touches the route; an unknown link is ignored.
  const std::string redirect = std::string(kApplicationId) + ":/oauth?code=1";
  EXPECT_EQ(apply_link(redirect, kApplicationId, pending).kind, LinkAction::Kind::DriveSignIn);
  EXPECT_EQ(apply_link("https://example.org/", kApplicationId, pending).kind, LinkAction::Kind::Ignored);
  EXPECT_EQ(apply_link("quillpost://message/0", kApplicationId, pending).kind, LinkAction::Kind::Ignored);
  // A scheme that merely begins like the identifier is not the identifier's.
  EXPECT_EQ(apply_link(std::string(kApplicationId) + "x:/a", kApplicationId, pending).kind,
            LinkAction::Kind::Ignored);
  EXPECT_EQ(pending.get()->id, LocalId::from_row(6));

  EXPECT_TRUE(pending.take());
  EXPECT_FALSE(pending.get());
}

TEST(DeepLinks, LinksAmongCommandLineArguments) {
  const std::vector<std::string> args = {"--verbose", "quillpost://message/3",       "C:/x",
                                         "notes.txt", "org.quillpost.Quillpost:/cb", "--agent-stdio"};
  EXPECT_EQ(links_in_arguments(args),
            (std::vector<std::string>{"quillpost://message/3", "org.quillpost.Quillpost:/cb"}));
}

}  // namespace
}  // namespace quillpost_desktop
