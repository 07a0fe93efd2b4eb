// The resource answers that run tasks, over real task worker processes and a real store:
// "source_thumbnail/<id>" and "waveform/<project>/<media>", with test bodies for their kinds
// (and the program's own); and the program's export and thumbnail bodies in real workers.

#include <gtest/gtest.h>

#include <fstream>

#include "process/main/runtime/actors/media/waveform.hpp"
#include "process/main/runtime/actors/source_thumbnail.hpp"
#include "service/service_support.hpp"
#include "store_support.hpp"
#include "task_test_kinds.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_test_support/media.hpp"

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

std::size_t occurrences(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// "<status> <message>" of a failed answer, or "200 <content type> <body>".
template <class F>
Task<std::string> answer(F make) {
  try {
    ResourceResponse r = co_await make();
    std::string body;
    if (auto* bytes = std::get_if<tavmir_window::resource::BytesBody>(&r.body)) body.assign(bytes->bytes.begin(), bytes->bytes.end());
    if (auto* text = std::get_if<tavmir_window::resource::TextBody>(&r.body)) body = text->text;
    co_return "200 " + r.content_type + (r.own_origin_only ? " own " : " any ") + body;
  } catch (const ResourceError& e) {
    co_return std::to_string(e.status()) + " " + e.message();
  }
}

class TaskResourcesTest : public service_test::ServiceTest {
 protected:
  template <class F>
  void run(F body) {
    tavmir_async::Runtime runtime = tavmir_async::Runtime::current_thread();
    runtime.block_on([](F body, tavmir::ipc::IpcName address) -> Task<void> {
      auto manager = co_await tavmir::ipc::manager::IpcManagerHandle::create(std::move(address));
      TaskActorHandle actor = tavmir::process::main::runtime::actors::task::spawn(manager, nullptr);
      co_await body(actor);
    }(std::move(body), main_socket()));
  }
};

TEST_F(TaskResourcesTest, SourceThumbnails) {
  run([&](TaskActorHandle& actor) -> Task<void> {
    SourceThumbnailActor service(actor);
    EXPECT_TRUE(service.accepts({"source_thumbnail", {}}));
    EXPECT_FALSE(service.accepts({"Source_thumbnail", {}}));
    auto ask = [&](ResourceRequest r) { return answer([&service, r] { return service.handle(r); }); };
    const std::vector<std::pair<ResourceRequest, std::string>> refused = {
        {{"source_thumbnail", {}}, "400 Missing 'source_id' parameter"},
        {{"waveform", {"x"}}, "400 Unhandled service request: waveform"},
    };
    for (const auto& [request, expected] : refused) EXPECT_EQ(co_await ask(request), expected);
    EXPECT_EQ(occurrences(service_output(), "Received task request:"), 0u);

    // Two views at once: one run, equal pictures; the second parameter is ignored.
    const ResourceRequest one{"source_thumbnail", {"screen:1"}};
    const ResourceRequest two{"source_thumbnail", {"screen:1", "more"}};
    auto a = tavmir_async::spawn(ask(one));
    auto b = tavmir_async::spawn(ask(two));
    EXPECT_EQ(co_await a.join(), "200 image/png own png:screen:1");
    EXPECT_EQ(co_await b.join(), "200 image/png own png:screen:1");
    EXPECT_EQ(occurrences(service_output(), "Received task request: [kind=source_thumbnail"), 1u);
    const std::vector<std::pair<ResourceRequest, std::string>> answered = {
        {{"source_thumbnail", {""}}, "200 image/png own png:"},
        {{"source_thumbnail", {"product"}}, "500 other Source not found"},
    };
    for (const auto& [request, expected] : answered) EXPECT_EQ(co_await ask(request), expected);
  });
}

TEST_F(TaskResourcesTest, Waveforms) {
  std::ofstream(tmp_ / "a.wav") << "\x01\x02\xff";
  std::ofstream(tmp_ / "product.wav") << "x";
  manager::StoreManager store = test_manager();
  {
    Project project;
    project.id = "p";
    for (const auto& [id, location] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"m", (tmp_ / "a.wav").string()}, {"none", std::nullopt}, {"prod", (tmp_ / "product.wav").string()}}) {
      Media media;
      media.id = id;
      media.location = location;
      project.medias.emplace(id, media);
    }
    RootPatch root;
    root.projects_minsert.emplace("p", project);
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

TEST_F(TaskResourcesTest, ProgramBodiesInRealWorkers) {
  namespace tasks = tavmir::tasks;
  tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30", "-t", "0.2", "-c:v", "libx264",
                               "-preset", "ultrafast", "-pix_fmt", "yuv420p", (tmp_ / "v.mp4").string()});
  Project project;
  project.id = "p";
  project.name = "Exported";
  run([&](TaskActorHandle& actor) -> Task<void> {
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
    // The worker's context: the export goes as far as its model file, which is not beside
    // the test binary.
    tasks::export_video::ExportVideoTaskArgs video{project, tmp_ / "out.mp4", VideoEncoderKind::Hardware};
    auto video_request = co_await actor.create_request<tasks::export_video::ExportVideoTask>(std::move(video), tavmir_task::TaskPriority::Normal);
    const std::string video_failure = co_await failure_of(video_request, tasks::export_video::ExportVideoTask{});
    EXPECT_NE(video_failure.find("Resource not found: "), std::string::npos) << video_failure;

    tasks::dev_export_render_timeline::DevExportRenderTimelineTaskArgs dev{project, tmp_ / "timeline.json"};
    auto dev_request = co_await actor.create_request<tasks::dev_export_render_timeline::DevExportRenderTimelineTask>(
        std::move(dev), tavmir_task::TaskPriority::Normal);
    co_await actor.run<tasks::dev_export_render_timeline::DevExportRenderTimelineTask>(dev_request);
    EXPECT_TRUE(std::filesystem::is_regular_file(tmp_ / "timeline.json"));

    tasks::export_timeline::ExportTimelineTaskArgs timeline{project, tmp_.path()};
    auto timeline_request =
        co_await actor.create_request<tasks::export_timeline::ExportTimelineTask>(std::move(timeline), tavmir_task::TaskPriority::Normal);
    auto exported = co_await actor.run<tasks::export_timeline::ExportTimelineTask>(timeline_request);
    EXPECT_EQ(exported->export_dir, tmp_ / "Exported");
    EXPECT_TRUE(std::filesystem::is_regular_file(tmp_ / "Exported" / "project.xml"));

    tasks::compute_thumbnail::ComputeThumbnailTaskArgs thumbnail{tmp_ / "v.mp4", 0};
    auto thumbnail_request = co_await actor.create_request<tasks::compute_thumbnail::ComputeThumbnailTask>(
        std::move(thumbnail), tavmir_task::TaskPriority::Normal);
    auto picture = co_await actor.run<tasks::compute_thumbnail::ComputeThumbnailTask>(thumbnail_request);
    EXPECT_EQ(picture->thumbnail.width, 200u);
    EXPECT_EQ(picture->thumbnail.height, 112u);
  });
}

}  // namespace task_resources_test
