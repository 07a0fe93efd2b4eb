// The resource answers that run tasks, over real task worker processes and a real store:
// "source_thumbnail/<id>" and "waveform/<project>/<media>", with test bodies for their kinds
// (and the program's own); and the program's export and thumbnail bodies in real workers.

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <tuple>

#include "process/main/runtime/actors/log/actor.hpp"
#include "process/main/runtime/actors/media/actor.hpp"
#include "process/main/runtime/actors/media/waveform.hpp"
#include "process/main/runtime/actors/source_thumbnail/actor.hpp"
#include "process/main/runtime/actors/task/cache.hpp"
#include "service/service_support.hpp"
#include "task_actor_support.hpp"
#include "store_support.hpp"
#include "task_test_kinds.hpp"
#include "tavmir_async/oneshot.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_async/select.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_support/media.hpp"
#include "tavmir_window/resource_manager.hpp"

namespace task_resources_test {

using namespace tavmir_store;
using store_test::patches_command;
using store_test::test_manager;
using tavmir::process::main::runtime::actors::source_thumbnail::SourceThumbnailActor;
using tavmir::process::main::runtime::actors::task::TaskActorHandle;
using tavmir_async::Task;
using tavmir_window::resource::ResourceError;
using tavmir_window::resource::ResourceRequest;
using tavmir_window::resource::ResourceResponse;

// Matches may overlap, since the search resumes one character after the last hit: "aa" occurs
// twice in "aaa". The counts below use needles that cannot overlap themselves, so there each hit
// is one log line or one message.
std::size_t occurrences(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// "<status> <message>" of a failed answer, or "200 <content type> <body>".
template <class F>
Task<std::string> answer(F make) {
  // The call is made inside the try, so an error thrown by make() itself and one thrown while
  // awaiting its task both end up as text. make is taken by value and so lives in this coroutine's
  // frame; what it captured by copy stays valid for the whole request, even when the answer is
  // spawned.
  try {
    ResourceResponse r = co_await make();
    std::string body;
    // A body of any other alternative leaves the text empty, so a comparison with an expected body
    // fails instead of throwing.
    if (auto* bytes = std::get_if<tavmir_window::resource::BytesBody>(&r.body)) body.assign(bytes->bytes.begin(), bytes->bytes.end());
    if (auto* text = std::get_if<tavmir_window::resource::TextBody>(&r.body)) body = text->text;
    // The word between type and body records own_origin_only: "own" when it is set, "any" when it
    // is not. A change of that flag therefore breaks the expected strings below, just as a change
    // of the content.
    co_return "200 " + r.content_type + (r.own_origin_only ? " own " : " any ") + body;
  } catch (const ResourceError& e) {
    // Only ResourceError is turned into text. Another exception type passes through to whoever
    // awaits or joins the answer.
    co_return std::to_string(e.status()) + " " + e.message();
  }
}

// Fixture for the tests below: body is a coroutine that gets the task actor, and cache and options
// matter only to the test with the stopped worker, the others take the defaults.
class TaskResourcesTest : public service_test::ServiceTest {
 protected:
  template <class F>
  void run(F body, std::shared_ptr<tavmir_task::TaskCache> cache = nullptr,
           tavmir::process::main::runtime::actors::task::TaskActorOptions options = {}) {
    task_actor_support::run_with_task_actor(main_socket(), std::move(body), std::move(cache), std::move(options));
  }
};

// The parent of a process, read from /proc; 0 when it is gone.
pid_t parent_of(pid_t pid) {
  // The second field is the command name in parentheses, which may itself hold spaces or a ')'.
  // Reading therefore starts after the last ')': "12 (a) b) S 7" leaves " S 7", so state is S and
  // the parent is 7. For a process that is gone the file does not open, line stays empty and the
  // result is 0.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 1));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// A page's request through the resource manager: "<status> <body>", or "no answer" after
// 20 s, when a page gives up.
Task<std::string> page_answer(const tavmir_window::resource::ResourceManagerHandle& resources, std::string url) {
  auto [tx, rx] = tavmir_async::oneshot::channel<tavmir_window::resource::ProtocolResponse>();
  // A lambda that is not mutable sees its captures as const; through the shared pointer it can
  // still call send. The callback also keeps the sender alive, so an answer that comes after the
  // timeout below still has a valid object to send to.
  auto sender = std::make_shared<decltype(tx)>(std::move(tx));
  resources.handle_protocol_request(nullptr, {std::move(url)},
                                    [sender](tavmir_window::resource::ProtocolResponse r) { sender->send(std::move(r)); });
  auto event = co_await tavmir_async::select(tavmir_async::branch<"answer">(rx.recv_op()),
                                             tavmir_async::branch<"timeout">(tavmir_async::sleep_op(std::chrono::seconds(20))));
  if (event.is<"timeout">()) co_return "no answer";
  const auto& response = event.get<"answer">();
  // Unlike answer() above, this form carries neither the content type nor the origin word: the
  // same picture reads "200 jpg:a.mp4@0" here and "200 image/jpeg any jpg:a.mp4@0" there.
  co_return std::to_string(response.status) + " " + std::string(response.body.begin(), response.body.end());
}

TEST_F(TaskResourcesTest, SourceThumbnails) {
  run([&](TaskActorHandle& actor) -> Task<void> {
    SourceThumbnailActor service(actor);
    // Tags are matched with case, and accepts looks at the tag alone: a request without parameters
    // is accepted here and refused later by handle with a 400.
    EXPECT_TRUE(service.accepts({"source_thumbnail", {}}));
    EXPECT_FALSE(service.accepts({"Source_thumbnail", {}}));
    // The request is captured by copy in the inner lambda, which moves into the frame of answer().
    // A spawned ask thus does not depend on the caller's request; only service is held by
    // reference, and it outlives both joins.
    auto ask = [&](ResourceRequest r) { return answer([&service, r] { return service.handle(r); }); };
    const std::vector<std::pair<ResourceRequest, std::string>> refused = {
        {{"source_thumbnail", {}}, "400 Missing 'source_id' parameter"},
        {{"waveform", {"x"}}, "400 Unhandled service request: waveform"},
    };
    for (const auto& [request, expected] : refused) EXPECT_EQ(co_await ask(request), expected);
    // Both refusals must come from the checks before the task actor: no worker may have seen a
    // request by now. This has to run before the first good request, which would raise the count.
    EXPECT_EQ(occurrences(service_output(), "Received task request:"), 0u);

    // Two views at once: one run, equal pictures; the second parameter is ignored.
    const ResourceRequest one{"source_thumbnail", {"screen:1"}};
    const ResourceRequest two{"source_thumbnail", {"screen:1", "more"}};
    // Both asks are spawned before either is joined, so that they overlap. Awaiting them one after
    // the other would test a repeated request instead of a shared run.
    auto a = tavmir_async::spawn(ask(one));
    auto b = tavmir_async::spawn(ask(two));
    EXPECT_EQ(co_await a.join(), "200 image/png own png:screen:1");
    EXPECT_EQ(co_await b.join(), "200 image/png own png:screen:1");
    EXPECT_EQ(occurrences(service_output(), "Received task request: [kind=source_thumbnail"), 1u);
    // An empty id is still a given parameter: it runs and yields "png:" with nothing after it,
    // while the missing parameter above is a 400.
    const std::vector<std::pair<ResourceRequest, std::string>> answered = {
        {{"source_thumbnail", {""}}, "200 image/png own png:"},
        {{"source_thumbnail", {"product"}}, "500 other Source not found"},
    };
    for (const auto& [request, expected] : answered) EXPECT_EQ(co_await ask(request), expected);
  });
}

TEST_F(TaskResourcesTest, Waveforms) {
  // The expected waveform comes from these three bytes: 0x01, 0x02 and 0xff are answered as
  // [1,2,255]. The literal is written as a C string, so a zero byte in it would cut the file
  // short.
  std::ofstream(tmp_ / "a.wav") << "\x01\x02\xff";
  std::ofstream(tmp_ / "product.wav") << "x";
  manager::StoreManager store = test_manager();
  {
    Project project;
    project.id = "p";
    // One media for each outcome past the lookup: a readable file, a media without a location, and
    // one whose file name leads to a decoder failure.
    for (const auto& [id, location] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"m", (tmp_ / "a.wav").string()}, {"none", std::nullopt}, {"prod", (tmp_ / "product.wav").string()}}) {
      Media media;
      media.id = id;
      media.location = location;
      project.medias.emplace(id, media);
    }
    RootPatch root;
    root.projects_minsert.emplace("p", project);
    // The store is filled on a runtime of its own, which ends with this block, so the project is
    // in place before the task actor starts and the requests find it.
    auto runtime = tavmir_async::Runtime::current_thread();
    runtime.block_on(store.apply_command(patches_command({GenericPatch{PatchKind::Root{root}, Scope::Root{}}}, std::nullopt)));
  }
  run([&](TaskActorHandle& actor) -> Task<void> {
    namespace media = tavmir::process::main::runtime::actors::media;
    auto ask = [&](std::vector<std::string> params) {
      return answer([&store, &actor, params] {
        ResourceRequest request{"waveform", params};
        return media::serve_waveform(std::move(request), store, actor);
      });
    };
    // Each case gets one step further than the one before: parameters, project, media, location,
    // decoder. The first five are answered without a task; only "prod" reaches a worker, which is
    // the first of the two task requests counted at the end.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "400 Missing 'project_id' parameter"},
        {{"p"}, "400 Missing 'id' parameter"},
        {{"q", "m"}, "404 Project not found"},
        {{"p", "x"}, "404 Media not found"},
        {{"p", "none"}, "404 Media location not found"},
        {{"p", "prod"}, "500 other unable to open decoder"},
    };
    for (const auto& [params, expected] : cases) EXPECT_EQ(co_await ask(params), expected);
    const std::vector<std::string> one{"p", "m"};
    const std::vector<std::string> two{"p", "m", "ignored"};
    auto a = tavmir_async::spawn(ask(one));
    auto b = tavmir_async::spawn(ask(two));
    EXPECT_EQ(co_await a.join(), "200 application/json own [1,2,255]");
    EXPECT_EQ(co_await b.join(), "200 application/json own [1,2,255]");
    EXPECT_EQ(occurrences(service_output(), "Received task request: [kind=compute_waveform"), 2u);  // prod, then m once
  });
}

