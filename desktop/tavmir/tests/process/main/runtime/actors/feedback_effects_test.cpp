// The feedback report's effects: files picked for it and its hand-over to the account
// actor, over a real store and real files; the pickers, the message box and the account
// actor are doubles.

#include "process/main/runtime/actors/command/feedback_effects.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "process/main/runtime/actors/effect_outcome.hpp"
#include "store_support.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_support/process.hpp"

namespace feedback_effects_test {

namespace actors = tavmir::process::main::runtime::actors;
namespace command = actors::command;
namespace effects = command::effects;
using namespace store_test;

// The log target that warnings() keeps, so lines that other modules log during a test stay out of
// its comparisons.
const std::string kTarget = "tavmir::process::main::runtime::actors::command";
// In bytes: 200 * 1024 * 1024 = 209715200, the "200MB" of the messages. A file of exactly this
// size is still accepted; one byte more is refused.
constexpr off_t kLimit = 209715200;

// A file dialog that answers at once. `answer` starts out empty, which is how a cancelled dialog
// looks to the effect, so a test that sets nothing plays a cancel.
class Pickers final : public actors::dialog::FileDialogs {
 public:
  std::optional<std::vector<std::filesystem::path>> answer;
  // Mutable because the overrides are const and the request has to be recorded from inside one of
  // them.
  mutable std::vector<actors::dialog::OpenFilesRequest> asked;

  tavmir_async::Task<std::optional<std::filesystem::path>> pick_save_file(
      actors::dialog::SaveFileRequest) const override {
    co_return std::nullopt;
  }
  tavmir_async::Task<std::optional<std::filesystem::path>> pick_folder(
      actors::dialog::PickFolderRequest) const override {
    co_return std::nullopt;
  }
  tavmir_async::Task<std::optional<std::vector<std::filesystem::path>>> pick_files(
      actors::dialog::OpenFilesRequest request) const override {
    asked.push_back(std::move(request));
    co_return answer;
  }
};

// Keeps the boxes and, for each, what the command queue held when it was shown.
class Boxes final : public actors::dialog::Dialogs {
 public:
  mutable std::vector<actors::dialog::MessageDialog> shown;
  // Runs while the box is being shown, before the effect gets its choice back, so a test can see
  // what had already happened by then. May stay unset.
  std::function<void()> on_show;
  tavmir_async::Task<actors::dialog::MessageDialogChoice> show_message_dialog(
      actors::dialog::MessageDialog box) const override {
    shown.push_back(std::move(box));
    if (on_show) on_show();
    co_return actors::dialog::MessageDialogChoice{actors::dialog::MessageDialogChoice::Kind::Ok, {}};
  }
};

// Both effects with what they share. `picked` links them: the add effect records what the dialog
// returned, and the send effect accepts only files recorded there. No command actor runs here, so
// queued commands stay in `sent` until a test drains them. The members are initialised in this
// order, and `dir` reads `tmp`, so `tmp` has to come first.
struct Feedback {
  tavmir_test_support::TempDir tmp;
  std::filesystem::path dir = tmp.path();
  manager::StoreManager store = test_manager();
  std::shared_ptr<Pickers> pickers = std::make_shared<Pickers>();
  std::shared_ptr<Boxes> boxes = std::make_shared<Boxes>();
  std::shared_ptr<command::PickedAttachments> picked = std::make_shared<command::PickedAttachments>();
  command::CommandActorHandle commands;
  command::CommandReceiver sent;
  tavmir_async::mpsc::Sender<actors::account::AccountRequest> account_tx;
  tavmir_async::mpsc::Receiver<actors::account::AccountRequest> account_rx;

