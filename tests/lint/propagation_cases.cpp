// Cases for scripts/lint_conventions.py (read by conventions_test.py, never compiled). A line that ends
// in "flagged" starts a site the propagation rule must report; every other line must pass.

std::expected<int, Error> cases() {
  auto a = f();
  if (!a) return std::unexpected(a.error());  // flagged
  auto b = f();
  if (!b.has_value()) return std::unexpected(b.error());  // flagged
  if (!b) return std::unexpected(std::move(b.error()));   // flagged
  if (!b) {                                               // flagged
    return std::unexpected(b.error());
  }
  if (!b)  // flagged
    return std::unexpected(b.error());
  if (auto ok = g(); !ok) return std::unexpected(ok.error());                           // flagged
  if (const auto ok = g(1, h(2)); !ok.has_value()) return std::unexpected(ok.error());  // flagged
  if (!b) return ::std::unexpected{b.error()};                                          // flagged

  // Changed, mapped, logged or wrapped first: the macro does not serve.
  if (!a) return std::unexpected(Error{a.error().kind, "while reading the folder"});
  if (!a) return std::unexpected(wrap(a.error()));
  if (!a) {
    log_failure(a.error());
    return std::unexpected(a.error());
  }
  if (!a) return std::unexpected(b.error());
  if (!reply->body) return std::unexpected(reply->body.error());  // a member, checked in place
  if (auto ok = g(); !a) return std::unexpected(ok.error());
  if (a) return std::unexpected(a.error());
  // if (!a) return std::unexpected(a.error());
  /* if (!a) return std::unexpected(a.error()); */
  const char* text = "if (!a) return std::unexpected(a.error());";
  return 0;
}

asio::awaitable<std::expected<int, Error>> coroutine_cases() {
  auto c = co_await f();
  if (!c) co_return std::unexpected(c.error());                         // flagged
  if (!c.has_value()) co_return std::unexpected(std::move(c.error()));  // flagged
  if (!c) {                                                             // flagged
    co_return std::unexpected(std::move(c.error()));
  }
  if (auto ok = co_await g(); !ok) co_return std::unexpected(ok.error());  // flagged
  if (!c) co_return std::unexpected(Error{Kind::Protocol, c.error().text});
  co_return 0;
}