// The media service: its failure table, the time parameter, take thumbnails (screen first,
// else the camera; half the duration over 2 s) and one run for two equal requests.
TEST_F(TaskResourcesTest, MediaThumbnails) {
  for (const char* name : {"a.mp4", "cam.mp4", "short.mp4", "mic.wav"}) std::ofstream(tmp_ / name) << "x";
  manager::StoreManager store = test_manager();
  {
    Project project;
    project.id = "p";
    // Without a file the media has no location, which is the 404 case; without a duration only
    // requests naming the media directly are made for it.
    auto add_media = [&](std::string id, std::optional<std::string> file, std::optional<double> duration) {
      Media media;
      media.id = id;
      if (file) media.location = (tmp_ / *file).string();
      media.duration = duration;
      project.medias.emplace(id, media);
    };
    add_media("m", "a.mp4", std::nullopt);
    add_media("none", std::nullopt, std::nullopt);
    // This is a screen recording with no location, so a take that contains it must fall through to
    // the camera even though the screen comes first.
    add_media("screen-unplaced", std::nullopt, 10.0);
    add_media("cam", "cam.mp4", 10.0);
    // Exactly 2 s is the edge of the rule: the time is halved only above 2 s, so this one is taken
    // at 0, while the 10 s camera is taken at 5.
    add_media("short", "short.mp4", 2.0);
    add_media("mic", "mic.wav", 10.0);
    auto add_source = [&](std::string id, SourceKind kind) {
      ProjectSource source;
      source.id = id;
      source.kind = std::move(kind);
      project.sources.emplace(id, source);
    };
    add_source("screen", SourceKind{SourceKind::Screen{false}});
    add_source("camera", SourceKind{SourceKind::Camera{}});
    add_source("microphone", SourceKind{SourceKind::Microphone{}});
    Scene scene;
    scene.id = "s";
    auto add_take = [&](std::string id, std::vector<std::pair<std::string, std::string>> clips) {
      Take take;
      take.id = id;
      for (const auto& [media, source] : clips) {
        Clip clip;
        // The clip id is derived from the media id, so within a take each media can be placed
        // once; a second clip of the same media would be dropped by emplace.
        clip.id = media + "-clip";
        clip.media = media;
        clip.source = source;
        take.clips.emplace(clip.id, clip);
      }
      scene.takes.emplace(id, take);
    };
    add_take("fallback", {{"screen-unplaced", "screen"}, {"cam", "camera"}, {"mic", "microphone"}});
    // A take with sound alone has nothing to show and must give "Media not found", though the
    // microphone's file exists.
    add_take("sound", {{"mic", "microphone"}});
    add_take("short", {{"short", "screen"}});
    project.scenes.emplace("s", scene);
    RootPatch root;
    root.projects_minsert.emplace("p", project);
    auto runtime = tavmir_async::Runtime::current_thread();
    runtime.block_on(store.apply_command(patches_command({GenericPatch{PatchKind::Root{root}, Scope::Root{}}}, std::nullopt)));
  }
  run([&](TaskActorHandle& actor) -> Task<void> {
    namespace media = tavmir::process::main::runtime::actors::media;
    // The channel only satisfies the constructor: no request here reads from it. The pair stays in
    // scope for the whole body, so its receiving end is not dropped while the service lives.
    auto queue = tavmir_async::mpsc::channel<media::ResolveMedias>(1);
    const media::MediaActorHandle service(store, actor, queue.first);
    EXPECT_TRUE(service.accepts({"thumbnail", {}}));
    EXPECT_TRUE(service.accepts({"take_thumbnail", {}}));
    EXPECT_TRUE(service.accepts({"waveform", {}}));
    EXPECT_FALSE(service.accepts({"Thumbnail", {}}));
    auto ask = [&](std::string tag, std::vector<std::string> params) {
      return answer([&service, tag, params] { return service.handle(ResourceRequest{tag, params}); });
    };
    // An empty project id counts as given, hence 404 and not 400. A time counts only if the whole
    // text is a decimal number: "abc", "0x10" and "1.5s" all become 0, not 16 or 1.5, while "+1.5"
    // gives 1.5 and "-2e0" gives -2, so negative times are passed on unchanged. Parameters after
    // the time are ignored.
    const std::vector<std::tuple<std::string, std::vector<std::string>, std::string>> cases = {
        {"thumbnail", {}, "400 Missing 'project_id' parameter"},
        {"thumbnail", {"p"}, "400 Missing 'id' parameter"},
        {"thumbnail", {"", "m"}, "404 Project not found"},
        {"thumbnail", {"p", "x"}, "404 Media not found"},
        {"thumbnail", {"p", "none"}, "404 Media location not found"},
        {"thumbnail", {"p", "m", "abc"}, "200 image/jpeg any jpg:a.mp4@0"},
        {"thumbnail", {"p", "m", "0x10"}, "200 image/jpeg any jpg:a.mp4@0"},
        {"thumbnail", {"p", "m", "1.5s"}, "200 image/jpeg any jpg:a.mp4@0"},
        {"thumbnail", {"p", "m", "+1.5", "ignored"}, "200 image/jpeg any jpg:a.mp4@1.5"},
        {"thumbnail", {"p", "m", "-2e0"}, "200 image/jpeg any jpg:a.mp4@-2"},
        {"take_thumbnail", {"p"}, "400 Missing 'scene_id' parameter"},
        {"take_thumbnail", {"p", "s"}, "400 Missing 'take_id' parameter"},
        {"take_thumbnail", {"p", "s", "x"}, "404 Take not found"},
        {"take_thumbnail", {"p", "s", "sound"}, "404 Media not found"},
        {"take_thumbnail", {"p", "s", "fallback"}, "200 image/jpeg any jpg:cam.mp4@5"},
        {"take_thumbnail", {"p", "s", "short"}, "200 image/jpeg any jpg:short.mp4@0"},
        {"waveform", {"p"}, "400 Missing 'id' parameter"},
    };
    for (const auto& [tag, params, expected] : cases) EXPECT_EQ(co_await ask(tag, params), expected) << tag;
    // NaN differs from itself, so two unequal results for the same text show that "nan" was parsed
    // as a number and did not fall back to 0.
    EXPECT_EQ(media::thumbnail_time("nan") != media::thumbnail_time("nan"), true);
    EXPECT_EQ(media::thumbnail_time("-inf"), -std::numeric_limits<double>::infinity());
    // One leading plus is allowed, as in "+1.5" above; a second makes the text invalid, and the
    // result is 0.
    EXPECT_EQ(media::thumbnail_time("++1"), 0.0);

    // Two views at once: one run.
    const std::size_t before = occurrences(service_output(), "Received task request: [kind=compute_thumbnail");
    auto a = tavmir_async::spawn(ask("thumbnail", {"p", "m", "7"}));
    auto b = tavmir_async::spawn(ask("thumbnail", {"p", "m", "7"}));
    EXPECT_EQ(co_await a.join(), "200 image/jpeg any jpg:a.mp4@7");
    EXPECT_EQ(co_await b.join(), "200 image/jpeg any jpg:a.mp4@7");
    EXPECT_EQ(occurrences(service_output(), "Received task request: [kind=compute_thumbnail"), before + 1);
  });
}

