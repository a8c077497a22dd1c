// The fake drive as a program, for end-to-end tests of the desktop program: the drive service with its
// mail sign-in server, and the Workspace mail (JMAP) of the same account, each on a loopback port with
// certificates of a throw-away test CA.
//
//   quillpost_fake_drive_server EMAIL
//
// EMAIL is the user the sign-in page signs in; the Workspace mail holds a few messages for that user.
// The program prints three lines and then answers requests on standard input until it closes:
//
//   origin https://localhost:PORT            the drive and its sign-in server (QUILLPOST_TEST_DRIVE_ORIGIN)
//   jmap https://localhost:PORT/jmap/session the Workspace mail's session address
//   ca PATH                                  the test CA (PEM), for SSL_CERT_FILE; removed at exit
//
// Requests, one a line, each answered with one line of JSON:
//   uploads   the messages saved into the drive: [{"folder_id", "content"}]
//   sent      the messages submitted for sending through the Workspace mail: [{"raw"}]

#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_jmap.hpp"
#include "quillpost_test_support/fake_drive.hpp"

namespace {

namespace fake_drive = quillpost_test_support::fake_drive;

// A personal space with a folder for saved mail and one with files to attach.
void fill_drive(fake_drive::FakeDrive& drive) {
  const std::string root = "d0000000-0000-0000-0000-000000000000";
  drive.add_space("e0000000-0000-0000-0000-000000000000", "Personal", "personal", root);
  drive.add_node({"f0000000-0000-0000-0000-000000000001", "e0000000-0000-0000-0000-000000000000", root,
                  "Mail archive", "folder", ""});
  drive.add_node({"f0000000-0000-0000-0000-000000000002", "e0000000-0000-0000-0000-000000000000", root,
                  "Projects", "folder", ""});
  drive.add_node({"a0000000-0000-0000-0000-000000000001", "e0000000-0000-0000-0000-000000000000",
                  "f0000000-0000-0000-0000-000000000002", "Project plan.txt", "file",
                  "Project plan\n\n1. Collect the requirements.\n2. Build.\n3. Ship.\n"});
  drive.add_node({"a0000000-0000-0000-0000-000000000002", "e0000000-0000-0000-0000-000000000000",
                  "f0000000-0000-0000-0000-000000000002", "Budget.csv", "file",
                  "item,amount\nservers,1200\n"});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: quillpost_fake_drive_server EMAIL\n";
    return 2;
  }
  const std::string email = argv[1];
  fake_drive::FakeDrive drive;
  drive.set_user(email);
  fill_drive(drive);

  quillpost_jmap_test::FakeJmap mail;
  mail.add_email("inbox", "Quarterly report", {}, "2026-01-05T09:00:00Z");
  mail.add_email("inbox", "Team lunch on Friday", {}, "2026-01-06T12:00:00Z");

  std::cout << "origin " << drive.origin() << "\n"
            << "jmap " << mail.session_url() << "\n"
            << "ca " << quillpost_test_support::fake_https::TestCa::shared().ca_file() << std::endl;

  std::string request;
  while (std::getline(std::cin, request)) {
    nlohmann::json answer = nlohmann::json::array();
    if (request == "uploads") {
      for (const auto& upload : drive.uploads())
        answer.push_back({{"folder_id", upload.folder_id}, {"content", upload.content}});
    } else if (request == "sent") {
      for (const auto& submission : mail.submissions())
        answer.push_back({{"raw", mail.blob(submission.blob_id)}});
    }
    std::cout << answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
  }
  return 0;
}