  // Each channel comes as a pair, so it is made here and passed on to the template constructor,
  // which moves the two halves into their own members.
  Feedback()
      : Feedback(command::command_channel(8), tavmir_async::mpsc::channel<actors::account::AccountRequest>(8)) {}
  template <typename C, typename A>
  Feedback(C c, A a)
      : commands(std::move(c.first)),
        sent(std::move(c.second)),
        account_tx(std::move(a.first)),
        account_rx(std::move(a.second)) {}
  // A sparse file of `size` bytes.
  std::filesystem::path file(const std::string& name, off_t size) {
    const auto path = dir / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    // Sets the length without writing any data, so files around the 200MB limit cost next to no
    // time or disk space.
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
  }
  std::string add_attachments() {
    // Runs the effect to its end and gives its error text, or "" when it succeeded.
    return outcome(effects::request_feedback_reporting_attachment_add(pickers, boxes, commands, picked));
  }
  // Without an account the optional stays empty, as it is while no account actor is there to take
  // the report.
  std::string send_report(bool with_account = true) {
    std::optional<actors::account::AccountActorHandle> account;
    if (with_account) account.emplace(account_tx);
    return outcome(effects::request_feedback_reporting_send(store, account, picked));
  }
  std::string outcome(tavmir_async::Task<void> effect) { return effect_outcome(std::move(effect)); }
  // Takes what is queued now and stops at an empty queue instead of waiting. The commands are
  // moved out, so a second call gives only what has arrived since.
  std::vector<GenericCommand> drain() {
    std::vector<GenericCommand> out;
    while (auto c = sent.try_recv()) out.push_back(std::move(*c));
    return out;
  }
  // Writes to the store directly and not through the command queue, so nothing applied here turns
  // up in drain().
  void apply(CommandKind kind) {
    GenericCommand c;
    c.kind = std::move(kind);
    run(store.apply_command(std::move(c)));
  }
};

// Messages in the order they were logged. Comparing the whole list also shows that no other
// warning was given.
std::vector<std::string> warnings(tavmir_test_log::Capture& log) {
  std::vector<std::string> out;
  for (const auto& line : log.records()) {
    if (line.target == kTarget && line.level == tavmir_log::Level::Warn) out.push_back(line.message);
  }
  return out;
}

// The paths of the one add command expected in the queue. An empty result may be a command with an
// empty list; the count check is what tells that apart from no command at all.
std::vector<std::string> added_paths(const std::vector<GenericCommand>& sent) {
  EXPECT_EQ(sent.size(), 1u);
  // EXPECT_EQ lets the test go on, so this return keeps sent[0] from being read out of range.
  if (sent.size() != 1) return {};
  const auto* add = sent[0].kind.get_if<CommandKind::FeedbackReportingAttachmentAdd>();
  EXPECT_NE(add, nullptr);
  EXPECT_FALSE(sent[0].scope || sent[0].transaction || sent[0].interaction || sent[0].source_window);
  return add ? add->paths : std::vector<std::string>{};
}

TEST(FeedbackAttachments, FilesUpToTheLimitAreAddedAndTheBoxFollowsTheCommand) {
  Feedback f;
  tavmir_test_log::Capture log;
  const auto exact = f.file("exact.bin", kLimit);
  const auto over = f.file("over.bin", kLimit + 1);
  // The byte 0xFF can't occur in UTF-8, yet it is allowed in a Linux file name.
  const auto odd = f.file(std::string("bad\xff-name.txt"), 3);  // not UTF-8
  const auto gone = f.dir / "gone.txt";
  f.pickers->answer = std::vector{exact, over, gone, odd};
  std::size_t queued_at_box = 0;
  // Notes the queue's length at the moment the box appears: 1 if the command went out first, 0 if
  // the box came first.
  f.boxes->on_show = [&] { queued_at_box = f.sent.len(); };

  EXPECT_EQ(f.add_attachments(), "");
  ASSERT_EQ(f.pickers->asked.size(), 1u);
  EXPECT_EQ(f.pickers->asked[0], (actors::dialog::OpenFilesRequest{"Select attachments", {}, std::nullopt}));
  // EF BF BD is U+FFFD, the replacement character, which takes the place of the single byte 0xFF
  // in the command's text.
  const std::string odd_text = (f.dir / "bad\xEF\xBF\xBD-name.txt").string();
  // The accepted files keep the order of the dialog. gone.txt is missing from this list and from
  // the warnings below: it is dropped silently, while over.bin is reported.
  EXPECT_EQ(added_paths(f.drain()), (std::vector<std::string>{exact.string(), odd_text}));
  EXPECT_EQ(warnings(log), std::vector<std::string>{"File " + over.string() +
                                                    " is larger than 200MB, skipping attachment in feedback reporting"});
  ASSERT_EQ(f.boxes->shown.size(), 1u);
  EXPECT_EQ(queued_at_box, 1u);
  const auto& box = f.boxes->shown[0];
  EXPECT_EQ(box.title, "File too large");
  EXPECT_EQ(box.text,
            "Some of the files you selected are too large to be attached to the feedback report (maximum size is "
            "200MB). These files will not be attached.");
  EXPECT_EQ(box.level, actors::dialog::MessageDialogLevel::Warning);
  EXPECT_EQ(box.buttons, actors::dialog::DialogButtons::Ok);
  EXPECT_FALSE(box.system_modal);
}

TEST(FeedbackAttachments, CancelAllTooLargeAndAClosedQueue) {
  {  // cancelled: nothing at all
    Feedback f;
    EXPECT_EQ(f.add_attachments(), "");
    EXPECT_TRUE(f.drain().empty());
    EXPECT_TRUE(f.boxes->shown.empty());
  }
  {  // every file too large: an empty list still goes out, then the box
    Feedback f;
    f.pickers->answer = std::vector{f.file("a", kLimit + 1), f.file("b", kLimit + 2)};
    EXPECT_EQ(f.add_attachments(), "");
    EXPECT_TRUE(added_paths(f.drain()).empty());
    // One box covers both files; it isn't shown once per file.
    EXPECT_EQ(f.boxes->shown.size(), 1u);
  }
  {  // a file gone before its size is read: dropped without a word
    Feedback f;
    tavmir_test_log::Capture log;
    f.pickers->answer = std::vector{f.dir / "missing"};
    EXPECT_EQ(f.add_attachments(), "");
    EXPECT_TRUE(added_paths(f.drain()).empty());
    EXPECT_TRUE(f.boxes->shown.empty());
    EXPECT_TRUE(warnings(log).empty());
  }
  {  // the command actor has gone: the effect fails and shows no box
    Feedback f;
    // The file is too large on purpose. It would normally bring up the box, so the missing box
    // shows that the effect ended at the failed send, which comes before it.
    f.pickers->answer = std::vector{f.file("a", kLimit + 1)};
    f.sent.close();
    EXPECT_EQ(f.add_attachments(), "channel closed");
    EXPECT_TRUE(f.boxes->shown.empty());
  }
}

TEST(FeedbackSend, TheDraftGoesToTheAccountActorUnlessASendingIsPending) {
  using Status = FeedbackReportingStatus;
  struct Case {
    std::optional<Status> status;
    bool sent;
  };
  // Only Pending holds a report back. No status, a success and a failure all let the next one go.
  const std::vector<Case> cases = {{std::nullopt, true},
                                   {Status{Status::Pending{0.5}}, false},
                                   {Status{Status::Success{}}, true},
                                   {Status{Status::Failure{"offline"}}, true}};
  for (const auto& c : cases) {
    // A new fixture for each case, so neither the status nor a queued request carries over to the
    // next.
    Feedback f;
    tavmir_test_log::Capture log;
    // The status is put in the store because that is where the send effect looks it up.
    f.apply(CommandKind::FeedbackReportingStatusUpdate{c.status});
    EXPECT_EQ(f.send_report(), "");
    auto got = f.account_rx.try_recv();
    EXPECT_EQ(got.has_value(), c.sent);
    if (got) {
      EXPECT_TRUE(std::holds_alternative<actors::account::SendFeedback>(got->value));
    }
    // A skipped report is not an error: the outcome above is "" in every case, and the warning is
    // the only trace of the skip.
    EXPECT_EQ(warnings(log), c.sent ? std::vector<std::string>{}
                                    : std::vector<std::string>{"Feedback reporting is already in progress, skipping"});
  }
  Feedback f;
  // A missing account actor, unlike a pending report, makes the effect fail.
  EXPECT_EQ(f.send_report(false), "The account actor is not available yet");
}

TEST(FeedbackSend, OnlyPickedFilesThatStillExistAreAttached) {
  Feedback f;
  const auto first = f.file("first.txt", 1);
  const auto second = f.file("second.txt", 1);
  const auto third = f.file("third.txt", 1);
  // This file exists, so a check for existence alone would let it through; what keeps it out is
  // that the dialog never returned it.
  const auto planted = f.file("planted.txt", 1);
  f.pickers->answer = std::vector{first, second, third};
  EXPECT_EQ(f.add_attachments(), "");
  // Does the command actor's part by hand: the queued add command reaches the store, whose reducer
  // puts the paths in the draft.
  for (auto& c : f.drain()) run(f.store.apply_command(std::move(c)));
  // A page names a file that the user never picked.
  f.apply(CommandKind::FeedbackReportingAttachmentAdd{{planted.string()}});
  // Removed after it was picked and put in the draft, so the file has to be looked up again when
  // the report is built.
  std::filesystem::remove(second);
  // A copy of the stored draft. The changes below go to feedback_request directly and leave the
  // store as it is.
  auto draft = run(f.store.view().read()).root.feedback_reporting.draft;
  ASSERT_TRUE(draft.has_value());
  draft->kind = FeedbackReportKind::Idea;
  draft->email = "me@example.org";

  tavmir_test_log::Capture log;
  auto request = effects::feedback_request(std::nullopt, *draft, *f.picked);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->kind, FeedbackReportKind::Idea);
  EXPECT_EQ(request->email, "me@example.org");
  // The kept files stay in the draft's order, and a refused one is left out without failing the
  // request.
  EXPECT_EQ(request->attachments, (std::vector<std::filesystem::path>{first, third}));
  EXPECT_EQ(warnings(log),
            (std::vector<std::string>{
                "Attachment path does not exist, skipping it for feedback reporting: " + second.string(),
                "Attachment path was not picked in the file dialog, skipping it for feedback reporting: " +
                    planted.string()}));

  // No draft at all: a bug report with nothing in it.
  auto empty = effects::feedback_request(std::nullopt, FeedbackReportDraft{}, *f.picked);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->kind, FeedbackReportKind::Bug);
  EXPECT_EQ(empty->description, "");
  EXPECT_FALSE(empty->email.has_value());
  EXPECT_TRUE(empty->attachments.empty());
}

}  // namespace feedback_effects_test