// A recording cut before its first fragment: a page asking for its thumbnail three times
// is told why three times by a worker that lives on, and its waveform, which opens only the
// sound, is empty.
TEST_F(TaskResourcesTest, ARecordingCutBeforeItsFirstFragmentIsAnErrorEachTime) {
  tavmir_test_support::make_recording_cut_before_first_fragment(tmp_ / "cut.mp4");
  std::filesystem::create_directories(tmp_ / "sound");
  // The test kind hands this name to the program's waveform body.
  std::filesystem::copy_file(tmp_ / "cut.mp4", tmp_ / "sound" / "product.wav");
  manager::StoreManager store = test_manager();
  {
    Project project;
    project.id = "p";
    for (const auto& [id, location] : std::vector<std::pair<std::string, std::filesystem::path>>{
             {"cut", tmp_ / "cut.mp4"}, {"sound", tmp_ / "sound" / "product.wav"}}) {
      Media media;
      media.id = id;
      media.location = location.string();
      project.medias.emplace(id, media);
    }
    RootPatch root;
    root.projects_minsert.emplace("p", project);
    auto runtime = tavmir_async::Runtime::current_thread();
    runtime.block_on(store.apply_command(patches_command({GenericPatch{PatchKind::Root{root}, Scope::Root{}}}, std::nullopt)));
  }
  // Capturing starts before the workers do, so that a crash reported at any time during the run is
  // among the records checked at the end.
  tavmir_test_log::Capture log;
  run([&](TaskActorHandle& actor) -> Task<void> {
    namespace media = tavmir::process::main::runtime::actors::media;
    auto queue = tavmir_async::mpsc::channel<media::ResolveMedias>(1);
    const media::MediaActorHandle service(store, actor, queue.first);
    // The asks run one after another, so none can share the run of another. Together with the
    // count of 3 below, this shows that a failure is not kept: each ask is a new task.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(co_await answer([&] { return service.handle(ResourceRequest{"thumbnail", {"p", "cut"}}); }),
                "500 other Video stream has no known pixel format");
    }
    EXPECT_EQ(co_await answer([&] { return service.handle(ResourceRequest{"waveform", {"p", "sound"}}); }),
              "200 application/json own []");
  });
  EXPECT_EQ(occurrences(service_output(), "Received task request: [kind=compute_thumbnail"), 3u);
  // The task id in front of this text varies, so the search uses only the fixed part that follows
  // it.
  EXPECT_EQ(occurrences(service_output(), "' panicked: "), 0u);  // "Task '<id>' panicked: "
  // A crash is looked for in this process's own log records, not in the service output: a worker
  // that died without a panic message would show up only here.
  for (const auto& line : log.records()) {
    EXPECT_FALSE(line.message.starts_with("Process task worker crashed")) << line.message;
  }
}

