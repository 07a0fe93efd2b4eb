// Feedback reports from the page's command to the web service: the command actor with the
// store's reducers hands the draft to the account actor, which sends the report, builds
// the archive of the logs and the attachments and uploads it, its progress and outcome in
// the store.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "account_support.hpp"
#include "command_support.hpp"
#include "process/main/runtime/actors/account/feedback.hpp"
#include "tavmir_os_info/os_info.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_store/command_variants.hpp"

namespace feedback_send_test {

using namespace account_test;
using tavmir_test_support::HttpAnswer;

// In bytes, 200 * 1024 * 1024. The account actor applies this limit itself when it builds the
// archive, whatever was checked when the files were picked.
constexpr off_t kLimit = 209715200;

// A summary of one archive entry in place of its content, so an entry of 200MB need not be kept in
// memory to be checked.
struct Entry {
  std::uint64_t size = 0;
  std::string head;  // the first 64 bytes
  // True until a byte other than zero turns up, so it is true for an empty entry as well.
  bool zeros = true;
};

// The entries of a zip archive as libarchive reads them, in order.
std::vector<std::pair<std::string, Entry>> read_back(const std::string& zip) {
  // A list of pairs and not a map: two entries may have the same name, and their order is part of
  // what the tests compare.
  std::vector<std::pair<std::string, Entry>> out;
  // libarchive converts entry names by way of the current locale, so it needs a UTF-8 one for
  // names outside ASCII. This sets it for the whole process.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  ::archive* a = ::archive_read_new();
  ::archive_read_support_format_zip(a);
  // The reader works on the caller's bytes in place, so `zip` has to outlive it.
  EXPECT_EQ(::archive_read_open_memory(a, zip.data(), zip.size()), ARCHIVE_OK) << ::archive_error_string(a);
  ::archive_entry* e = nullptr;
  // Ends at the first result other than ARCHIVE_OK, be it the end of the archive or an error. An
  // archive cut short therefore shows up as missing entries.
  while (::archive_read_next_header(a, &e) == ARCHIVE_OK) {
    Entry entry;
    // Static because two buffers of 1 MiB each are too much to put on the stack.
    static const char zeros[1 << 20] = {};
    static char buf[1 << 20];
    la_ssize_t n;
    while ((n = ::archive_read_data(a, buf, sizeof buf)) > 0) {
      // Takes no more than is still missing from the 64 bytes: with 10 already held, at most 54
      // are added, however large the block is.
      if (entry.head.size() < 64) entry.head.append(buf, std::min<std::size_t>(64 - entry.head.size(), n));
      // `n` is at most sizeof buf, which is also the size of `zeros`, so the comparison stays
      // within both. After the first other byte the && skips it.
      entry.zeros = entry.zeros && std::memcmp(buf, zeros, static_cast<std::size_t>(n)) == 0;
      entry.size += static_cast<std::uint64_t>(n);
    }
    out.emplace_back(::archive_entry_pathname_utf8(e), entry);
  }
  ::archive_read_free(a);
  return out;
}

std::vector<std::string> names_of(const std::vector<std::pair<std::string, Entry>>& entries) {
  std::vector<std::string> out;
  for (const auto& [name, entry] : entries) out.push_back(name);
  return out;
}

// The whole path of a report, with only the web service played by a local server. Commands go in
// through `commands`; what comes of them is read from `updates`, `log` and the server's requests.
// A test first sets its answers, then calls start(), sends, and waits in statuses() for the final
// status before it looks at anything else.
struct FeedbackFixture : AccountHome {
  tavmir_store::manager::StoreManager store;
  // Subscribed here, before any command can be sent, so statuses() sees the first Pending too. It
  // has to follow `store`, which it is made from.
  tavmir_store::manager::UpdateReceiver updates = store.subscribe();
  actors::command::CommandActorHandle commands;
  // Optional because start() moves the receiver into the command actor; start() can therefore be
  // called only once per fixture.
  std::optional<actors::command::CommandReceiver> receiver;
  std::optional<account::AccountActorHandle> account;
  std::optional<actors::command::StopPair> stop;
  std::shared_ptr<actors::command::PickedAttachments> picked = std::make_shared<actors::command::PickedAttachments>();
  tavmir_test_log::Capture log;

