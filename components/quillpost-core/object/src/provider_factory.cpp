/*
 * Makes account providers from builders registered per account kind and trims each one to what its
 * kind's record offers. Plain and token builders live in two separate maps, both keyed by the
 * account kind code. A successful build passes through bound_to_record, which returns the provider
 * itself or a wrapper that withholds parts. A kind with no usable builder, or a builder that
 * yields null, ends in an Unsupported error. The maps are not locked here, so registration must
 * not overlap with building.
 */
#include "quillpost_core/object/provider_factory.hpp"

#include "quillpost_contracts/provider/account_kind_registry.hpp"

namespace quillpost_core {

namespace provider = quillpost_contracts::provider;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::AccountKind;

namespace {

// The parts of a provider that its kind's record lets it hand out: mail only for a kind with mail, and
// for a kind whose offer is fixed at build time only the parts that offer names.
struct OfferedParts {
  bool mail = true;
  bool calendar = true;
  bool contacts = true;
  bool tasks = true;
  bool all() const { return mail && calendar && contacts && tasks; }
};

// Starts from everything offered and narrows it. A record with has_mail false and no fixed
// capabilities gives mail false and the other three true, so all() is false and the provider gets
// wrapped.
OfferedParts offered_parts(const provider::AccountKindBehaviour& record) {
  OfferedParts parts;
  parts.mail = record.has_mail;
  if (const auto& fixed = record.fixed_capabilities) {
    // The two conditions are joined, so a fixed offer can withdraw mail but cannot grant it to a
    // kind whose record has none.
    parts.mail = parts.mail && fixed->mail;
    parts.calendar = fixed->calendar;
    parts.contacts = fixed->contacts;
    parts.tasks = fixed->tasks;
  }
  return parts;
}

// A provider seen through its kind's record: everything is the provider's own, except that a part the
// record does not offer is never handed out.
class RecordBoundProvider final : public provider::AccountProvider {
 public:
  // The wrapper shares ownership of the inner provider, which keeps the parts it hands out as raw
  // pointers backed by a living object.
  RecordBoundProvider(std::shared_ptr<provider::AccountProvider> inner, OfferedParts parts)
      : inner_(std::move(inner)), parts_(parts) {}

  AccountKind kind() const override { return inner_->kind(); }
  boost::asio::awaitable<std::optional<std::string>> server_host() override { return inner_->server_host(); }
  std::optional<std::uint64_t> received_bytes() const override { return inner_->received_bytes(); }
  provider::ProviderFuture<quillpost_contracts::support::ConnectionProbe> connect(
      quillpost_contracts::support::Credentials credentials,
      quillpost_contracts::support::AccountSettings settings) override {
    return inner_->connect(std::move(credentials), std::move(settings));
  }
  provider::ProviderFuture<quillpost_contracts::support::AccountSettings> verify_settings(
      quillpost_contracts::support::Credentials credentials,
      quillpost_contracts::support::AccountSettings settings) override {
    return inner_->verify_settings(std::move(credentials), std::move(settings));
  }
  boost::asio::awaitable<provider::CapabilitySet> capabilities() override { return inner_->capabilities(); }
  // Null tells the caller that the part is not offered. The inner provider is not asked in that
  // case; when it is asked, its own answer may still be null.
  provider::MailProvider* mail() override { return parts_.mail ? inner_->mail() : nullptr; }
  provider::CalendarProvider* calendar() override { return parts_.calendar ? inner_->calendar() : nullptr; }
  provider::ContactsProvider* contacts() override { return parts_.contacts ? inner_->contacts() : nullptr; }
  provider::TasksProvider* tasks() override { return parts_.tasks ? inner_->tasks() : nullptr; }
  provider::ExtrasProvider* extras() override { return inner_->extras(); }

