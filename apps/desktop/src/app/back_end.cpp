#include "back_end.hpp"

#include <cstdlib>

#include "back_end_notifications.hpp"
#ifdef QP_TEST_HOOKS
#include "loopback_picture_transport.hpp"
#endif

#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "program_discovery.hpp"
#include "quillpost_core/core.hpp"
#include "quillpost_core/drive/drive_link.hpp"
#include "quillpost_core/drive/drive_state.hpp"
#include "quillpost_core/jobs/job_runner.hpp"
#include "quillpost_core/os_keychain.hpp"
#include "quillpost_core/provider_factory.hpp"
#include "quillpost_imap/pop3/pop3_provider.hpp"
#include "quillpost_imap/provider_builders.hpp"
#include "quillpost_local/local_provider.hpp"
#include "quillpost_sync/scheduler/supervised_scheduler.hpp"
#include "quillpost_sync/sync_environment.hpp"
#if __has_include("quillpost_ipc/command_bridge.hpp")
#include "quillpost_ipc/command_bridge.hpp"
#include "quillpost_ipc/sync_status.hpp"
#define QP_HAS_COMMAND_BRIDGE 1
#else
#define QP_HAS_COMMAND_BRIDGE 0
#endif
#include "quillpost_platform/broadcast.hpp"
#include "quillpost_store/connection_pool.hpp"
#include "quillpost_store/preferences.hpp"
#include "quillpost_store/store_change.hpp"

namespace quillpost_desktop {

namespace {

// The providers this program ships, one registration per account kind built from its settings alone, and the
// Local Folders provider, which the core builds over its store. Google and Microsoft accounts are built by
// their sign-in instead.
std::shared_ptr<quillpost_core::DefaultProviderFactory> program_providers(
    quillpost_platform::Runtime& runtime) {
  auto providers = std::make_shared<quillpost_core::DefaultProviderFactory>();
  providers->register_kind(quillpost_contracts::model::AccountKind::Imap,
                           &quillpost_imap::make_imap_provider);
  providers->register_kind(quillpost_contracts::model::AccountKind::Pop3,
                           &quillpost_imap::pop3::make_pop3_provider);
  providers->register_local(&quillpost_local::make_local_provider);
  quillpost_imap::discovery::DiscoveryEnvironment discovery;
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
  providers->set_discovery(std::make_shared<ProgramDiscovery>(std::move(discovery)));
  return providers;
}

#if !QP_HAS_COMMAND_BRIDGE
// Without the command side every command is unknown; the shell still answers its own operations.
class NoCommands final : public quillpost_ipc::ShellBridge {
 public:
  bool invoke(std::string_view, std::string_view, quillpost_ipc::Resolver) override { return false; }
  void grant_chosen_files(const std::vector<std::filesystem::path>&) override {}
};
#endif

// Follows the store's change notices: a settings change, or notices missed, asks for a new read.
boost::asio::awaitable<void> follow_settings(
    quillpost_platform::BroadcastReceiver<quillpost_store::StoreChange> changes,
    quillpost_platform::BlockingPool* pool, std::function<std::string()> read,
    std::function<void(std::string)> on_change) {
  for (;;) {
    auto got = co_await changes.recv();
    if (!got && got.error().kind != quillpost_platform::RecvError::Kind::Lagged) co_return;
    if (got && got->scope != quillpost_store::ChangeScope::Settings) continue;
    auto prefs = co_await quillpost_platform::blocking(*pool, [&read] { return read(); });
    on_change(std::move(prefs));
  }
}

// The task of one drive sign-in link; its outcome is recorded by the drive and shown by its status.
boost::asio::awaitable<void> complete_drive_link(quillpost_core::Core core, std::string link) {
  (void)co_await quillpost_core::drive::complete_drive_sign_in(core, std::move(link));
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
      // The desktop keychain, the program's providers and the background sync scheduler.
      std::shared_ptr<quillpost_core::ProviderFactory> providers = program_providers(runtime_);
      auto scheduler = quillpost_core::scheduler::SupervisedSyncScheduler::create(
          quillpost_sync::SyncEnvironment::of(runtime_), providers);
      quillpost_core::CoreOptions options;
      options.scheduler = scheduler;
      // Every recorded job (transfers, imports, exports) is run by the program's job runner.
      options.spawn_job = quillpost_core::jobs::make_job_runner(runtime_);
#ifdef QP_TEST_HOOKS
      // Test builds: the end-to-end tests serve remote pictures from loopback (never in a release build).
      if (const char* port = std::getenv("QUILLPOST_TEST_PICTURE_PORT"); port != nullptr && *port != '\0') {
        options.image_transport = std::make_shared<quillpost_desktop::testing::LoopbackPictureTransport>(
            static_cast<std::uint16_t>(std::strtoul(port, nullptr, 10)));
      }
      // Test builds: the end-to-end tests link the file drive of a fake drive service on loopback.
      if (const char* origin = std::getenv("QUILLPOST_TEST_DRIVE_ORIGIN");
          origin != nullptr && *origin != '\0') {
        quillpost_core::drive::DriveConfig drive;
        drive.service_url = origin;
        drive.mail_issuer = origin;
        options.drive = std::make_shared<quillpost_core::drive::DriveState>(std::move(drive));
      }
#endif
      auto opened = runtime_.block_on(quillpost_core::Core::open(
          runtime_, profile_dir, std::make_shared<quillpost_core::OsKeychain>(), providers, options));
      if (!opened) return std::unexpected(opened.error().message);
      core_.emplace(std::move(*opened));
#if QP_HAS_COMMAND_BRIDGE
      // Forwarders first, then the commands see the core.
      bridge_.install_core(core_->clone(), std::make_shared<quillpost_ipc::SchedulerSyncStatuses>(scheduler));
#endif
      // Desktop notifications: the client, then the watchers (their subscriptions taken before they run).
      mail_notifications::start_notifications(runtime_, core_->clone(), shell_);
      return {};
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }

  std::string preferences_json() override {
    if (!core_) return "{}";
    // Only the language matters to the shell; a failed read leaves the choice to the environment.
    auto connection = core_->store().reader_pool().get();
    if (!connection) return "{}";
    const auto prefs = quillpost_store::preferences::load_preferences(connection->db());
    if (!prefs) return "{}";
    const auto* language = prefs->find("appearance.language");
    if (language == nullptr || !language->is_string()) return "{}";
    nlohmann::json out;
    out["appearance.language"] = *language->if_string();
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  void watch_preferences(std::function<void(std::string)> on_change) override {
    if (!core_) return;
    // Subscribed here, before the task starts, so that no notice falls between the two.
    auto changes = core_->store().subscribe_changes();
    runtime_.spawn(follow_settings(
        std::move(changes), &runtime_.blocking_pool(), [this] { return preferences_json(); },
        std::move(on_change)));
  }

  void complete_drive_sign_in(std::string link) override {
    if (!core_) return;
    runtime_.spawn(complete_drive_link(core_->clone(), std::move(link)));
  }

  void close() override { core_.reset(); }

 private:
  quillpost_platform::Runtime& runtime_;
  ShellWindows& shell_;
#if QP_HAS_COMMAND_BRIDGE
  quillpost_ipc::CommandBridge bridge_;
#else
  NoCommands bridge_;
#endif
  std::optional<quillpost_core::Core> core_;
};

}  // namespace

std::unique_ptr<BackEnd> make_back_end(quillpost_platform::Runtime& runtime, ShellWindows& shell) {
  return std::make_unique<CoreBackEnd>(runtime, shell);
}

}  // namespace quillpost_desktop