  FeedbackFixture() : FeedbackFixture(actors::command::command_channel()) {}
  explicit FeedbackFixture(std::pair<actors::command::CommandActorHandle, actors::command::CommandReceiver> c)
      : commands(std::move(c.first)), receiver(std::move(c.second)) {
    EXPECT_EQ(KeyringEnvironment::reason(), "");
    // One log session of an earlier start, with the file its process wrote.
    tavmir_test_support::write_file(logs() / "1700000000" / "4242-0.log", "{\"a log line\":1}\n");
    // The answers of a report that goes well. A test that needs another one sets it for the same
    // method and path before it sends.
    server.on("POST", "/feedback/report",
              HttpAnswer{200, {}, R"({"reportId":"r1","attachmentUploadUrl":")" + upload_url() + R"("})"});
    server.on("PUT", "/upload", HttpAnswer{200, {}, ""});
  }
  ~FeedbackFixture() {
    // `stop` is empty until start() has run.
    if (stop) stop->shutdown_token.cancel();
  }

  fs::path logs() const { return tmp / "data" / "tavmir" / "logs"; }
  // The path is the same for every report, so a file left by an earlier run can lie in the way of
  // a new archive.
  fs::path archive() const { return tmp / "data" / "tavmir" / "temp" / "feedback.zip"; }
  // The query plays the part of a signed address. Its text is easy to search for, which lets a
  // test check that it doesn't end up in a status.
  std::string upload_url() const { return server.url() + "/upload?sig=s3cret-signature"; }
  fs::path file(const std::string& name, const std::string& content) const {
    tavmir_test_support::write_file(tmp / "files" / name, content);
    return tmp / "files" / name;
  }
  // A sparse file of `size` bytes.
  fs::path sparse(const std::string& name, off_t size) const {
    // open() creates the file but not its folder.
    fs::create_directories(tmp / "files");
    const auto path = tmp / "files" / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
  }

  void start() {
    // spawn() is called from a coroutine so that it runs inside the runtime. The handle is a
    // parameter and not a capture because a coroutine keeps its parameters in its own frame, while
    // captures live in the lambda object.
    account = run([](actors::command::CommandActorHandle c) -> tavmir_async::Task<account::AccountActorHandle> {
      co_return account::spawn(std::move(c));
    }(commands));
    // The account actor is started first because the command actor gets its handle through this
    // context.
    actors::command::CommandActorContext context{commands, store, std::nullopt, {}, {}};
    context.account = account;
    context.picked_attachments = picked;
    stop = run(command_test::spawn_command_actor(std::move(context), std::move(*receiver)));
  }
  void send(const std::string& kind_json) {
    tavmir_store::GenericCommand c;
    // Parsed from the JSON a page would send, so the names and the shape of the commands are
    // tested along with what they do.
    c.kind = tavmir_serde::json_reader::from_str<tavmir_store::CommandKind>(kind_json);
    // Returns once the command is queued, not once it is handled.
    run(commands.send(std::move(c)));
  }
  // A draft with these attachments (all of them picked), then the send.
  void send_report(const std::vector<fs::path>& attachments, const std::string& kind = "UrgentBug") {
    std::vector<std::string> paths;
    for (const auto& p : attachments) paths.push_back(p.string());
    // Does the dialog's part. Without it the paths in the draft would count as never picked and
    // would be left out of the report.
    picked->add(paths);
    // The draft goes out before the send because the report is made from what the store holds when
    // the send is handled. The list of paths is written by the serializer, which also escapes
    // them.
    send(R"({"kind":"feedback_reporting.draft.update","draft":{"kind":{"kind":")" + kind +
         R"("},"description":"It broke","email":null,"attachment_paths":)" + tavmir_serde::to_text(paths) + "}}");
    send(R"({"kind":"request.feedback_reporting.send"})");
  }

  // The feedback statuses the store goes through, up to the final one.
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    // Goes on while nothing has come or the last status is Pending, and so ends at a Success or a
    // Failure. Later updates stay in the channel, so another call gives the statuses of the next
    // report.
    while (out.empty() || out.back().starts_with("{\"kind\":\"Pending\"")) {
      tavmir_store::manager::StoreUpdate update;
      try {
        update = run(updates.recv());
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        return out;
      }
      const auto* records = update.patch_records();
      // Some updates carry no patch records, such as those for the history.
      if (records == nullptr) continue;
      for (const auto& record : *records) {
        const auto* patch = std::get_if<tavmir_store::PatchKind::FeedbackReporting>(&record.patch->kind.value);
        // The status is an optional within an optional: the outer one says whether the patch
        // touches the status, the inner one whether there is a status. A patch that clears it has
        // only the outer one, and it isn't listed.
        if (patch != nullptr && patch->value->status && *patch->value->status) {
          out.push_back(tavmir_serde::to_text(**patch->value->status));
        }
      }
    }
    return out;
  }
  // The account actor's lines from the first send on (its start-up left out).
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& line : log.records()) {
      if (line.target != account::kLogTarget) continue;
      // Skips lines only while the list is empty; from the first "Sending feedback..." on, every
      // line of the target is kept.
      if (out.empty() && line.message != "Sending feedback...") continue;
      out.push_back(line.message);
    }
    return out;
  }
  std::vector<std::string> lines_starting(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      if (line.starts_with(prefix)) out.push_back(line);
    }
    return out;
  }
  // The archive is removed by the send task before the final status goes out.
  bool archive_gone() const { return !fs::exists(fs::symlink_status(archive())); }
};