 private:
  std::shared_ptr<provider::AccountProvider> inner_;
  OfferedParts parts_;
};

// The provider as its kind's record has it: a kind whose record offers every part gets the provider
// itself, any other the provider bound to the parts its record offers.
std::shared_ptr<provider::AccountProvider> bound_to_record(std::shared_ptr<provider::AccountProvider> made) {
  // The record is looked up by the kind the provider reports, not the kind the caller asked for.
  // The pointer must not be null, which both callers check, and the parts have to be worked out
  // before it is moved into the wrapper.
  const OfferedParts parts = offered_parts(provider::behaviour_of(made->kind()));
  if (parts.all()) return made;
  return std::make_shared<RecordBoundProvider>(std::move(made), parts);
}

}  // namespace

// Registering a kind again replaces its earlier builder.
void DefaultProviderFactory::register_kind(AccountKind kind, Builder build) {
  builders_.insert_or_assign(quillpost_contracts::model::account_kind_code(kind), std::move(build));
}

// An empty builder function counts as not served, even though its key is in the map.
bool DefaultProviderFactory::serves(AccountKind kind) const {
  const auto found = builders_.find(quillpost_contracts::model::account_kind_code(kind));
  return found != builders_.end() && static_cast<bool>(found->second);
}

std::expected<std::shared_ptr<provider::AccountProvider>, CoreError> DefaultProviderFactory::build(
    std::shared_ptr<const quillpost_contracts::support::AccountSettings> settings, AccountKind kind,
    std::optional<LocalId> account) const {
  if (serves(kind)) {
    // serves has just confirmed that the key exists and the function is not empty, so neither at()
    // nor the call can throw for those reasons.
    auto made =
        builders_.at(quillpost_contracts::model::account_kind_code(kind))(std::move(settings), account);
    // A null provider falls through to the same Unsupported error as an unregistered kind.
    if (made) return bound_to_record(std::move(made));
  }
  return std::unexpected(provider_error_to_core(provider::ProviderError{
      provider::ProviderError::Unsupported{"This account provider is not implemented yet"}}));
}

std::expected<std::shared_ptr<provider::AccountProvider>, CoreError> DefaultProviderFactory::create_provider(
    std::shared_ptr<const quillpost_contracts::support::AccountSettings> settings, AccountKind kind) {
  // The missing account id tells the builder that the provider is not tied to an existing account.
  return build(std::move(settings), kind, std::nullopt);
}

std::expected<std::shared_ptr<provider::AccountProvider>, CoreError>
DefaultProviderFactory::create_account_provider(
    std::shared_ptr<const quillpost_contracts::support::AccountSettings> settings, AccountKind kind,
    LocalId account) {
  return build(std::move(settings), kind, account);
}

namespace {
CoreError not_implemented() {
  return provider_error_to_core(provider::ProviderError{
      provider::ProviderError::Unsupported{"This account provider is not implemented yet"}});
}
}  // namespace

// The base version refuses whatever kind it is given; DefaultProviderFactory has a version that
// consults its token builders.
std::expected<std::shared_ptr<provider::AccountProvider>, CoreError> ProviderFactory::create_token_provider(
    std::shared_ptr<const quillpost_contracts::support::AccountSettings> settings, AccountKind kind,
    TokenProviderContext context) {
  (void)settings;
  (void)kind;
  (void)context;
  return std::unexpected(not_implemented());
}

// Goes into a map of its own, so a kind registered here alone is still not reported by serves.
void DefaultProviderFactory::register_token_kind(AccountKind kind, TokenBuilder build) {
  token_builders_.insert_or_assign(quillpost_contracts::model::account_kind_code(kind), std::move(build));
}

std::expected<std::shared_ptr<provider::AccountProvider>, CoreError>
DefaultProviderFactory::create_token_provider(
    std::shared_ptr<const quillpost_contracts::support::AccountSettings> settings, AccountKind kind,
    TokenProviderContext context) {
  const auto found = token_builders_.find(quillpost_contracts::model::account_kind_code(kind));
  // The tokens are tested before the context is moved into the builder. Without them the builder
  // is not run, and the answer is the same as for an unregistered kind.
  if (found != token_builders_.end() && found->second && context.tokens) {
    // The builder has three outcomes: an error, which is converted and returned; a null provider,
    // which falls through to not_implemented; and a provider, which is bound to its record.
    auto made = found->second(std::move(settings), std::move(context));
    if (!made) return std::unexpected(provider_error_to_core(made.error()));
    if (*made) return bound_to_record(std::move(*made));
  }
  return std::unexpected(not_implemented());
}

void DefaultProviderFactory::set_discovery(std::shared_ptr<views::DiscoveryBranches> discovery) {
  discovery_ = std::move(discovery);
}

// Falls back to the base class's branches while none are set, so passing null to set_discovery
// restores that fallback.
std::shared_ptr<views::DiscoveryBranches> DefaultProviderFactory::discovery() const {
  return discovery_ ? discovery_ : ProviderFactory::discovery();
}

}  // namespace quillpost_core
