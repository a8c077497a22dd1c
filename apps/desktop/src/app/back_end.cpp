#include "back_end.hpp"

#include "back_end_notifications.hpp"
#include "back_end_paths.hpp"
#include "back_end_reminders.hpp"
#ifdef QP_TEST_HOOKS
#include "loopback_picture_transport.hpp"
#endif

#include <cstdlib>
#include <expected>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "program_discovery.hpp"
#include "quillpost_agents/agent_access.hpp"
#include "quillpost_agents/tools/catalogue.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_core/ai/ai_runtime.hpp"
#include "quillpost_core/ai/ai_state.hpp"
#include "quillpost_core/drive/drive_link.hpp"
#include "quillpost_core/drive/drive_state.hpp"
#include "quillpost_core/object/accounts/account_services.hpp"
#include "quillpost_core/object/configuration_workers.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/os_keychain.hpp"
#include "quillpost_core/object/provider_factory.hpp"
#include "quillpost_core/sign_in/google_accounts.hpp"
#include "quillpost_core/sign_in/microsoft/microsoft_accounts.hpp"
#include "quillpost_dav/caldav_provider.hpp"
#include "quillpost_desktop/language_watch.hpp"
#include "quillpost_desktop/test_cloud_hosts.hpp"
#include "quillpost_ews/provider.hpp"
#include "quillpost_gmail/provider.hpp"
#include "quillpost_gmail/state_store.hpp"
#include "quillpost_graph/graph_provider.hpp"
#include "quillpost_imap/provider_builders.hpp"
#include "quillpost_jmap/provider.hpp"
#include "quillpost_net/url/url.hpp"
#include "quillpost_pop3/pop3_provider.hpp"
#include "quillpost_sync/mail/on_demand_download.hpp"
#include "quillpost_sync/scheduler/supervised_scheduler.hpp"
#include "quillpost_sync/sync_environment.hpp"
#if __has_include("quillpost_ipc/command_bridge.hpp")
#include "quillpost_ipc/command_bridge.hpp"
#include "quillpost_ipc/external_links.hpp"
#include "quillpost_ipc/sync_status.hpp"
#define QP_HAS_COMMAND_BRIDGE 1
#else
#define QP_HAS_COMMAND_BRIDGE 0
#endif
#include "quillpost_platform/broadcast.hpp"
#include "quillpost_platform/resources.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/blob_store.hpp"
#include "quillpost_store/settings_store.hpp"
#include "quillpost_store/store_change.hpp"
#include "quillpost_store/write_transaction.hpp"