// The three steps of a report: 0.1 comes before the service has answered, 0.3 once its answer is
// accepted, 0.6 before the outcome of the upload. A 401 thus gives only 0.1 and then the failure,
// and a missing upload address gives 0.1 and 0.3.
const std::string kP1 = R"({"kind":"Pending","progress":0.1})";
const std::string kP3 = R"({"kind":"Pending","progress":0.3})";
const std::string kP6 = R"({"kind":"Pending","progress":0.6})";
const std::string kSuccess = R"({"kind":"Success"})";
// The serializer puts the quotes around the error and escapes what is in it.
std::string failure(const std::string& error) { return R"({"kind":"Failure","error":)" + tavmir_serde::to_text(error) + "}"; }

TEST(FeedbackSend, TheReportAndItsArchiveReachTheService) {
  FeedbackFixture f;
  // Not a zip file. The upload can be read back with exactly two entries only if this content was
  // replaced.
  tavmir_test_support::write_file(f.archive(), "left by an earlier run");
  f.start();
  f.send_report({f.file("a.txt", "attached")});
  EXPECT_EQ(f.statuses(), (std::vector<std::string>{kP1, kP3, kP6, kSuccess}));
  // A success clears the draft; after a failure it stays.
  EXPECT_FALSE(run(f.store.view().read()).root.feedback_reporting.draft.has_value());

  const auto requests = f.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto os = tavmir_os_info::current();
  EXPECT_EQ(requests[0].target, "/feedback/report");
  // UrgentBug, the default of send_report, becomes type "bug" with severity 2. In the raw string
  // \n is a backslash and an n, which is the JSON escape for a line break: the header, an empty
  // line, then the user's text.
  EXPECT_EQ(requests[0].body, R"({"email":null,"type":"bug","severity":2,"context":"app","description":"Tavmir: )" +
                                  std::string(TAVMIR_TEST_APP_VERSION) + ", OS: Linux (" + os.version + " - " +
                                  os.edition + R"()\n\nIt broke","hasAttachment":true})");
  EXPECT_EQ(requests[0].header("Cookie"), nullptr);  // signed out

  const auto& upload = requests[1];
  EXPECT_EQ(upload.method, "PUT");
  EXPECT_EQ(upload.target, "/upload?sig=s3cret-signature");
  EXPECT_EQ(*upload.header("Content-Type"), "application/zip");
  EXPECT_EQ(*upload.header("Content-Length"), std::to_string(upload.body.size()));
  EXPECT_EQ(upload.header("Cookie"), nullptr);
  const auto entries = read_back(upload.body);
  EXPECT_EQ(names_of(entries), (std::vector<std::string>{"logs/1700000000/4242-0.log", "attachments/a.txt"}));
  // EXPECT_EQ doesn't end the test, so the count is checked again before the entries are indexed.
  if (entries.size() == 2) {
    EXPECT_EQ(entries[0].second.head, "{\"a log line\":1}\n");
    EXPECT_EQ(entries[1].second.head, "attached");
  }
  EXPECT_TRUE(f.archive_gone());
  EXPECT_EQ(f.lines(), (std::vector<std::string>{"Sending feedback...", "Received feedback report ID: r1",
                                                 "Preparing feedback attachments...",
                                                 "Uploading feedback report attachment...",
                                                 "Feedback report archive uploaded: 200", "Feedback sent successfully"}));
}