TEST_F(TaskResourcesTest, ProgramBodiesInRealWorkers) {
  namespace tasks = tavmir::tasks;
  // At 30 frames a second, 0.2 s gives about six frames, enough for a picture at time 0. The
  // 1920x1080 size is what the thumbnail dimensions at the end are derived from.
  tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30", "-t", "0.2", "-c:v", "libx264",
                               "-preset", "ultrafast", "-pix_fmt", "yuv420p", (tmp_ / "v.mp4").string()});
  Project project;
  project.id = "p";
  // The timeline export names its folder after the project, so this name returns in the expected
  // path below.
  project.name = "Exported";
  run([&](TaskActorHandle& actor) -> Task<void> {
    // kind is passed only so that its type can be deduced as K; its value is unused. An empty
    // result means the task succeeded, which is why the export check below asks for a text that is
    // not empty.
    auto failure_of = [&actor](auto request, auto kind) -> Task<std::string> {
      using K = decltype(kind);
      std::string text;
      try {
        co_await actor.run<K>(std::move(request));
      } catch (const std::exception& e) {
        text = e.what();
      }
      co_return text;
    };
    // The worker's context, and the model file beside this binary: an empty project gets
    // as far as finishing the file, which has no picture, and leaves none.
    tasks::export_video::ExportVideoTaskArgs video{project, tmp_ / "out.mp4", VideoEncoderKind::Hardware};
    auto video_request = co_await actor.create_request<tasks::export_video::ExportVideoTask>(std::move(video), tavmir_task::TaskPriority::Normal);
    const std::string video_failure = co_await failure_of(video_request, tasks::export_video::ExportVideoTask{});
    EXPECT_FALSE(video_failure.empty());
    // The failure must come from the export itself. This prefix would mean that the worker could
    // not find a file it needs, and the test would then pass for the wrong reason.
    EXPECT_EQ(video_failure.find("Resource not found: "), std::string::npos) << video_failure;
    EXPECT_FALSE(std::filesystem::exists(tmp_ / "out.mp4"));

    tasks::dev_export_render_timeline::DevExportRenderTimelineTaskArgs dev{project, tmp_ / "timeline.json"};
    auto dev_request = co_await actor.create_request<tasks::dev_export_render_timeline::DevExportRenderTimelineTask>(
        std::move(dev), tavmir_task::TaskPriority::Normal);
    co_await actor.run<tasks::dev_export_render_timeline::DevExportRenderTimelineTask>(dev_request);
    EXPECT_TRUE(std::filesystem::is_regular_file(tmp_ / "timeline.json"));

    tasks::export_timeline::ExportTimelineTaskArgs timeline{project, tmp_.path()};
    auto timeline_request =
        co_await actor.create_request<tasks::export_timeline::ExportTimelineTask>(std::move(timeline), tavmir_task::TaskPriority::Normal);
    // run returns only when the task is done, so the folder and the file in it can be checked at
    // once without polling.
    auto exported = co_await actor.run<tasks::export_timeline::ExportTimelineTask>(timeline_request);
    EXPECT_EQ(exported->export_dir, tmp_ / "Exported");
    EXPECT_TRUE(std::filesystem::is_regular_file(tmp_ / "Exported" / "project.xml"));

    tasks::compute_thumbnail::ComputeThumbnailTaskArgs thumbnail{tmp_ / "v.mp4", 0};
    auto thumbnail_request = co_await actor.create_request<tasks::compute_thumbnail::ComputeThumbnailTask>(
        std::move(thumbnail), tavmir_task::TaskPriority::Normal);
    auto picture = co_await actor.run<tasks::compute_thumbnail::ComputeThumbnailTask>(thumbnail_request);
    // The width is brought to 200 and the height follows the aspect ratio: 1080 * 200 / 1920 =
    // 112.5, which becomes 112.
    EXPECT_EQ(picture->thumbnail.width, 200u);
    EXPECT_EQ(picture->thumbnail.height, 112u);
  });
}