namespace quillpost_desktop {

namespace {

using ConnectOverrides = std::vector<quillpost_net::http::ConnectOverride>;

// Where the Google and Microsoft hosts are reached: as the names say, except in a test build started by the
// end-to-end tests with QUILLPOST_TEST_CLOUD_CONNECT_TO, which sends them to fake services on loopback.
ConnectOverrides cloud_connect_overrides() {
  ConnectOverrides out;
#ifdef QP_TEST_HOOKS
  if (const char* list = std::getenv("QUILLPOST_TEST_CLOUD_CONNECT_TO"); list != nullptr) {
    for (auto& [host, port] : test_cloud_hosts(list))
      out.push_back({.host = std::move(host), .port = 443, .to_host = "127.0.0.1", .to_port = port});
  }
#endif
  return out;
}

// The program's client registrations: the build's, or in a test build sent to the fake services (above)
// without registrations of its own, the test registrations those fakes answer.
struct ClientIds {
  std::string_view google = QP_GOOGLE_CLIENT_ID;
  std::string_view google_secret = QP_GOOGLE_CLIENT_SECRET;
  std::string_view microsoft_full = QP_MICROSOFT_CLIENT_ID;
  std::string_view microsoft_read_only = QP_MICROSOFT_READ_ONLY_CLIENT_ID;
};
ClientIds client_ids(const ConnectOverrides& cloud) {
  ClientIds ids;
#ifdef QP_TEST_HOOKS
  if (!cloud.empty() && ids.google.empty() && ids.microsoft_full.empty() && ids.microsoft_read_only.empty()) {
    ids.google = "quillpost-test.apps.googleusercontent.com";
    ids.microsoft_full = "3c9d5a2e-7b41-4f08-a6e3-5d2c1b0a9f87";
  }
#else
  (void)cloud;
#endif
  return ids;
}

// The providers this program ships, one registration per account kind built from its settings alone, and the
// Local Folders provider, which the core builds over its store. Google and Microsoft accounts are built by
// their sign-in instead.
std::shared_ptr<quillpost_core::DefaultProviderFactory> program_providers(
    quillpost_platform::Runtime& runtime, const ConnectOverrides& cloud) {
  auto providers = std::make_shared<quillpost_core::DefaultProviderFactory>();
  providers->register_kind(quillpost_contracts::model::AccountKind::Imap,
                           &quillpost_imap::make_imap_provider);
  providers->register_kind(quillpost_contracts::model::AccountKind::Pop3,
                           &quillpost_pop3::make_pop3_provider);
  providers->register_kind(quillpost_contracts::model::AccountKind::CalDav,
                           &quillpost_dav::make_caldav_provider);
  providers->register_kind(quillpost_contracts::model::AccountKind::Corvane,
                           &quillpost_jmap::make_jmap_provider);
  // Microsoft Graph accounts are added by their sign-in and authenticate with its tokens.
  providers->register_token_kind(
      quillpost_contracts::model::AccountKind::MicrosoftGraph,
      [executor = runtime.executor(), cloud](
          std::shared_ptr<const quillpost_contracts::support::AccountSettings>,
          quillpost_core::TokenProviderContext context)
          -> std::expected<std::shared_ptr<quillpost_contracts::provider::AccountProvider>,
                           quillpost_contracts::provider::ProviderError> {
        quillpost_graph::GraphOptions options;
        options.http.connect_overrides = cloud;
        // The sign-in's check of a mailbox not stored yet builds its provider for the account id 1.
        const auto account = context.account.value_or(quillpost_contracts::identity::LocalId::from_row(1));
        // A provider that cannot be built (no HTTPS client, say) answers its own error.
        auto made = QP_TRY(context.full_access
                               ? quillpost_graph::GraphProvider::create_full_access(
                                     executor, account, std::move(context.user_id), std::move(context.tokens),
                                     std::move(context.state), std::move(options))
                               : quillpost_graph::GraphProvider::create_read_only(
                                     executor, account, std::move(context.user_id), std::move(context.tokens),
                                     std::move(options)));
        return made;
      });
  // Gmail accounts likewise; their provider also asks the token source for the deletion permission.
  providers->register_token_kind(
      quillpost_contracts::model::AccountKind::Gmail,
      [executor = runtime.executor(), cloud](
          std::shared_ptr<const quillpost_contracts::support::AccountSettings>,
          quillpost_core::TokenProviderContext context)
          -> std::expected<std::shared_ptr<quillpost_contracts::provider::AccountProvider>,
                           quillpost_contracts::provider::ProviderError> {
        auto tokens =
            std::dynamic_pointer_cast<quillpost_contracts::provider::GoogleAccessTokenSource>(context.tokens);
        if (!tokens) return nullptr;
        std::shared_ptr<quillpost_gmail::ProviderStateStore> state;
        if (context.state)
          state = std::make_shared<quillpost_gmail::StoredStateStore>(std::move(context.state));
        else
          state = std::make_shared<quillpost_gmail::MemoryStateStore>();
        quillpost_gmail::GmailOptions options;
        options.transport.http.connect_overrides = cloud;
        auto made = QP_TRY(quillpost_gmail::GmailProvider::create(
            executor, context.account.value_or(quillpost_contracts::identity::LocalId::from_row(0)),
            std::move(tokens), std::move(state), std::move(options)));
        return made;
      });
  providers->register_kind(quillpost_contracts::model::AccountKind::ExchangeEws,
                           &quillpost_ews::make_ews_provider);
  quillpost_discovery::DiscoveryEnvironment discovery;
  discovery.blocking = &runtime.blocking_pool();
  // The end-to-end tests answer discovery's DNS from a scripted name server on a loopback port. Only an
  // address on the loopback network is taken, so the variable can never send lookups anywhere else.
  if (const char* test_server = std::getenv("QUILLPOST_TEST_NAME_SERVER")) {
    std::string_view text(test_server);
    auto colon = text.rfind(':');
    boost::system::error_code bad;
    auto address = boost::asio::ip::make_address(std::string(text.substr(0, colon)), bad);
    int port = colon == std::string_view::npos ? 0 : std::atoi(std::string(text.substr(colon + 1)).c_str());
    if (!bad && address.is_loopback() && port > 0 && port < 65536) {
      quillpost_net::dns::ResolverConfig resolver;
      resolver.servers.push_back({address, static_cast<std::uint16_t>(port)});
      discovery.resolver = resolver;
    }
  }
  providers->set_discovery(std::make_shared<ProgramDiscovery>(with_build_services(std::move(discovery))));
  return providers;
}

// What the makers' account services keep for the program: the Google and Microsoft sign-ins and the file
// drive's addresses. None of each gives the services without it (a sign-in that is not configured, the
// drive's built-in addresses).
struct MakerState {
  std::shared_ptr<const quillpost_core::google_accounts::GoogleAccounts> google;
  std::shared_ptr<const quillpost_core::microsoft::MicrosoftAccounts> microsoft;
  std::shared_ptr<quillpost_core::drive::DriveState> drive;
};

// The account services this program ships, one registration per kind whose maker adds any beside its
// provider: the sign-in tokens and grants of Microsoft Graph and Gmail accounts, the file drive of Corvane
// accounts, each with its maker's state. The Microsoft sign-in registers first: an account's removal takes
// the sign-in locks in this order.
std::expected<std::shared_ptr<const quillpost_core::accounts::AccountServicesRegistry>,
              quillpost_core::CoreError>
program_account_services(MakerState state) {
  auto services = std::make_shared<quillpost_core::accounts::AccountServicesRegistry>();
  QP_CHECK(
      services->register_kind(quillpost_contracts::model::AccountKind::MicrosoftGraph,
                              quillpost_core::microsoft::graph_account_services(std::move(state.microsoft))));
  QP_CHECK(services->register_kind(
      quillpost_contracts::model::AccountKind::Gmail,
      quillpost_core::google_accounts::gmail_account_services(std::move(state.google))));
  QP_CHECK(services->register_kind(quillpost_contracts::model::AccountKind::Corvane,
                                   quillpost_core::drive::drive_account_services(std::move(state.drive))));
  return services;
}

// The Google and Microsoft sign-ins of this build: present only when the build carries the program's client
// registrations (see apps/desktop/CMakeLists.txt).
void add_sign_ins(quillpost_platform::Runtime& runtime, const std::filesystem::path& profile_dir,
                  const std::shared_ptr<quillpost_core::CredentialStore>& keychain,
                  const ConnectOverrides& cloud, MakerState& state) {
  const ClientIds ids = client_ids(cloud);
  const std::string_view google_id = ids.google;
  if (!google_id.empty()) {
    namespace google = quillpost_core::google_oauth;
    std::error_code ec;
    std::filesystem::create_directories(profile_dir, ec);
    const auto canonical = std::filesystem::canonical(profile_dir, ec);
    quillpost_net::http::HttpClientOptions http_options;
    http_options.connect_overrides = cloud;
    auto http = google::google_http_client(runtime.executor(), std::move(http_options));
    // A build without a client secret (a public registration) sends none rather than an empty one; values
    // that are no Google registration leave Google sign-in unconfigured.
    auto registration =
        google::built_in_registration(google_id, ids.google_secret, google::google_endpoints());
    if (!ec && http && registration) {
      auto oauth = google::desktop_google_oauth({
          .registration = std::move(*registration),
          .endpoints = google::google_endpoints(),
          .http = std::move(*http),
          .profile_key = quillpost_contracts::identity::fingerprint_to_hex(
              quillpost_contracts::identity::fingerprint_of(std::string_view(canonical.native()))),
          .credentials = keychain,
          .scopes = {},
          .blocking_pool = &runtime.blocking_pool(),
          // The system clock lives for the whole process; the handle only borrows it.
          .clock = std::shared_ptr<quillpost_platform::Clock>(std::shared_ptr<void>(),
                                                              &quillpost_platform::SystemClock::instance()),
      });
      if (oauth)
        state.google = std::make_shared<const quillpost_core::google_accounts::GoogleAccounts>(*oauth);
    }
  }
  const std::string_view microsoft_full = ids.microsoft_full;
  const std::string_view microsoft_read_only = ids.microsoft_read_only;
  if (!microsoft_full.empty() || !microsoft_read_only.empty()) {
    auto document = [](std::string_view id) {
      return id.empty() ? std::string() : "{\n  \"client_id\": \"" + std::string(id) + "\"\n}\n";
    };
    quillpost_net::http::HttpClientOptions http_options;
    http_options.connect_timeout = std::chrono::seconds(10);
    http_options.request_timeout = std::chrono::seconds(30);
    http_options.connect_overrides = cloud;
    auto http = quillpost_net::http::HttpClient::create(runtime.executor(), http_options);
    // The profile that proves whom a token belongs to is read by the Graph provider itself.
    quillpost_graph::GraphOptions graph;
    graph.http.connect_overrides = cloud;
    // A client that could not be built leaves sign-in available; it fails at its token request.
    state.microsoft = std::make_shared<const quillpost_core::microsoft::MicrosoftAccounts>(
        quillpost_core::microsoft::MicrosoftAccounts::Parts{
            .read_only_registration = document(microsoft_read_only),
            .full_registration = document(microsoft_full),
            .full_access = true,
            .endpoints = {},
            .http = http ? std::move(*http) : nullptr,
            .profile = quillpost_graph::identity_reader(runtime.executor(), std::move(graph)),
            .clock = {},
        });
  }
}

#if !QP_HAS_COMMAND_BRIDGE
// Without the command side every command is unknown; the shell still answers its own operations.
class NoCommands final : public quillpost_ipc::ShellBridge {
 public:
  bool invoke(std::string_view, std::string_view, std::string_view, quillpost_ipc::Resolver) override {
    return false;
  }
  void grant_chosen_files(const std::vector<std::filesystem::path>&) override {}
};
#endif

// Follows the store's change notices: a settings change, or notices missed, asks for a new read.
// The task of one drive sign-in link; its outcome is recorded by the drive and shown by its status.
boost::asio::awaitable<void> open_link_task(quillpost_platform::BlockingPool* pool, std::string link,
                                            std::function<void(std::string)> on_failure) {
  auto opened = co_await quillpost_ipc::commands::open_external(pool, std::move(link));
  if (!opened) on_failure(std::move(opened.error().message));
}

boost::asio::awaitable<void> complete_drive_link(quillpost_core::Core core, std::string link) {
  (void)co_await quillpost_core::drive::complete_drive_sign_in(core, std::move(link));
}

// The directory of the local model server program, from the environment or the resource directory.
std::filesystem::path ai_runtime_dir(const std::filesystem::path& resources) {
  const char* dir = std::getenv("QUILLPOST_AI_RUNTIME_DIR");
  return model_server_directory(dir != nullptr ? std::string_view(dir) : std::string_view(), resources);
}

// The local AI's settings: the installed program's, or in test builds a model hub and manifest that the
// end-to-end tests name.
quillpost_core::ai::AiSettings ai_settings() {
  quillpost_core::ai::AiSettings settings;
#ifdef QP_TEST_HOOKS
  if (const char* manifest = std::getenv("QUILLPOST_TEST_AI_MANIFEST");
      manifest != nullptr && *manifest != '\0') {
    std::ifstream in(manifest, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    settings.manifest_text = text.str();
  }
  if (const char* hub = std::getenv("QUILLPOST_TEST_AI_HUB"); hub != nullptr && *hub != '\0') {
    // "main-domain content-domain port": both domains are sent to the fake hub on loopback.
    std::istringstream words(hub);
    std::string main_domain;
    std::string content_domain;
    unsigned port = 0;
    words >> main_domain >> content_domain >> port;
    settings.hub = {.main_domain = main_domain, .content_domain = content_domain};
    settings.connect_overrides.push_back({.host = main_domain,
                                          .port = 443,
                                          .to_host = "127.0.0.1",
                                          .to_port = static_cast<std::uint16_t>(port)});
    settings.connect_overrides.push_back({.host = "dl." + content_domain,
                                          .port = 443,
                                          .to_host = "127.0.0.1",
                                          .to_port = static_cast<std::uint16_t>(port)});
  }
#endif
  return settings;
}

class CoreBackEnd final : public BackEnd {
 public:
#if QP_HAS_COMMAND_BRIDGE
  // The emitter (the application) outlives the back end, so the bridge only borrows it.
  CoreBackEnd(quillpost_platform::Runtime& runtime, ShellWindows& shell)
      : runtime_(runtime),
        shell_(shell),
        bridge_(runtime, std::shared_ptr<quillpost_ipc::EventEmitter>(&shell, [](auto*){})) {}
#else
  CoreBackEnd(quillpost_platform::Runtime& runtime, ShellWindows& shell) : runtime_(runtime), shell_(shell) {}
#endif

  quillpost_ipc::ShellBridge& bridge() override { return bridge_; }

  std::expected<void, std::string> open(const std::filesystem::path& profile_dir) override {
    try {
      // The local AI: its state file and model catalogue first; the model downloads go on where they stood.
      auto ai = quillpost_core::ai::load_model_catalogue(profile_dir, ai_settings(), &runtime_);
      if (!ai) return std::unexpected(ai.error().message);
      ai_ = *ai;
      // The resource directory with the programs the back end runs (the picture checker, the model server).
      const auto resources = QP_TRY(quillpost_platform::resources::directory());
      auto ai_runtime = quillpost_core::ai::AiRuntime::create(
          runtime_, {.runtime_dir = ai_runtime_dir(resources), .data_dir = profile_dir});
      if (!ai_runtime) return std::unexpected(ai_runtime.error().message);
      ai_runtime_ = *ai_runtime;
      quillpost_core::ai::install_runtime(*ai_, ai_runtime_);
      // What only the program has for the opening: its providers, the sync engine's scheduler built over
      // them, and the account services of its sign-ins. The opening adds the desktop keychain and the job
      // runner that runs every recorded job (transfers, imports, exports).
      const ConnectOverrides cloud = cloud_connect_overrides();
      std::shared_ptr<quillpost_core::ProviderFactory> providers = program_providers(runtime_, cloud);
      std::shared_ptr<quillpost_core::scheduler::SupervisedSyncScheduler> scheduler;
      quillpost_core::ProgramParts program;
      program.build_scheduler = [this, &scheduler](std::shared_ptr<quillpost_core::ProviderFactory> factory)
          -> std::shared_ptr<quillpost_core::scheduler::SyncScheduler> {
        scheduler = quillpost_core::scheduler::SupervisedSyncScheduler::create(
            quillpost_sync::SyncEnvironment::of(runtime_), std::move(factory));
        return scheduler;
      };
      MakerState makers;
#ifdef QP_TEST_HOOKS
      // Test builds: the end-to-end tests serve remote pictures from loopback (never in a release build).
      if (const char* port = std::getenv("QUILLPOST_TEST_PICTURE_PORT"); port != nullptr && *port != '\0') {
        program.image_transport = std::make_shared<quillpost_desktop::testing::LoopbackPictureTransport>(
            static_cast<std::uint16_t>(std::strtoul(port, nullptr, 10)));
      }
      // Test builds: the end-to-end tests link the file drive of a fake drive service on loopback.
      if (const char* origin = std::getenv("QUILLPOST_TEST_DRIVE_ORIGIN");
          origin != nullptr && *origin != '\0') {
        quillpost_core::drive::DriveConfig drive;
        drive.service_url = origin;
        drive.mail_issuer = origin;
        // The fake's host receives the sign-in's token in the exchange, as the maker's hosts do.
        if (auto url = quillpost_net::url::parse(origin); url && url->host)
          drive.trusted_hosts = {*url->host};
        makers.drive = std::make_shared<quillpost_core::drive::DriveState>(std::move(drive));
      }
#endif
      // The sign-ins and the agents keep a desktop keychain of their own; it holds no state, so it reads and
      // writes the same entries as the Core's.
      auto keychain = std::make_shared<quillpost_core::OsKeychain>();
      add_sign_ins(runtime_, profile_dir, keychain, cloud, makers);
      auto account_services = program_account_services(std::move(makers));
      if (!account_services) return std::unexpected(account_services.error().message);
      program.account_services = std::move(*account_services);
      auto opened = runtime_.block_on(
          quillpost_core::Core::open_with_defaults(&runtime_, profile_dir, providers, std::move(program)));
      if (!opened) return std::unexpected(opened.error().message);
      core_.emplace(std::move(*opened));
      // Agent access: the server on loopback and bridge.json. A failure leaves only its text for the settings
      // window; mail works as before. The agent tools work on the core within each grant; each body they ask
      // for goes through the same one-message download as the reader's, under its one permit.
      agent_access_ = quillpost_agents::AgentAccess::start(
          runtime_, profile_dir, keychain, quillpost_agents::tools::agent_tool_registry(), &agent_clock_,
          core_->clone(), &quillpost_sync::mail::download_message);
      const auto ai_status = quillpost_core::ai::status_snapshot(*ai_);
      if (ai_status.choice == quillpost_core::ai::AiChoice::Enabled &&
          ai_status.phase != quillpost_core::ai::AiPhase::ModelsReady) {
        quillpost_core::ai::start_model_worker(ai_);
      }
#if QP_HAS_COMMAND_BRIDGE
      bridge_.install_agents(agent_access_->runtime());
      bridge_.install_ai(ai_);
      // Forwarders first, then the commands see the core.
      bridge_.install_core(core_->clone(), std::make_shared<quillpost_ipc::SchedulerSyncStatuses>(scheduler));
#endif
      // The configuration exchange's workers, once; a core without background workers (this program's)
      // starts none.
      configuration_workers_ =
          quillpost_core::configuration::start_configuration_workers(*core_, runtime_.executor());
      return {};
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }

  void start_notifications() override {
    if (!core_) return;
    // The client, then the watchers (their subscriptions taken before they run).
    mail_notifications::start_notifications(
        runtime_, core_->clone(), shell_, mail_notifications::core_reminder_queue(runtime_, core_->clone()));
  }

  std::optional<std::string> preferences_json() override {
    if (!core_) return std::nullopt;
    // Only the language matters to the shell; a failed read leaves the language as it is.
    auto connection = core_->store().reader_pool().get();
    if (!connection) return std::nullopt;
    const auto prefs = quillpost_store::preferences::load_preferences(connection->db());
    if (!prefs) return std::nullopt;
    const auto* language = prefs->find("appearance.language");
    if (language == nullptr || !language->is_string()) return "{}";
    nlohmann::json out;
    out["appearance.language"] = *language->if_string();
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  void watch_language(std::function<void()> on_change) override {
    if (!core_) return;
    // Subscribed here, before the task starts, so that no notice falls between the two.
    auto changes = core_->store().subscribe_changes();
    runtime_.spawn(localization::watch_language(
        &core_->clock(), &runtime_.blocking_pool(), std::move(changes), [this] { return preferences_json(); },
        std::move(on_change)));
  }

  void complete_drive_sign_in(std::string link) override {
    if (!core_) return;
    runtime_.spawn(complete_drive_link(core_->clone(), std::move(link)));
  }

  void open_link(std::string link, std::function<void(std::string)> on_failure) override {
    runtime_.spawn(open_link_task(&runtime_.blocking_pool(), std::move(link), std::move(on_failure)));
  }

  void start_idle_work() override {
    if (!core_ || temporary_cleanup_) return;
    temporary_cleanup_.emplace(quillpost_store::blobs::TemporaryCleanup::start(core_->store().data_dir()));
  }

  void stop_sync() override {
    if (core_) runtime_.block_on(core_->scheduler().stop_all());
  }

  void close() override {
    agent_access_.reset();
    temporary_cleanup_.reset();  // stops the walk between two files and waits for it
    if (ai_) ai_->request_stop(quillpost_core::ai::StopRequest::Stop);
    // The model server is a child of this process: it ends with it, and its key file goes.
    quillpost_core::ai::stop_runtime_on_exit(ai_runtime_);
    core_.reset();
  }

 private:
  quillpost_platform::Runtime& runtime_;
  ShellWindows& shell_;
#if QP_HAS_COMMAND_BRIDGE
  quillpost_ipc::CommandBridge bridge_;
#else
  NoCommands bridge_;
#endif
  std::optional<quillpost_core::Core> core_;
  // Kept for the life of the process; nothing stops the workers.
  std::optional<quillpost_core::configuration::ConfigurationWorkers> configuration_workers_;
  // Declared after the core: it stops first.
  std::optional<quillpost_store::blobs::TemporaryCleanup> temporary_cleanup_;
  quillpost_core::ai::AiStatePtr ai_;
  quillpost_core::ai::AiRuntimePtr ai_runtime_;
  quillpost_platform::SystemClock agent_clock_;
  std::unique_ptr<quillpost_agents::AgentAccess> agent_access_;
};

}  // namespace

std::unique_ptr<BackEnd> make_back_end(quillpost_platform::Runtime& runtime, ShellWindows& shell) {
  return std::make_unique<CoreBackEnd>(runtime, shell);
}

}  // namespace quillpost_desktop