TEST(FeedbackSend, EachFailureBecomesTheStatusAndTheDraftStays) {
  struct Case {
    const char* name;
    // Left empty, this and `upload` keep the fixture's good answers, so each case goes wrong at
    // one step only.
    std::optional<HttpAnswer> report;
    std::optional<HttpAnswer> upload;
    std::vector<std::string> statuses;  // the final one as a prefix of its text
    std::string line;                   // a line the send task logs
    bool uploaded;
  };
  // The column in the fourth case is that of the closing brace: {"report":"r"} is 14 characters
  // long, and only at its end is it certain that reportId is missing.
  const std::vector<Case> cases = {
      {"no upload address", HttpAnswer{200, {}, R"({"reportId":"r2","attachmentUploadUrl":null})"}, std::nullopt,
       {kP1, kP3, failure("No attachment upload URL received")}, "No attachment upload URL received", false},
      {"unauthorized", HttpAnswer{401, {}, "who?"}, std::nullopt, {kP1, failure("Unauthorized")},
       "Failed to send feedback: unauthorized", false},
      {"a server error", HttpAnswer{500, {}, "down"}, std::nullopt, {kP1, failure("Failed to send feedback")},
       "Failed to send feedback: down (status_code=500)", false},
      {"an answer that is not the record", HttpAnswer{200, {}, R"({"report":"r"})"}, std::nullopt,
       {kP1, failure("missing field `reportId` at line 1 column 14")}, "Sending feedback...", false},
      {"an upload refused", std::nullopt, HttpAnswer{403, {{"X-Reason", "expired"}}, "no"},
       {kP1, kP3, kP6, "{\"kind\":\"Failure\",\"error\":\"Failed to upload feedback report archive: Response { url: "},
       "Feedback report archive uploaded: 403", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FeedbackFixture f;
    if (c.report) f.server.on("POST", "/feedback/report", *c.report);
    if (c.upload) f.server.on("PUT", "/upload", *c.upload);
    f.start();
    f.send_report({f.file("a.txt", "attached")});
    auto statuses = f.statuses();
    ASSERT_EQ(statuses.size(), c.statuses.size()) << ::testing::PrintToString(statuses);
    // Compared by prefix because the text for a refused upload goes on after "url: " with details
    // that vary, such as the server's port.
    for (std::size_t i = 0; i < statuses.size(); ++i) EXPECT_TRUE(statuses[i].starts_with(c.statuses[i])) << statuses[i];
    // That same text describes the response with its address, so the signature in the query has to
    // be left out of it.
    EXPECT_EQ(statuses.back().find("s3cret-signature"), std::string::npos) << statuses.back();
    EXPECT_EQ(f.lines_starting(c.line).size(), 1u) << ::testing::PrintToString(f.lines());
    // Whichever line the case names, the failure is also logged with this prefix.
    EXPECT_EQ(f.lines_starting("Failed to send feedback: ").empty(), false);
    // One request means that the upload wasn't tried after the report step had failed.
    EXPECT_EQ(f.server.requests().size(), c.uploaded ? 2u : 1u);
    EXPECT_TRUE(f.archive_gone());
    // The user's text is still in the store after the failure.
    EXPECT_TRUE(run(f.store.view().read()).root.feedback_reporting.draft.has_value());
  }
}

TEST(FeedbackSend, AnUploadAddressThatIsNoWebAddressWritesNothing) {
  FeedbackFixture f;
  const auto target = f.tmp / "stolen.zip";
  f.server.on("POST", "/feedback/report",
              HttpAnswer{200, {}, R"({"reportId":"r1","attachmentUploadUrl":"file://)" + target.string() + R"("})"});
  f.start();
  f.send_report({});
  auto statuses = f.statuses();
  // The three Pending steps and the failure: the address is refused at the upload itself, not when
  // the service's answer is read.
  ASSERT_EQ(statuses.size(), 4u);
  EXPECT_TRUE(statuses[3].starts_with("{\"kind\":\"Failure\"")) << statuses[3];
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(f.archive_gone());
}

TEST(FeedbackSend, AttachmentsUpToTheLimitThatAreFiles) {
  FeedbackFixture f;
  const auto exact = f.sparse("exact.bin", kLimit);
  const auto over = f.sparse("over.bin", kLimit + 1);
  fs::create_directories(f.tmp / "files" / "folder");
  // Opening a FIFO for reading blocks until something writes to it, so its type has to be checked
  // before it is opened, or the send would hang here.
  ASSERT_EQ(::mkfifo((f.tmp / "files" / "fifo").c_str(), 0600), 0);
  // Has the same base name as the a.txt below but lies in another folder.
  const auto twin = f.file("other/a.txt", "second");
  f.start();
  // send_report puts these straight into the picked files, past the size check that follows the
  // dialog, so it is the account actor that has to refuse them.
  f.send_report({f.file("a.txt", "first"), exact, over, f.tmp / "files" / "folder", f.tmp / "files" / "fifo", twin});
  // Refused attachments are logged, and the report still succeeds without them.
  EXPECT_EQ(f.statuses(), (std::vector<std::string>{kP1, kP3, kP6, kSuccess}));
  const auto entries = read_back(f.server.requests().at(1).body);
  // Only the base name goes into the archive, so both files become attachments/a.txt. Neither
  // replaces the other, and the order of the draft is kept.
  EXPECT_EQ(names_of(entries), (std::vector<std::string>{"logs/1700000000/4242-0.log", "attachments/a.txt",
                                                          "attachments/exact.bin", "attachments/a.txt"}));
  if (entries.size() == 4) {
    EXPECT_EQ(entries[2].second.size, static_cast<std::uint64_t>(kLimit));
    EXPECT_TRUE(entries[2].second.zeros);
    EXPECT_EQ(entries[3].second.head, "second");
  }
  EXPECT_EQ(f.lines_starting("Failed to add attachment: "),
            (std::vector<std::string>{"Failed to add attachment: " + over.string() + " is larger than 200MB",
                                      "Failed to add attachment: " + (f.tmp / "files" / "folder").string() + " is not a file",
                                      "Failed to add attachment: " + (f.tmp / "files" / "fifo").string() + " is not a file"}));
}

TEST(FeedbackSend, OneReportAtATime) {
  FeedbackFixture f;
  // The answer takes 300 ms, which keeps the first report under way while the second request
  // arrives.
  f.server.on("POST", "/feedback/report",
              HttpAnswer{200, {}, R"({"reportId":"r1","attachmentUploadUrl":")" + f.upload_url() + R"("})", 300ms});
  f.start();
  // Straight to the account actor: the store's Pending rule is not what holds it back.
  account::SendFeedback report{tavmir_store::FeedbackReportKind::Bug, "first", std::nullopt, {}};
  run(f.account->send(account::AccountRequest{report}));
  run(f.account->send(account::AccountRequest{report}));
  // The second request adds no status of its own; a further Pending among these would show that it
  // had started.
  EXPECT_EQ(f.statuses(), (std::vector<std::string>{kP1, kP3, kP6, kSuccess}));
  EXPECT_EQ(f.lines_starting("Feedback reporting is already in progress, skipping").size(), 1u);
  // One report and its upload.
  EXPECT_EQ(f.server.requests().size(), 2u);
  // Once it has ended, the next one goes.
  run(f.account->send(account::AccountRequest{report}));
  EXPECT_EQ(f.statuses(), (std::vector<std::string>{kP1, kP3, kP6, kSuccess}));
  // Two more than before: the later report ran in full, so the actor had dropped its mark of a
  // report in progress.
  EXPECT_EQ(f.server.requests().size(), 4u);
}

TEST(FeedbackSend, KindsBecomeTypeAndSeverity) {
  const std::vector<std::tuple<tavmir_store::FeedbackReportKind, tavmir::api::FeedbackReportType, int>> cases = {
      {tavmir_store::FeedbackReportKind::Idea, tavmir::api::FeedbackReportType::Idea, 0},
      {tavmir_store::FeedbackReportKind::Bug, tavmir::api::FeedbackReportType::Bug, 1},
      {tavmir_store::FeedbackReportKind::UrgentBug, tavmir::api::FeedbackReportType::Bug, 2},
  };
  for (const auto& [kind, type, severity] : cases) {
    // Called directly, without actors or a server. "H" takes the place of the header, which makes
    // the empty line between header and text easy to check.
    auto report = account::report_request(account::SendFeedback{kind, "text", "me@example.org", {}}, "H");
    EXPECT_EQ(report.type, type);
    EXPECT_EQ(report.severity, severity);
    EXPECT_EQ(report.email, "me@example.org");
    EXPECT_EQ(report.description, "H\n\ntext");
  }
  // Fixed values instead of those of the machine, so the text can be compared whole: the app's
  // version, then the system's name with its version and edition in brackets.
  EXPECT_EQ(account::report_header("0.9.2", tavmir_os_info::OsInfo{"Linux", "6.1.0", "Unknown"}),
            "Tavmir: 0.9.2, OS: Linux (6.1.0 - Unknown)");
}

}  // namespace feedback_send_test
