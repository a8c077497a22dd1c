#include "quillpost_desktop/app_route.hpp"

#include "quillpost_store/mail_store.hpp"

namespace quillpost_desktop {

std::optional<AppRoute> parse_app_route(std::string_view link) {
  auto parsed = quillpost_store::parse_item_link(link);
  if (!parsed) return std::nullopt;
  return AppRoute{
      parsed->first == quillpost_store::ItemLinkKind::Event ? AppRoute::Kind::Event : AppRoute::Kind::Message,
      parsed->second};
}

std::string_view route_kind_name(AppRoute::Kind kind) {
  return kind == AppRoute::Kind::Message ? "message" : "event";
}

}  // namespace quillpost_desktop