// A worker stopped in the middle of a picture (SIGSTOP: it reads nothing, not even Exit). A
// page's log view and a cached picture are answered while it stays stopped; the stuck picture
// is an error once the stall limit has passed (time moved by the test), and its process is
// gone.
TEST_F(TaskResourcesTest, AStoppedWorkerHoldsBackNeitherLogsNorCachedPictures) {
  namespace media = tavmir::process::main::runtime::actors::media;
  namespace res = tavmir_window::resource;
  for (const char* name : {"a.mp4", "stuck.mp4"}) std::ofstream(tmp_ / name) << "x";
  manager::StoreManager store = test_manager();
  {
    Project project;
    project.id = "p";
    for (const auto& [id, file] : std::vector<std::pair<std::string, std::string>>{{"m", "a.mp4"}, {"stuck", "stuck.mp4"}}) {
      Media m;
      m.id = id;
      m.location = (tmp_ / file).string();
      project.medias.emplace(id, m);
    }
    RootPatch root;
    root.projects_minsert.emplace("p", project);
    auto runtime = tavmir_async::Runtime::current_thread();
    runtime.block_on(store.apply_command(patches_command({GenericPatch{PatchKind::Root{root}, Scope::Root{}}}, std::nullopt)));
  }
  std::filesystem::create_directories(tmp_ / "cache");
  // With the folder cache the second ask for a.mp4 needs no worker, which is what lets it be
  // answered while one is stopped.
  auto cache = std::make_shared<tavmir::process::main::runtime::actors::task::FolderTaskCache>(tmp_ / "cache");
  // The clock function holds a share of the offset, so it stays valid for as long as the executor
  // keeps the options. It is atomic so that it can be read on another thread than the one that
  // moves it.
  auto offset = std::make_shared<std::atomic<std::int64_t>>(0);  // minutes the clock is moved
  tavmir::process::main::runtime::actors::task::TaskActorOptions options;
  options.executor.now = [offset] { return tavmir_async::Clock::now() + std::chrono::minutes(offset->load()); };
  // The check runs often in real time, so a stall is noticed soon after the clock is moved and the
  // test need not wait for the real limit.
  options.executor.stall_check_period = std::chrono::milliseconds(20);
  // The clock is moved by at most 4 minutes, far below this limit.
  options.executor.idle_limit = std::chrono::hours(24);  // the moved clock drops no idle worker
  run(
      [&](TaskActorHandle& actor) -> Task<void> {
        pid_t stuck_pid = 0;
        tavmir_async::broadcast::Sender<tavmir_window::manager::WindowManagerEvent> events(16);
        std::optional<res::ResourceManager> resources(res::ResourceManager::spawn(false, events));
        auto handle = resources->handle();
        auto queue = tavmir_async::mpsc::channel<media::ResolveMedias>(1);
        co_await handle.register_service(std::make_shared<media::MediaActorHandle>(store, actor, queue.first));
        co_await handle.register_service(std::make_shared<tavmir::process::main::runtime::actors::log::LogResourceService>());

        // This first ask puts the picture into the cache, so it must finish before the worker is
        // stopped.
        EXPECT_EQ(co_await page_answer(handle, "tavmir://resource/thumbnail/p/m"), "200 jpg:a.mp4@0");
        auto stuck = tavmir_async::spawn(page_answer(handle, "tavmir://resource/thumbnail/p/stuck"));
        bool said = false;
        // Waits up to 20 s (2000 times 10 ms) for the task to name its process. Stopping must wait
        // for that line, both to learn the pid and to be sure that the picture is under way.
        for (int i = 0; i < 2000 && !said; ++i) {
          said = service_output().find("stuck in process ") != std::string::npos;
          if (!said) co_await tavmir_async::sleep(std::chrono::milliseconds(10));
        }
        std::smatch match;
        // The match holds iterators into the searched text, so the output needs a named copy that
        // outlives it.
        const std::string output = service_output();
        if (std::regex_search(output, match, std::regex("stuck in process (\\d+)"))) stuck_pid = std::stoi(match[1]);
        EXPECT_GT(stuck_pid, 0);
        // kill with pid 0 signals the caller's whole process group, so without this guard a
        // missing line would stop the test itself.
        if (stuck_pid > 0) {
          EXPECT_EQ(::kill(stuck_pid, SIGSTOP), 0);
        }

        const std::string sessions = co_await page_answer(handle, "tavmir://resource/list_log_sessions");
        EXPECT_TRUE(sessions.starts_with("200 [")) << sessions;
        EXPECT_EQ(co_await page_answer(handle, "tavmir://resource/thumbnail/p/m"), "200 jpg:a.mp4@0");
        // The stuck ask must still be open and its process alive at this point; otherwise the two
        // answers above would not prove that they came past a blocked worker.
        EXPECT_FALSE(stuck.is_finished());
        EXPECT_FALSE(service_test::ended(stuck_pid));
        // One request for a.mp4 and one for stuck.mp4: the second answer for a.mp4 added none, so
        // it came from the cache.
        EXPECT_EQ(occurrences(service_output(), "Received task request: [kind=compute_thumbnail"), 2u);

        // Two minutes is 120 s, past the 60 s limit, so the next stall check ends the task.
        offset->store(2);
        EXPECT_EQ(co_await stuck.join(), "500 other Task made no progress within 60 s");
        // The page may get its error before the process has gone, so its end is polled for up to 5
        // s.
        for (int i = 0; i < 500 && stuck_pid > 0 && !service_test::ended(stuck_pid); ++i) {
          co_await tavmir_async::sleep(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(stuck_pid > 0 && service_test::ended(stuck_pid));
        // Nothing was kept of it: the next ask runs it anew.
        auto again = tavmir_async::spawn(page_answer(handle, "tavmir://resource/thumbnail/p/stuck"));
        // The new run must have begun before the clock moves again: its time without progress
        // counts from a clock that is already 2 minutes ahead.
        for (int i = 0; i < 2000 && occurrences(service_output(), "stuck in process ") < 2; ++i) {
          co_await tavmir_async::sleep(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(occurrences(service_output(), "stuck in process "), 2u);
        // The offset is added to the real clock, not to the last offset, so 4 moves the time on by
        // another 2 minutes. This worker is not stopped, yet the limit applies to it just the
        // same.
        offset->store(4);
        EXPECT_EQ(co_await again.join(), "500 other Task made no progress within 60 s");

        // Should a picture still be stuck (a failure above), its worker goes, so that the
        // manager can end.
        handle = res::ResourceManagerHandle();
        // join blocks its thread, so it runs on a blocking one while the loop below goes on. It
        // refers to resources by reference, which holds because it is awaited before this body
        // ends.
        auto joined = tavmir_async::spawn_blocking([&resources] { resources->join(); });
        const std::regex said_stuck("stuck in process (\\d+)");
        while (!joined.is_finished()) {
          const std::string all = service_output();
          for (std::sregex_iterator it(all.begin(), all.end(), said_stuck), end; it != end; ++it) {
            const pid_t pid = std::stoi((*it)[1]);
            // The output also names workers that ended long ago, and the system may have given
            // their pids to other processes, so only a living child of this process is killed.
            // SIGKILL also ends a process that is stopped.
            if (!service_test::ended(pid) && parent_of(pid) == ::getpid()) ::kill(pid, SIGKILL);
          }
          co_await tavmir_async::sleep(std::chrono::milliseconds(50));
        }
        co_await joined.join();
      },
      cache, std::move(options));
}

}  // namespace task_resources_test
