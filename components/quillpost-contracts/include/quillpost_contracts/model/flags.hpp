#pragma once
// Mail flags, mail addresses and user categories.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/reflect.hpp"

namespace quillpost_contracts::model {

/// The seven yes/no mail flags of a message. The store keeps each as an integer column of the
/// same name (0 or 1, 0 by default).
struct Flags {
  bool seen = false;
  bool flagged = false;
  bool answered = false;
  bool forwarded = false;
  bool draft = false;
  bool deleted = false;
  bool junk = false;

  friend bool operator==(const Flags&, const Flags&) = default;
  friend constexpr auto describe(std::type_identity<Flags>) {
    using F = Flags;
    return reflect::record<F>({"Flags", reflect::kModelModule}, reflect::field("seen", &F::seen),
                              reflect::field("flagged", &F::flagged),
                              reflect::field("answered", &F::answered),
                              reflect::field("forwarded", &F::forwarded), reflect::field("draft", &F::draft),
                              reflect::field("deleted", &F::deleted), reflect::field("junk", &F::junk));
  }
};

/// One flag of `Flags`, by position in the record.
enum class FlagName : std::uint8_t { Seen, Flagged, Answered, Forwarded, Draft, Deleted, Junk };

/// The member of `flags` that `name` selects.
bool& flag_ref(Flags& flags, FlagName name);
bool flag_value(const Flags& flags, FlagName name);

/// The IMAP system flag or keyword that carries a flag ("\Seen", …, "$Forwarded", "$Junk").
std::string_view imap_flag_name(FlagName name);
/// The JMAP keyword that carries a flag ("$seen", …; "$qp_deleted" for `Deleted` is our own).
std::string_view jmap_keyword(FlagName name);

/// Which flag an IMAP flag or keyword stands for, compared without regard to ASCII case
/// ("$junk", "$JUNK" and "$Junk" all give `Junk`); none for every other keyword, including
/// longer ones that begin with a flag's name ("$Junked").
std::optional<FlagName> flag_of_imap_keyword(std::string_view keyword);

/// One mail address with an optional display name. An empty name is kept as an empty name,
/// distinct from an absent one.
struct Address {
  std::optional<std::string> name;
  std::string email;

  friend bool operator==(const Address&, const Address&) = default;
  friend constexpr auto describe(std::type_identity<Address>) {
    using A = Address;
    return reflect::record<A>({"Address", reflect::kModelModule}, reflect::field("name", &A::name),
                              reflect::field("email", &A::email));
  }
};

/// A user-defined category, shared by every account.
struct Category {
  identity::LocalId id;
  /// Unique among all categories.
  std::string name;
  std::string colour;
  /// The keyboard shortcut that applies the category; absent when it has none.
  std::optional<std::string> shortcut;
  /// For each account (by id) the keyword that carries this category on its server.
  std::map<identity::LocalId, std::string> keyword_mappings;

  friend bool operator==(const Category&, const Category&) = default;
  friend constexpr auto describe(std::type_identity<Category>) {
    using C = Category;
    return reflect::record<C>({"Category", reflect::kModelModule}, reflect::field("id", &C::id),
                              reflect::field("name", &C::name), reflect::field("colour", &C::colour),
                              reflect::field("shortcut", &C::shortcut),
                              reflect::field("keyword_mappings", &C::keyword_mappings));
  }
};

}  // namespace quillpost_contracts::model
