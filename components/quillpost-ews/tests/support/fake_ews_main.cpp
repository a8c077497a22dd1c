// The fake Exchange server as a program, for end-to-end tests of the desktop program: one mailbox (jo,
// or jo@example.test to sign in) on a loopback port with a certificate of a throw-away test CA, holding a few
// messages in its Inbox, an "Archive" folder and an appointment of today in its calendar.
//
//   quillpost_fake_ews_server [--ntlm] [--password PASSWORD]
//
// With --ntlm the server takes NTLMv2 sign-in only (no Basic); --password replaces "secret". The program
// prints two lines and then answers requests on standard input until it closes:
//
//   url https://localhost:PORT/EWS/Exchange.asmx   the EWS address
//   ca PATH                                         the test CA (PEM), for SSL_CERT_FILE; removed at exit
//
// Requests, one a line, each answered with one line of JSON:
//   items FOLDER   the items of a distinguished folder ("inbox") or of a folder by display name:
//                  [{"id", "subject", "read", "flagged", "kind"}]
//   appointments   the calendar's items: [{"id", "subject", "mime"}]
//   sent           the messages handed over for sending: [{"mime", "bcc"}]
//   oof            the automatic replies: {"state", "message"}
//   ntlm           NTLM sign-ins so far: {"sign_ins"}

#include <chrono>
#include <iostream>
#include <string>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fake_ews.hpp"

namespace {

using quillpost_test_support::FakeEws;

std::string utc(std::chrono::system_clock::time_point t, const char* format) {
  return fmt::format(fmt::runtime(format), std::chrono::floor<std::chrono::seconds>(t));
}

std::string message_text(const std::string& subject, const std::string& from, const std::string& id,
                         const std::string& date, const std::string& body) {
  return fmt::format(
      "From: {}\r\nTo: Jo <jo@example.test>\r\nSubject: {}\r\nMessage-ID: <{}@example.test>\r\nDate: {}\r\n"
      "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n{}\r\n",
      from, subject, id, date, body);
}

void fill_mailbox(FakeEws& ews) {
  const auto now = std::chrono::system_clock::now();
  const std::string inbox = ews.folder_id("inbox");
  ews.add_folder(ews.folder_id("msgfolderroot"), "Archive");
  struct Mail {
    const char* subject;
    const char* from;
    const char* id;
    std::chrono::hours age;
    const char* body;
  };
  const Mail mails[] = {
      {"Quarterly figures", "Sam Lee <sam@example.test>", "figures", std::chrono::hours(3),
       "The quarterly figures are in. Revenue is up four percent."},
      {"Lunch on Friday", "Ana Ruiz <ana@example.test>", "lunch", std::chrono::hours(26),
       "Shall we meet at noon by the fountain?"},
  };
  for (const Mail& mail : mails) {
    const auto when = now - mail.age;
    ews.add_message(inbox, FakeEws::Message{
                               .subject = mail.subject,
                               .received = utc(when, "{:%Y-%m-%dT%H:%M:%SZ}"),
                               .message_id = fmt::format("<{}@example.test>", mail.id),
                               .from = mail.from,
                               .mime = message_text(mail.subject, mail.from, mail.id,
                                                    utc(when, "{:%a, %d %b %Y %H:%M:%S +0000}"), mail.body),
                           });
  }
  const std::string day = utc(now, "{:%Y%m%d}");
  ews.add_appointment(ews.folder_id("calendar"),
                      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//Exchange//EN\r\nBEGIN:VEVENT\r\n"
                      "UID:planning-" +
                          day + "@example.test\r\nDTSTAMP:" + day + "T080000Z\r\nDTSTART:" + day +
                          "T140000Z\r\nDTEND:" + day +
                          "T150000Z\r\nSUMMARY:Planning meeting\r\nLOCATION:Room 4\r\nEND:VEVENT\r\n"
                          "END:VCALENDAR\r\n");
}

std::string folder_named(const FakeEws& ews, const std::string& name) {
  if (auto id = ews.folder_id(name); !id.empty()) return id;
  for (const auto& folder : ews.folders()) {
    if (folder.name == name) return folder.id;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  bool ntlm = false;
  std::string password = "secret";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--ntlm") {
      ntlm = true;
    } else if (arg == "--password" && i + 1 < argc) {
      password = argv[++i];
    } else {
      std::cerr << "usage: quillpost_fake_ews_server [--ntlm] [--password PASSWORD]\n";
      return 2;
    }
  }
  FakeEws ews;
  ews.offer_ntlm_only(ntlm);
  ews.set_password(password);
  fill_mailbox(ews);

  std::cout << "url " << ews.url() << "\n"
            << "ca " << quillpost_test_support::fake_https::TestCa::shared().ca_file() << std::endl;

  std::string request;
  while (std::getline(std::cin, request)) {
    nlohmann::json answer = nlohmann::json::array();
    if (request.rfind("items ", 0) == 0) {
      for (const auto& item : ews.items_in(folder_named(ews, request.substr(6)))) {
        answer.push_back({{"id", item.id},
                          {"subject", item.message.subject},
                          {"read", item.message.read},
                          {"flagged", item.message.flagged},
                          {"kind", item.message.kind}});
      }
    } else if (request == "appointments") {
      for (const auto& item : ews.items_in(ews.folder_id("calendar")))
        answer.push_back({{"id", item.id}, {"subject", item.message.subject}, {"mime", item.message.mime}});
    } else if (request == "sent") {
      for (const auto& sent : ews.sent()) answer.push_back({{"mime", sent.mime}, {"bcc", sent.bcc}});
    } else if (request == "oof") {
      const auto oof = ews.oof();
      answer = {{"state", oof.state}, {"message", oof.message}};
    } else if (request == "ntlm") {
      answer = {{"sign_ins", ews.ntlm_sign_ins()}};
    }
    std::cout << answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
  }
  return 0;
}
