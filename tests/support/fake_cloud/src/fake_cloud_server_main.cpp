// The fake Google and Microsoft sign-in services as a program, for end-to-end tests of the desktop
// program. Prints one JSON line and answers until its standard input closes:
//   {"connect_to": "HOST:443:127.0.0.1:PORT,...", "control": PORT, "ca_file": PATH}
// "connect_to" sends the real host names to the fakes (the program's test hook and the xdg-open stand-in
// take it as it is), "ca_file" is the test CA that signed their certificates, and "control" is a plain
// HTTP port on loopback through which the test plays the services' side:
//   GET  /state                   tokens issued so far, refreshes answered and requests received, per service
//   POST /expire?service=NAME     every access token of the service expires now
//   POST /revoke?service=NAME     the user takes back the program's access (refresh tokens too)
// NAME is "google" or "microsoft".
//
// Usage: quillpost_fake_cloud_server --microsoft-client ID [--google-user SUBJECT EMAIL]
//                                    [--microsoft-user ID ADDRESS]

#include <algorithm>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillpost_test_support/fake_cloud.hpp"

namespace {

namespace fake = quillpost_test_support::fake_https;
using quillpost_test_support::fake_cloud::FakeGoogle;
using quillpost_test_support::fake_cloud::FakeMicrosoft;
using quillpost_test_support::fake_cloud::form_of;

int usage() {
  std::cerr << "usage: quillpost_fake_cloud_server --microsoft-client ID [--google-user SUBJECT EMAIL] "
               "[--microsoft-user ID ADDRESS]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string microsoft_client;
  FakeGoogle::Account google_user{.subject = "104857600000000000001",
                                  .email = "ann.lee@gmail.com",
                                  .email_verified = true,
                                  .mailbox = ""};
  FakeMicrosoft::User microsoft_user{"7f3c2a10-5b7e-4c1d-9e2f-0a1b2c3d4e5f", "ann@contoso.example"};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--microsoft-client" && i + 1 < argc) {
      microsoft_client = argv[++i];
    } else if (arg == "--google-user" && i + 2 < argc) {
      google_user.subject = argv[++i];
      google_user.email = argv[++i];
    } else if (arg == "--microsoft-user" && i + 2 < argc) {
      microsoft_user.id = argv[++i];
      microsoft_user.mail = argv[++i];
    } else {
      return usage();
    }
  }
  if (microsoft_client.empty()) return usage();

  FakeGoogle google;
  google.set_user(google_user);
  // Both services rotate refresh tokens: each refresh takes the last one handed out and makes a new one.
  google.rotate = true;
  FakeMicrosoft microsoft(microsoft_client);
  microsoft.user = microsoft_user;

  fake::FakeHttpsServer control(fake::FakeHttpsServer::Options{.hosts = {"127.0.0.1"}, .tls = false});
  // What each service was asked, once per method and path, in order of first arrival.
  const auto asked = [](const fake::FakeHttpsServer& server) {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      std::string line = r.method + " " + r.path;
      if (std::find(out.begin(), out.end(), line) == out.end()) out.push_back(std::move(line));
    }
    return out;
  };
  control.on("GET", "/state", [&](const fake::Request&) {
    const nlohmann::json state{
        {"google",
         {{"issued", google.issued_secrets()},
          {"refreshes", google.refreshes()},
          {"asked", asked(google.server())}}},
        {"microsoft",
         {{"issued", microsoft.issued()},
          {"refreshes", microsoft.refreshes()},
          {"asked", asked(microsoft.server())}}},
    };
    return fake::Response::json(200, state.dump());
  });
  // One handler per action, given the service named in the query.
  const auto act = [&](auto on_google, auto on_microsoft) {
    return [&, on_google, on_microsoft](const fake::Request& r) {
      const auto query = form_of(r.target.find('?') == std::string::npos
                                     ? std::string_view()
                                     : std::string_view(r.target).substr(r.target.find('?') + 1));
      const auto service = query.find("service");
      if (service == query.end()) return fake::Response::text(400, "service?");
      if (service->second == "google") {
        on_google(google);
      } else if (service->second == "microsoft") {
        on_microsoft(microsoft);
      } else {
        return fake::Response::text(400, "service?");
      }
      return fake::Response::text(200, "");
    };
  };
  control.on("POST", "/expire",
             act([](FakeGoogle& g) { g.expire_access_tokens(); },
                 [](FakeMicrosoft& m) { m.expire_access_tokens(); }));
  control.on("POST", "/revoke",
             act([](FakeGoogle& g) { g.revoke_all(); }, [](FakeMicrosoft& m) { m.revoke_all(); }));

  const nlohmann::json ready{
      {"connect_to", google.connect_to() + "," + microsoft.connect_to()},
      {"control", control.port()},
      {"ca_file", fake::TestCa::shared().ca_file()},
  };
  std::cout << ready.dump() << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}
